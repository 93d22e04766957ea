/*
 * Loads policy files and then uploads them, previews them or runs their tests, with the service
 * reached through the callables that endpoints_of() builds from a client. load_policy_from_files()
 * reads the files and goes on to preview() or upload(); run_test() tests once and, when watching,
 * hands over to watch_files(). Failures leave in two ways: as a returned error for the caller to
 * show, or through exit_failed() once the command has logged its own report. While watching, the
 * file watcher and a worker thread share a channel, and the main thread waits for Ctrl-C and then
 * closes it.
 */
#include "commands/policy_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/ranges.h>

#include "api/json.hpp"
#include "base/log.hpp"
#include "cli/client/policy_endpoints.hpp"
#include "cli/client/vek_api_impl.hpp"
#include "style.hpp"
#include "text_diff/line_diff.hpp"
#include "text_diff/render.hpp"
#include "watch/interrupt.hpp"

namespace cli::commands::online {

namespace {

using api::policy_tests::PolicyTestResult;
using api::policy_tests::TestOutcome;
using namespace std::chrono_literals;

// The window is counted from the first event and is not extended by later ones. With events at 0,
// 40 and 90 ms there is one rerun; an event at 110 ms belongs to the next.
constexpr auto kGatherWindow = 100ms;
constexpr auto kPollInterval = 100ms;

// Ends the process with status 1 after the command's own report, without the fatal path's line.
[[noreturn]] void exit_failed() {
    // std::_Exit neither flushes streams nor runs destructors, so without this line buffered
    // output would be lost.
    std::fflush(nullptr);
    std::_Exit(1);
}

void print(std::string_view text) {
    // A reader that went away (closed pipe) is no reason to fail.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once so that a previewed diff is not still sitting in the buffer while the policy
    // tests run.
    std::fflush(stdout);
}

std::string dim(std::string_view text) {
    return style::paint(style::Stream::Stdout, text, {.dim = true});
}

std::string bold(std::string_view text) {
    return style::paint(style::Stream::Stdout, text, {.bold = true});
}

void log_loading(const std::vector<std::string>& files) {
    base::log::info(kTarget, "Loading policy from files:\n{}\n", fmt::join(files, "\n"));
}

std::expected<api::Policy, CommandError> read_policy(const std::vector<std::string>& files) {
    auto policy = api::Policy::from_files(files);
    if (!policy)
        return std::unexpected(failure(policy.error().to_string()));
    return std::move(*policy);
}

// The report of a test run as `test` gives it: passed at INFO; failed at ERROR, then status 1; an
// execution error as the command's error.
Outcome report_tests(const PolicyTestResult& result) {
    const TestOutcome outcome = TestOutcome::from(result);
    switch (outcome.kind()) {
    case TestOutcome::Kind::Passed:
        base::log::emit(base::log::Level::Info, kTarget, outcome.to_string());
        return {};
    case TestOutcome::Kind::Failed:
        base::log::emit(base::log::Level::Error, kTarget, outcome.to_string());
        // Does not return, so this case cannot fall through into the next one.
        exit_failed();
    case TestOutcome::Kind::ExecutionError:
        break;
    }
    return std::unexpected(failure(outcome.to_string()));
}

// While watching, every report is logged and watching goes on.
void log_report(const PolicyTestResult& result) {
    const TestOutcome outcome = TestOutcome::from(result);
    base::log::emit(outcome.kind() == TestOutcome::Kind::Passed ? base::log::Level::Info
                                                                : base::log::Level::Error,
                    kTarget, outcome.to_string());
}

// Compares the candidate with the stored policy, prints the diff and runs the candidate's tests.
// It does not call post_policy, so nothing is stored. Failing tests still end the process with
// status 1, through report_tests().
Outcome preview(const PolicyEndpoints& service, const Policy& command, const api::Policy& candidate) {
    auto current = service.get_policy();
    if (!current)
        return std::unexpected(failure(std::move(current.error())));
    // A service without a policy counts as one with empty text, so the diff shows the whole
    // candidate as added.
    const std::string current_text = current->policy ? current->policy->src : std::string();
    // The texts are compared exactly, so a changed space counts as a change. When they are equal
    // the tests are not run either.
    if (current_text == candidate.src) {
        base::log::info(kTarget, "Policy is unchanged.");
        return {};
    }

    const text_diff::LineDiff diff(current_text, candidate.src);
    base::log::info(kTarget, "{}", bold("Previewing policy changes.\n"));
    print(command.preview_format == PreviewFormat::Unified
              ? text_diff::unified(diff)
              : text_diff::pretty(diff, style::colors_enabled(style::Stream::Stdout)));

    base::log::info(kTarget, "{}", bold("Running policy tests.\n"));
    auto result = service.test_policy(candidate, command.fail_fast);
    if (!result)
        return std::unexpected(failure(std::move(result.error())));
    return report_tests(*result);
}

Outcome upload(const PolicyEndpoints& service, const Policy& command, api::Policy candidate) {
    auto stored = service.post_policy(std::move(candidate), command.force, command.fail_fast);
    if (stored) {
        base::log::info(kTarget, "Policy successfully loaded.");
        return {};
    }
    // A request that did not get an answer from the service has no body to interpret, so its text
    // goes back as the command's error. Past this point the text is the service's answer.
    if (stored.error().kind == PostPolicyError::Kind::NotSent)
        return std::unexpected(failure(std::move(stored.error().text)));
    const std::string& body = stored.error().text;
    // The body is first tried as a structured refusal, which gives a readable message. A body of
    // another shape is shown raw, so its content is not lost.
    if (auto refusal = api::json::from_text<api::SavePolicyError>(body))
        base::log::emit(base::log::Level::Info, kTarget, api::to_string(*refusal));
    else
        base::log::error(kTarget, "Failed to save policy: {}", body);
    exit_failed();
}

// Watching: a watcher feeding the channel, the worker draining it, and the main thread waiting for
// Ctrl-C.
Outcome watch_files(const PolicyEndpoints& service, const Test& command) {
    // Shared ownership, because the watcher's callback and the detached worker both use the
    // channel and the worker may still run when this function leaves.
    auto events = std::make_shared<watch::Channel<watch::WatchResult>>();
    auto watcher = watch::FileWatcher::create([events](watch::WatchResult r) { events->send(std::move(r)); });
    if (!watcher)
        return std::unexpected(failure(fmt::format("Failed to create file watcher: {}", watcher.error())));
    for (const std::string& file : command.files)
        if (auto watched = (*watcher)->watch(file); !watched)
            return std::unexpected(
                failure(fmt::format("Failed to watch file {}: {}", file, watched.error())));

    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The worker is detached and can outlive this frame, so it captures copies. A reference to
    // `service` or `command` could dangle.
    std::thread([events, finished, test_policy = service.test_policy, files = command.files,
                 fail_fast = command.fail_fast] {
        watch_and_rerun_tests(*events, test_policy, files, fail_fast);
        finished->store(true);
    }).detach();

    base::log::info(kTarget, "{}", dim("Watching files for changes..."));

    // Declared before `interrupt` so that it is destroyed after it: the installed handler works on
    // this flag.
    std::atomic<bool> running{true};
    auto interrupt = watch::InterruptFlag::install(running);
    if (!interrupt)
        return std::unexpected(failure(fmt::format("Error setting Ctrl-C handler: {}", interrupt.error())));
    while (running.load())
        std::this_thread::sleep_for(kPollInterval);

    // The source of events goes first and the channel is closed after it. Closing is what makes
    // the worker's receive() come back empty and end its loop.
    watcher->reset();
    events->close();
    // An idle worker ends at once; one in the middle of a test run is not waited for, and the
    // process must not tear down what it is using.
    const auto give_up = std::chrono::steady_clock::now() + 2 * kPollInterval;
    // Waits at most two poll intervals, 200 ms, in steps of 5 ms.
    while (!finished->load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    if (!finished->load()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return {};
}

} // namespace

// Each callable captures its own copy of the client, so the result does not depend on the lifetime
// of the argument. The worker thread in watch_files() relies on this when it copies test_policy.
PolicyEndpoints endpoints_of(const client::ApiClient& client) {
    namespace impl = client::vek_api_impl;
    return PolicyEndpoints{
        .get_policy = [client] { return impl::get_policy(client); },
        .post_policy = [client](api::Policy policy, bool force,
                                bool fail_fast) -> std::expected<void, PostPolicyError> {
            auto stored = impl::post_policy(client, std::move(policy), force, fail_fast);
            if (stored)
                return {};
            // Only an error of kind Service counts as a refusal. The other kinds become NotSent,
            // which keeps upload() from reading a transport message as a response body.
            const bool sent = stored.error().kind == client::RequestError::Kind::Service;
            return std::unexpected(
                PostPolicyError{sent ? PostPolicyError::Kind::Refused : PostPolicyError::Kind::NotSent,
                                std::move(stored.error().text)});
        },
        .test_policy =
            [client](api::Policy policy, bool fail_fast) {
                return impl::test_policy(client, std::move(policy), fail_fast);
            },
    };
}

Outcome load_policy_from_files(const PolicyEndpoints& service, const Policy& command) {
    log_loading(command.files);
    // The files are read before the branch, so an unreadable file ends both paths before the
    // service is contacted.
    auto candidate = read_policy(command.files);
    if (!candidate)
        return std::unexpected(std::move(candidate.error()));
    if (command.preview)
        return preview(service, command, *candidate);
    return upload(service, command, std::move(*candidate));
}

Outcome run_test(const PolicyEndpoints& service, const Test& command, bool hosted) {
    // Checked before the files are looked at, so watching against a hosted service is refused even
    // when no files are given.
    if (command.watch && hosted)
        return std::unexpected(failure(fmt::format("{} {}", kHostedWatchRefused, kDevServerInstallUrl)));
    if (command.files.empty())
        return std::unexpected(failure("No files provided to test"));
    log_loading(command.files);
    auto policy = read_policy(command.files);
    if (!policy)
        return std::unexpected(std::move(policy.error()));
    auto result = service.test_policy(std::move(*policy), command.fail_fast);
    // An error of this first run ends the command even with --watch; in later reruns the same kind
    // of error is logged and watching goes on.
    if (!result)
        return std::unexpected(failure(std::move(result.error())));
    if (!command.watch)
        return report_tests(*result);
    // When watching, failed tests are only logged. report_tests() would end the process here,
    // before the user could mend the file.
    log_report(*result);
    return watch_files(service, command);
}

// Runs until receive() comes back empty. Each round takes one file event, gathers those that
// follow within the window and runs the tests once for all of them.
void watch_and_rerun_tests(watch::Channel<watch::WatchResult>& events, const TestPolicy& test_policy,
                           const std::vector<std::string>& files, bool fail_fast) {
    for (;;) {
        std::optional<watch::WatchResult> first = events.receive();
        if (!first)
            return;
        // A result that is not a file event starts no rerun and does not end the loop.
        const auto* event = std::get_if<watch::FileEvent>(&*first);
        if (event == nullptr)
            continue;
        std::vector<std::string> paths = event->paths;

        const auto window_end = std::chrono::steady_clock::now() + kGatherWindow;
        for (;;) {
            watch::Channel<watch::WatchResult>::Status status{};
            std::optional<watch::WatchResult> more = events.receive_until(window_end, &status);
            if (more) {
                if (const auto* e = std::get_if<watch::FileEvent>(&*more))
                    paths.insert(paths.end(), e->paths.begin(), e->paths.end());
                continue;
            }
            // On a closed channel the rest of the window is slept out, and the gathered changes
            // still get their run. The next receive() then ends the loop.
            if (status == watch::Channel<watch::WatchResult>::Status::Closed)
                std::this_thread::sleep_until(window_end);
            break;
        }

        // Drops repeated paths and keeps the order of first appearance: a, b, a becomes a, b. The
        // list serves the message below; the rerun reads every file in `files`, not just the
        // changed ones.
        std::vector<std::string> unique;
        for (std::string& p : paths)
            if (std::find(unique.begin(), unique.end(), p) == unique.end())
                unique.push_back(std::move(p));
        base::log::info(kTarget, "{}",
                        dim(fmt::format("Changes detected, in {} rerunning tests", fmt::join(unique, ", "))));

        // The files are read again: a rerun tests what was saved.
        auto policy = api::Policy::from_files(files);
        // A file may be missing or half written at the moment of a save. The error is logged and
        // the next event gives another try.
        if (!policy) {
            base::log::error(kTarget, "Failed to read policy file {}: {}", policy.error().path,
                             policy.error().to_string());
            continue;
        }
        auto result = test_policy(std::move(*policy), fail_fast);
        if (!result) {
            base::log::error(kTarget, "Error running tests: {}", result.error());
            continue;
        }
        log_report(*result);
    }
}

} // namespace cli::commands::online
