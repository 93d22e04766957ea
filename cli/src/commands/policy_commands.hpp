#pragma once

// The policy author's commands: `policy FILES…` uploads a policy or previews its difference from the
// stored one, and `test FILES…` runs the policy's tests on the service, once or on every save.

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/policy_tests.hpp"
#include "api/requests.hpp"
#include "api/results.hpp"
#include "cli/client/api_client.hpp"
#include "commands/family.hpp"
#include "commands/online.hpp"
#include "watch/channel.hpp"
#include "watch/file_watcher.hpp"

namespace cli::commands::online {

inline constexpr std::string_view kHostedWatchRefused =
    "Running policy tests on file changes is not supported with Vek Cloud. Use the Vek Dev Server instead:";
inline constexpr std::string_view kDevServerInstallUrl = "https://www.vek.dev/docs/dev-server";

// A refused upload carries the service's answer; an upload that never reached the service, why not.
struct PostPolicyError {
    enum class Kind { NotSent, Refused } kind;
    std::string text;
};

using TestPolicy = std::function<std::expected<api::policy_tests::PolicyTestResult, std::string>(
    api::Policy, bool fail_fast)>;

// What these commands ask of the service client.
struct PolicyEndpoints {
    std::function<std::expected<api::GetPolicyResult, std::string>()> get_policy;
    std::function<std::expected<void, PostPolicyError>(api::Policy, bool force, bool fail_fast)> post_policy;
    TestPolicy test_policy;
};

// The endpoints of the service client, each call on a copy of it (the test worker runs on a thread
// of its own).
PolicyEndpoints endpoints_of(const client::ApiClient& client);

// `policy` with files: upload, or with `preview` show the difference from the stored policy on
// standard output and run the candidate's tests. A refused upload and failing preview tests end the
// process with status 1 after their report.
Outcome load_policy_from_files(const PolicyEndpoints& service, const Policy& command);

// `test`. `hosted` says whether the client talks to the hosted service. With `watch` it returns once
// Ctrl-C was pressed.
Outcome run_test(const PolicyEndpoints& service, const Test& command, bool hosted);

// The rerun worker: each burst of events (the first and whatever follows within 100 ms) reads the
// files again and runs their tests. Returns when the channel is closed.
void watch_and_rerun_tests(watch::Channel<watch::WatchResult>& events, const TestPolicy& test_policy,
                           const std::vector<std::string>& files, bool fail_fast);

} // namespace cli::commands::online
