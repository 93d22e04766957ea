// The `experimental` group: commands whose interface may still change.

#include <iostream>

#include <cli/client/api_client.hpp>
#include <fmt/core.h>
#include <mcp/client_service.hpp>
#include <mcp/server.hpp>

#include "commands/family.hpp"
#include "commands/policy_preview.hpp"
#include "commands/sync.hpp"

namespace cli::commands::experimental {

namespace {

constexpr std::string_view kExperimental = "experimental";
constexpr std::string_view kMcp = "mcp";
constexpr std::string_view kReconcile = "reconcile";

void declare(args::Command& root) {
    args::Command group{.name = std::string(kExperimental),
                        .about = "experimental commands, use with caution",
                        .subcommand_required = true};
    group.subcommand(experimental_reconcile_command());
    group.subcommand(args::Command{.name = std::string(kMcp), .about = "Run the Vek MCP server"});
    declare_policy_preview(group);
    root.subcommand(std::move(group));
}

bool owns(std::string_view name) {
    return name == kExperimental;
}

// Serves assistants until standard input ends. Standard output carries protocol lines only, so the
// client's own output goes to standard error.
Outcome run_mcp(const Cli& cli) {
    if (!cli.connection.vek_auth)
        return std::unexpected(failure(client::missing_api_key_text()));
    auto api = client::ApiClient::create(cli.connection, *cli.connection.vek_auth, std::cerr, "mcp");
    if (!api)
        return std::unexpected(failure(api.error()));
    auto served = mcp::run(mcp::ServerOptions{.service = mcp::client_service(std::move(*api))});
    if (!served)
        return std::unexpected(failure(served.error()));
    return {};
}

Outcome run_family(const Invocation& invocation) {
    const args::Matches* sub = invocation.matches.subcommand();
    std::optional<std::string_view> name = invocation.matches.subcommand_name();
    if (sub == nullptr || !name)
        return std::unexpected(usage_error("a subcommand is required but one was not provided"));
    if (*name == kMcp)
        return run_mcp(invocation.cli);
    if (*name == kReconcile) {
        auto args = experimental_reconcile_args(*sub);
        if (!args)
            return std::unexpected(std::move(args.error()));
        return run_experimental_reconcile(*args, invocation.cli);
    }
    if (*name == kPolicyPreview) {
        auto command = policy_preview_of(*sub);
        if (!command)
            return std::unexpected(std::move(command.error()));
        return run_policy_preview(*command, invocation.cli);
    }
    return std::unexpected(usage_error(fmt::format("the subcommand '{}' wasn't recognized", *name)));
}

} // namespace

} // namespace cli::commands::experimental

namespace cli::commands {

const Family kExperimentalFamily{"experimental", experimental::declare, experimental::owns,
                                 experimental::run_family};

} // namespace cli::commands
