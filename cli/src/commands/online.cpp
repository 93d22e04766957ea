#include "commands/online.hpp"

#include "commands/family.hpp"
#include "commands/policy_commands.hpp"

namespace cli::commands::online {

namespace {

Outcome run_family(const Invocation& invocation) {
    auto command = command_of(invocation.name, invocation.matches);
    if (!command)
        return std::unexpected(usage_error(std::move(command.error())));
    auto client = client::ApiClient::from_global_args(invocation.cli.connection);
    if (!client)
        return std::unexpected(failure(std::move(client.error())));
    if (auto outcome = run_policy_command(*client, *command))
        return *outcome;
    return std::unexpected(failure("the service client is not built yet"));
}

} // namespace

} // namespace cli::commands::online

namespace cli::commands {

const Family kOnlineFamily{"online", online::declare, online::owns, online::run_family};

} // namespace cli::commands
