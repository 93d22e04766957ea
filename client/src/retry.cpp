/*
 * Decides whether a failed request is worth another try and how long to wait before it.
 * RetryPolicy sorts errors into connect, timeout and status failures, and holds a default Backoff
 * plus separate ones for chosen statuses. A Backoff draws random delays under a bound that doubles
 * with each attempt, and gives none once its time budget is spent. The budget runs from the moment
 * the Backoff is built, so build it close to the first request.
 */
#include "cli/client/retry.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "cli/client/duration.hpp"
#include "http_log.hpp"

namespace cli::client {

namespace {

using std::chrono::nanoseconds;

// An unset clock means the steady clock; a supplied one lets the caller control time.
std::chrono::steady_clock::time_point now(const RetryClock& clock) {
    return clock ? clock() : std::chrono::steady_clock::now();
}

// A signed 64-bit nanosecond count holds at most 9,223,372,036 whole seconds; anything larger
// becomes the maximum instead of overflowing.
nanoseconds seconds_saturating(std::uint64_t secs) {
    constexpr std::uint64_t kMax =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
    return secs > kMax ? nanoseconds::max() : nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000);
}

} // namespace

// Members are initialized in the order the class declares them, so clock_ must be declared before
// started_at_, which reads it.
Backoff::Backoff(nanoseconds base_delay, nanoseconds max_duration, RetryClock clock)
    : max_duration_(max_duration), base_delay_(base_delay), clock_(std::move(clock)),
      started_at_(now(clock_)), rng_(std::random_device{}()) {}

// With a base of 1 s, the fourth call (attempt_ is 3) draws evenly between 0 and 8 s, then cuts
// the result to the time left. The randomness keeps clients that failed together from retrying
// together.
std::optional<nanoseconds> Backoff::next_delay() {
    nanoseconds cap = max_duration_;
    // The first free_attempts_ calls skip the budget check, so they yield a delay even after the
    // budget has run out.
    if (attempt_ >= free_attempts_) {
        const nanoseconds elapsed = now(clock_) - started_at_;
        if (elapsed > max_duration_)
            return std::nullopt;
        cap = max_duration_ - elapsed;
    }
    // base * 2^attempt, saturating: the bound never shrinks as attempts grow.
    std::int64_t bound = base_delay_.count();
    for (std::uint32_t i = 0; i < attempt_ && bound != std::numeric_limits<std::int64_t>::max(); ++i)
        bound = bound > std::numeric_limits<std::int64_t>::max() / 2
                    ? std::numeric_limits<std::int64_t>::max()
                    : bound * 2;
    // The distribution requires its lower limit not to exceed the upper one, so a negative base
    // counts as 0.
    bound = std::max<std::int64_t>(bound, 0);
    std::uniform_int_distribution<std::int64_t> draw(0, bound);
    const nanoseconds jittered(draw(rng_));
    // Stops at the maximum: wrapping to 0 would bring back short delays and free attempts.
    if (attempt_ != std::numeric_limits<std::uint32_t>::max())
        ++attempt_;
    return std::min(jittered, cap);
}

RetryPolicy RetryPolicy::make(std::uint64_t base_delay_secs, std::uint64_t max_duration_secs,
                              RetryClock clock) {
    // The clock is copied here and moved only on the next line, since both objects need it.
    Backoff backoff(seconds_saturating(base_delay_secs), seconds_saturating(max_duration_secs), clock);
    return RetryPolicy(std::move(backoff), std::move(clock));
}

RetryPolicy RetryPolicy::with_retry_statuses(std::vector<std::uint16_t> statuses) && {
    retry_statuses_ = std::move(statuses);
    return std::move(*this);
}

// Also adds the status to the retry list. Calling with_retry_statuses afterwards replaces that
// list, so set the list first.
RetryPolicy RetryPolicy::with_status_backoff_override(std::uint16_t status, std::uint64_t base_delay_secs,
                                                      std::uint64_t max_duration_secs) && {
    overrides_.insert_or_assign(
        status, Backoff(seconds_saturating(base_delay_secs), seconds_saturating(max_duration_secs), clock_));
    if (std::find(retry_statuses_.begin(), retry_statuses_.end(), status) == retry_statuses_.end())
        retry_statuses_.push_back(status);
    return std::move(*this);
}

bool RetryPolicy::should_retry(const HttpError& error) const {
    if (error.is_connect())
        return retry_on_connect;
    if (error.is_timeout())
        return retry_on_timeout;
    if (auto status = error.status_code()) {
        if (!retry_on_status)
            return false;
        // Statuses 500 to 599 are retried even when unlisted; 429, for example, must be in the
        // list.
        return std::find(retry_statuses_.begin(), retry_statuses_.end(), *status) != retry_statuses_.end() ||
               (*status >= 500 && *status <= 599);
    }
    return false;
}

namespace retry_detail {

void log_unretryable(const std::string& error) {
    if (http_log::enabled(http_log::Level::Debug, http_log::kHttpTarget)) {
        const http_log::Field fields[] = {{"error", error}};
        http_log::emit(http_log::Level::Debug, http_log::kHttpTarget, "Received unretryable error; returning",
                       fields);
    }
}

void log_exceeded(const std::string& error) {
    if (http_log::enabled(http_log::Level::Warn, http_log::kHttpTarget)) {
        const http_log::Field fields[] = {{"error", error}};
        http_log::emit(http_log::Level::Warn, http_log::kHttpTarget, "Exceeded maximum duration; returning",
                       fields);
    }
}

void log_retrying(const std::string& error, nanoseconds delay) {
    if (http_log::enabled(http_log::Level::Debug, http_log::kHttpTarget)) {
        const http_log::Field fields[] = {{"error", error}};
        http_log::emit(http_log::Level::Debug, http_log::kHttpTarget,
                       fmt::format("Received error: {}. Retrying in {} ...", error, format_duration(delay)),
                       fields);
    }
}

} // namespace retry_detail

} // namespace cli::client
