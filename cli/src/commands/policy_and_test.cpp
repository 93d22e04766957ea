// `policy` with files and `test`: the runner's entries into the policy commands.

#include "commands/online_runner.hpp"
#include "commands/policy_commands.hpp"

namespace cli::commands::online {

Outcome run_policy_files(const client::ApiClient& client, Policy& command) {
    return load_policy_from_files(endpoints_of(client), command);
}

Outcome run_test(const client::ApiClient& client, Test& command) {
    return run_test(endpoints_of(client), command, client::is_hosted_service(client.base_url()));
}

} // namespace cli::commands::online
