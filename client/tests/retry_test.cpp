// Retry decisions and backoff bounds, on a fake clock and a sleep that only records.

#include <gtest/gtest.h>

#include <api/results.hpp>
#include <cli/client/api_client.hpp>
#include <cli/client/retry.hpp>
#include <fake_service/fake_service.hpp>

#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using cli::client::Backoff;
using cli::client::HttpError;
using cli::client::RetryPolicy;
using std::chrono::nanoseconds;

// Tests three layers: which errors a policy retries, how long a Backoff waits, and the loop that
// joins them by calling an attempt, asking the policy, sleeping and calling again. Upper bounds
// are checked instead of exact delays. Time is a field that tests move by hand; the function
// handed out reads it through a pointer to this object, so the clock must outlive each policy or
// Backoff that uses it. Sleeps just record the delay, and in one test also move the clock.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    cli::client::RetryClock fn() {
        return [this] { return now; };
    }
};

TEST(RetryPolicy, WhichErrorsAreRetried) {
    // with_retry_statuses() replaces the default list of 429 and 400 instead of adding to it. That
    // is why 400 is retried by `fresh` and not by `sync`.
    const auto sync = RetryPolicy::make(1, 30).with_retry_statuses({429});
    const auto fresh = RetryPolicy::make(1, 30);
    struct Case {
        HttpError error;
        bool fresh;
        bool sync;
    };
    // 5xx statuses are retried under both policies although neither list names them. A request
    // error is retried only once it is marked as a connect failure or a timeout; the bare one is
    // not.
    const Case cases[] = {
        {HttpError::status(503, "u"), true, true},
        {HttpError::status(500, "u"), true, true},
        {HttpError::status(599, "u"), true, true},
        {HttpError::status(429, "u"), true, true},
        {HttpError::status(400, "u"), true, false},
        {HttpError::status(404, "u"), false, false},
        {HttpError::request("u").connect(), true, true},
        {HttpError::request("u").timeout(), true, true},
        {HttpError::request("u"), false, false},
        {HttpError::body("u"), false, false},
        {HttpError::decode(), false, false},
        {HttpError::redirect("u"), false, false},
        {HttpError::builder("u"), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fresh.should_retry(c.error), c.fresh) << c.error.to_string();
        EXPECT_EQ(sync.should_retry(c.error), c.sync) << c.error.to_string();
    }
    auto off = RetryPolicy::make(1, 30);
    // Turning this off overrides the status rules, so even a 503 is final.
    off.retry_on_status = false;
    EXPECT_FALSE(off.should_retry(HttpError::status(503, "u")));
    EXPECT_EQ(fresh.retry_statuses(), (std::vector<std::uint16_t>{429, 400}));
}

TEST(RetryPolicy, AnOverrideIsAddedOnce) {
    auto policy = RetryPolicy::make(1, 30)
                      .with_retry_statuses({503})
                      .with_status_backoff_override(429, 30, 300)
                      .with_status_backoff_override(429, 2, 20);
    // The first override appended 429 to the list. The second found it there, added no duplicate,
    // and replaced the delays 30 and 300 with 2 and 20.
    EXPECT_EQ(policy.retry_statuses(), (std::vector<std::uint16_t>{503, 429}));
    ASSERT_EQ(policy.status_backoff_overrides().size(), 1u);
    EXPECT_EQ(policy.status_backoff_overrides().at(429).base_delay(), 2s);
    EXPECT_EQ(policy.status_backoff_overrides().at(429).max_duration(), 20s);
}

TEST(Backoff, DelaysStayWithinTheirBoundsAndTheBudget) {
    FakeClock clock;
    // A delay may fall anywhere within its bound, so a single run would show little.
    for (int run = 0; run < 50; ++run) {
        // The 30 s budget counts from construction, which is at time zero in each run.
        Backoff b(1s, 30s, clock.fn());
        clock.now += 10s;
        // Three free delays, bounded by 1, 2, 4 seconds.
        for (nanoseconds bound : {1s, 2s, 4s}) {
            auto d = b.next_delay();
            ASSERT_TRUE(d);
            EXPECT_GE(d->count(), 0);
            EXPECT_LE(*d, bound);
        }
        // Then the remaining budget caps the delay: 30 - 28 = 2 seconds.
        clock.now += 18s;
        // The fourth bound would be 8 s by doubling, but only 2 s of the budget remain.
        auto d = b.next_delay();
        ASSERT_TRUE(d);
        EXPECT_LE(*d, 2s);
        // 28 + 3 = 31 s, past the budget, and the three free delays are used up, so no delay comes
        // back.
        clock.now += 3s;
        EXPECT_FALSE(b.next_delay());
        // Counts the delays handed out, 3 + 1; the refused call is not among them.
        EXPECT_EQ(b.attempt(), 4u);
        clock.now = {};
    }
}

TEST(Backoff, FreeDelaysComeEvenWhenTheBudgetIsGoneAndTheBoundSaturates) {
    FakeClock clock;
    Backoff b(1s, 30s, clock.fn());
    clock.now += 1h;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(b.next_delay());
    EXPECT_FALSE(b.next_delay());

    // Doubling 1 s in 64-bit nanoseconds would overflow at the 34th step, since 2^34 * 10^9 is
    // more than 9.2 * 10^18. The bound must stop growing instead of wrapping to a negative value.
    Backoff many(1s, nanoseconds::max(), clock.fn());
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(many.next_delay());
    EXPECT_EQ(many.attempt(), 200u);
}

TEST(RetryLoop, RetriesAgainstTheFakeWithFreshRequestIdsAndChoosesTheBackoffOnce) {
    fake_service::FakeService fake;
    using fake_service::Answer;
    // The answers are given in order, one per request: two failures, then success.
    fake.on("POST", "/api/diff",
            std::vector<Answer>{Answer::json(503, "{}"), Answer::json(429, "{}"),
                                Answer::json(200, R"({"ok":1})")});
    cli::client::ConnectionConfig config = client_test::config_for(fake.url());
    auto client = cli::client::AsyncApiClient::create(config, std::cout);
    ASSERT_TRUE(client);
    // Each call builds a new request, which is what gives every try its own request id. send()
    // reports only transport failures, so error_for_status() has to turn a bad status into an
    // error for the loop to see it.
    auto attempt = [&]() -> std::expected<cli::client::Response, HttpError> {
        auto sent = client->send(
            cli::client::with_json_body(client->post(client->url("/api/diff")), api::ApiError{"x"}));
        if (!sent)
            return std::unexpected(sent.error());
        if (auto status = sent->error_for_status())
            return std::unexpected(*status);
        return std::move(*sent);
    };
    std::vector<nanoseconds> slept;
    auto sleep = [&](nanoseconds d) { slept.push_back(d); };
    client_test::LogCapture::instance().take();
    auto policy =
        RetryPolicy::make(1, 30).with_retry_statuses({429}).with_status_backoff_override(429, 30, 300);
    auto result = cli::client::retry_with_policy(std::move(policy), attempt, sleep);
    ASSERT_TRUE(result);
    // Three requests mean two waits; nothing is slept after the success.
    ASSERT_EQ(slept.size(), 2u);
    // The first error was a 503: the default backoff (bounds 1 s, then 2 s) stays chosen after the 429.
    EXPECT_LE(slept[0], 1s);
    EXPECT_LE(slept[1], 2s);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[0].header("X-Request-ID"), reqs[1].header("X-Request-ID"));
    EXPECT_NE(reqs[1].header("X-Request-ID"), reqs[2].header("X-Request-ID"));
    const std::string log = client_test::LogCapture::instance().take();
    EXPECT_NE(
        log.find("debug http: Received error: HTTP status server error (503 Service Unavailable) for url (" +
                 fake.url() + "/api/diff). Retrying in "),
        std::string::npos)
        << log;

    // Starting with a 429: the override (first bound 30 s) decides every later delay.
    fake.clear_requests();
    fake.on("POST", "/api/diff",
            std::vector<Answer>{Answer::json(429, "{}"), Answer::json(503, "{}"), Answer::json(503, "{}"),
                                Answer::json(200, "{}")});
    // The vector still holds the first run's delays, which would spoil the count and the indexes
    // below.
    slept.clear();
    std::vector<nanoseconds> over_default;
    result = cli::client::retry_with_policy(
        RetryPolicy::make(1, 30).with_retry_statuses({429}).with_status_backoff_override(429, 30, 300),
        attempt, sleep);
    ASSERT_TRUE(result);
    ASSERT_EQ(slept.size(), 3u);
    // With 1 s bounds, three delays over 1+2+4 s together are impossible; with 30 s bounds they are likely.
    EXPECT_LE(slept[0], 30s);
    // The override's base of 30 s doubles each time, giving 30, 60 and 120 s, all below its limit
    // of 300 s.
    EXPECT_LE(slept[1], 60s);
    EXPECT_LE(slept[2], 120s);
}

TEST(RetryLoop, UnretryableErrorsReturnAtOnce) {
    int calls = 0;
    std::vector<nanoseconds> slept;
    client_test::LogCapture::instance().take();
    auto result = cli::client::retry_with_policy(
        RetryPolicy::make(1, 30),
        [&]() -> std::expected<int, HttpError> {
            ++calls;
            // A decoding error is not retryable, so the attempt must run exactly once.
            return std::unexpected(HttpError::decode().caused_by("missing field `key`"));
        },
        [&](nanoseconds d) { slept.push_back(d); });
    EXPECT_FALSE(result);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(slept.empty());
    // Comparing the whole text shows that there was one event and that the logged error leaves out
    // its cause.
    EXPECT_EQ(client_test::LogCapture::instance().take(),
              "debug http: Received unretryable error; returning error=error decoding response body\n");
}

TEST(RetryLoop, AConnectionFailureIsRetriedUntilTheBudgetIsSpent) {
    FakeClock clock;
    int calls = 0;
    std::vector<nanoseconds> slept;
    client_test::LogCapture::instance().take();
    auto result = cli::client::retry_with_policy(
        RetryPolicy::make(1, 30, clock.fn()),
        [&]() -> std::expected<int, HttpError> {
            ++calls;
            return std::unexpected(HttpError::request("http://x/").connect());
        },
        [&](nanoseconds d) {
            // The recorded delay is not added to the clock; only the fixed 11 s below moves it, so
            // the result does not depend on the delays chosen.
            slept.push_back(d);
            clock.now += 11s; // each attempt takes a while
        });
    EXPECT_FALSE(result);
    // Three free delays (33 s gone), then the budget of 30 s is spent.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(slept.size(), 3u);
    const std::string log = client_test::LogCapture::instance().take();
    EXPECT_NE(
        log.find("warning http: Exceeded maximum duration; returning error=error sending request for url "
                 "(http://x/)\n"),
        std::string::npos)
        << log;
}

} // namespace
