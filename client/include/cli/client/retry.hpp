#pragma once

// Retrying a request when the service is briefly away or asks the client to slow down: which failures
// are worth another attempt (`RetryPolicy`), how long to wait before it (`Backoff`: exponentially
// growing bounds, fully random delays, inside a time budget), and the loop around one request
// (`retry_with_policy`), which logs its decisions on the target "http".
//
// The clock and the sleep are parameters so that tests run the loop without waiting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/client/http.hpp"

namespace cli::client {

using RetryClock = std::function<std::chrono::steady_clock::time_point()>;
using RetrySleep = std::function<void(std::chrono::nanoseconds)>;

// The running delay of one retried request.
class Backoff {
public:
    explicit Backoff(std::chrono::nanoseconds base_delay = std::chrono::seconds(1),
                     std::chrono::nanoseconds max_duration = std::chrono::seconds(60), RetryClock clock = {});

    // The next delay, or nothing once the budget is spent. The first `free_attempts` delays are handed
    // out whatever the elapsed time; each is drawn uniformly from 0 to base_delay * 2^attempt
    // (saturating) and never exceeds the budget (the remaining budget once it is tested).
    std::optional<std::chrono::nanoseconds> next_delay();

    std::chrono::nanoseconds max_duration() const { return max_duration_; }
    std::chrono::nanoseconds base_delay() const { return base_delay_; }
    std::uint32_t attempt() const { return attempt_; }
    std::uint32_t free_attempts() const { return free_attempts_; }

private:
    std::chrono::nanoseconds max_duration_;
    std::chrono::nanoseconds base_delay_;
    RetryClock clock_;
    std::chrono::steady_clock::time_point started_at_;
    std::mt19937_64 rng_;
    std::uint32_t free_attempts_ = 3;
    std::uint32_t attempt_ = 0;
};

class RetryPolicy {
public:
    // Retries 429 and 400 (in this order) besides every 5xx, with a backoff whose first delay is at
    // most `base_delay_secs` inside a budget of `max_duration_secs`.
    static RetryPolicy make(std::uint64_t base_delay_secs, std::uint64_t max_duration_secs,
                            RetryClock clock = {});

    // Replaces the list of retried statuses (5xx stay retried).
    RetryPolicy with_retry_statuses(std::vector<std::uint16_t> statuses) &&;
    // A backoff of its own for answers with this status (replacing an earlier one); adds the status to
    // the retried ones when it is not there yet.
    RetryPolicy with_status_backoff_override(std::uint16_t status, std::uint64_t base_delay_secs,
                                             std::uint64_t max_duration_secs) &&;

    bool should_retry(const HttpError& error) const;

    const std::vector<std::uint16_t>& retry_statuses() const { return retry_statuses_; }
    const std::map<std::uint16_t, Backoff>& status_backoff_overrides() const { return overrides_; }
    Backoff& backoff() { return backoff_; }
    std::map<std::uint16_t, Backoff>& overrides() { return overrides_; }

    bool retry_on_status = true;
    bool retry_on_connect = true;
    bool retry_on_timeout = true;

private:
    RetryPolicy(Backoff backoff, RetryClock clock) : backoff_(std::move(backoff)), clock_(std::move(clock)) {}
    std::vector<std::uint16_t> retry_statuses_{429, 400};
    Backoff backoff_;
    std::map<std::uint16_t, Backoff> overrides_;
    RetryClock clock_;
};

// The HTTP error inside an attempt's error; extend with an overload for other error types that hold one.
inline const HttpError* retry_error_of(const HttpError& error) {
    return &error;
}

namespace retry_detail {
void log_unretryable(const std::string& error);
void log_exceeded(const std::string& error);
void log_retrying(const std::string& error, std::chrono::nanoseconds delay);
} // namespace retry_detail

// Runs `operation` (one complete attempt, returning std::expected<T, E>) until it succeeds or the policy
// gives up, and returns the last result. The backoff is chosen once, at the first retried error: the
// override of its status when there is one, else the policy's own.
template <class Operation>
auto retry_with_policy(RetryPolicy policy, Operation&& operation, RetrySleep sleep = {})
    -> decltype(operation()) {
    Backoff* chosen = nullptr;
    for (;;) {
        auto result = operation();
        if (result)
            return result;
        const HttpError* error = retry_error_of(result.error());
        if (error == nullptr || !policy.should_retry(*error)) {
            retry_detail::log_unretryable(error ? error->to_string() : std::string("not an HTTP error"));
            return result;
        }
        if (chosen == nullptr) {
            chosen = &policy.backoff();
            if (auto status = error->status_code()) {
                auto it = policy.overrides().find(*status);
                if (it != policy.overrides().end())
                    chosen = &it->second;
            }
        }
        auto delay = chosen->next_delay();
        if (!delay) {
            retry_detail::log_exceeded(error->to_string());
            return result;
        }
        retry_detail::log_retrying(error->to_string(), *delay);
        if (sleep)
            sleep(*delay);
        else
            std::this_thread::sleep_for(*delay);
    }
}

} // namespace cli::client
