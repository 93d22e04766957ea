// `policy` with files and `test`: their bodies come with the policy commands' own change.

#include "commands/online_runner.hpp"

namespace cli::commands::online {

Outcome run_policy_files(const client::ApiClient&, Policy&) {
    return std::unexpected(failure("uploading a policy is not available in this build"));
}

Outcome run_test(const client::ApiClient&, Test&) {
    return std::unexpected(failure("running policy tests is not available in this build"));
}

} // namespace cli::commands::online
