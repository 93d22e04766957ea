#include <fmt/core.h>

#include "commands/family.hpp"
#include "commands/policy_preview.hpp"

namespace cli::commands {

namespace {

constexpr std::string_view kExperimental = "experimental";

void declare(args::Command& root) {
    args::Command group{.name = std::string(kExperimental),
                        .about = "experimental commands, use with caution",
                        .subcommand_required = true};
    experimental::declare_policy_preview(group);
    root.subcommand(std::move(group));
}

bool owns(std::string_view name) {
    return name == kExperimental;
}

Outcome run(const Invocation& invocation) {
    const args::Matches* sub = invocation.matches.subcommand();
    std::optional<std::string_view> name = invocation.matches.subcommand_name();
    if (sub == nullptr || !name)
        return std::unexpected(usage_error("a subcommand is required but one was not provided"));
    if (*name == experimental::kPolicyPreview) {
        auto command = experimental::policy_preview_of(*sub);
        if (!command)
            return std::unexpected(std::move(command.error()));
        return experimental::run_policy_preview(*command, invocation.cli);
    }
    return std::unexpected(usage_error(fmt::format("the subcommand '{}' wasn't recognized", *name)));
}

} // namespace

const Family kExperimentalFamily{kExperimental, declare, owns, run};

} // namespace cli::commands
