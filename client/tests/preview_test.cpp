// The policy preview against the scripted fake: one batch and its answer, and the runner that resends
// the skipped queries.

#include <atomic>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <api/preview.hpp>
#include <base/log_capture.hpp>
#include <cli/client/api_client.hpp>
#include <cli/client/preview.hpp>
#include <fake_service/fake_service.hpp>
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace {

using cli::client::ApiClient;
using fake_service::Answer;
using fake_service::FakeService;

// One comparison as the service writes it; `skipped` marks the candidate side as not run.
std::string comparison(const std::string& summary, bool skipped = false) {
    // One fixed set of timings serves both sides, cold and warm, because the tests here compare
    // summaries and not timings.
    const std::string stats =
        R"({"successful_runs_ms":[5],"timeout_count":0,"skipped_count":0,"total_attempts":1})";
    // The closing "}}" ends first the timing object and then this side of the comparison.
    const std::string ok =
        R"({"result":{"Success":{"result":{"query_type":"authorize","allowed":true,"explanation":null}}},)"
        R"("timing":{"cold":)" +
        stats + R"(,"warm":)" + stats + "}}";
    const std::string skip = R"({"result":{"Skipped":{"error":"budget"}},"timing":{"cold":)" + stats +
                             R"(,"warm":)" + stats + "}}";
    // The summary is inserted without escaping, so it must not contain quotes or backslashes. The
    // current side succeeds in every comparison; only the candidate side can be skipped.
    return R"({"query_summary":")" + summary + R"(","current_result":)" + ok + R"(,"candidate_result":)" +
           (skipped ? skip : ok) + "}";
}

// An answer for the given summaries; those listed in `skip` come back skipped.
std::string answer(const std::vector<std::string>& summaries, const std::set<std::string>& skip = {}) {
    // Skipping goes by summary text, so two equal summaries would both be marked. The comma is put
    // before every entry but the first.
    std::string out = R"({"results":[)";
    for (std::size_t i = 0; i < summaries.size(); ++i)
        out += (i ? "," : "") + comparison(summaries[i], skip.contains(summaries[i]));
    return out + "]}";
}

// Only actor_id differs between the queries. It holds the position, so queries(3) has the ids "0",
// "1" and "2", and a recorded batch shows which queries it carried.
std::vector<api::PreviewQuery> queries(std::size_t n) {
    std::vector<api::PreviewQuery> out;
    for (std::size_t i = 0; i < n; ++i) {
        api::AuthorizeQuery q;
        q.actor_type = "User";
        q.actor_id = std::to_string(i);
        q.action = "read";
        q.resource_type = "Repo";
        q.resource_id = "r";
        out.push_back({q});
    }
    return out;
}

// The actor ids of the queries in a recorded batch: each query's position.
std::vector<std::string> sent_ids(const fake_service::RecordedRequest& request) {
    // parse and at throw on a malformed body or a missing key, so a bad request does not pass for
    // a short list of ids.
    std::vector<std::string> out;
    const auto body = nlohmann::json::parse(request.body);
    for (const auto& q : body.at("queries"))
        out.push_back(q.at("actor_id").get<std::string>());
    return out;
}

// The range leaves out its end: names(3, 6) gives "3", "4" and "5". The same strings serve as
// expected actor ids and as expected summaries, since the fake's answers use the ids as summaries.
std::vector<std::string> names(std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i)
        out.push_back(std::to_string(i));
    return out;
}

// Keeps the order of the results, so one comparison with names() finds missing, doubled and
// misplaced entries.
std::vector<std::string> summaries(const std::vector<api::PreviewQueryComparison>& results) {
    std::vector<std::string> out;
    for (const auto& r : results)
        out.push_back(r.query_summary);
    return out;
}

TEST(PreviewPolicy, SendsTheBatchWithTheOffsetAndReadsTheAnswer) {
    FakeService fake;
    fake.on("GET", "/api/facts", Answer::json(200, "[]").with_header("vekoffset", "off-1"));
    fake.on("POST", "/api/preview_policy", Answer::json(200, R"( [[]] )"));
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    // This GET comes first because its answer supplies the offset that the preview must then send.
    ASSERT_TRUE(client.get_with_query("/api/facts", {}));
    auto response = client.preview_policy({"allow(_, _, _);", {}, 5000});
    ASSERT_TRUE(response);
    // The one-element array form holds the results.
    auto read = cli::client::read_policy_preview_response(*response);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_TRUE(read->results.empty());
    // The GET is recorded too, so the preview is the last request and not the only one.
    auto request = fake.requests().back();
    EXPECT_EQ(request.header("vekoffset"), "off-1");
    EXPECT_EQ(request.header("X-Vek-Client-Id"), "cli");
    // Comparing the whole text fixes the key order and shows that an empty query list is still
    // written out.
    EXPECT_EQ(request.body, R"({"candidate_policy":"allow(_, _, _);","queries":[],"query_timeout_ms":5000})");
}

TEST(PreviewPolicy, BadAnswersAreReaderErrorsAndRefusalsServiceErrors) {
    // The bodies lack the results, hold a second document after the first, repeat the key, or are
    // empty. Each must fail to read; none may pass for an empty result.
    for (const std::string& body : {std::string("{}"), std::string(R"({"results":[]} {"results":[]})"),
                                    std::string(R"({"results":[],"results":[]})"), std::string("")}) {
        cli::client::Response response{200, {}, body, ""};
        EXPECT_FALSE(cli::client::read_policy_preview_response(response)) << body;
    }
    FakeService fake;
    fake.on("POST", "/api/preview_policy",
            Answer::json(400, R"({"message":"bad policy"})").with_header("X-Request-ID", "rid-7"));
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    // The refusal now goes through the runner, which returns plain text. That text must keep both
    // the service's message and the request id.
    auto run = client.run_policy_preview("p", queries(2), std::nullopt);
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().find("bad policy"), std::string::npos) << run.error();
    EXPECT_NE(run.error().find("rid-7"), std::string::npos) << run.error();
}

// The runner keeps the results before the first skipped query and sends everything from there on
// again. With 6 queries and "3" skipped, it keeps 0 to 2 and resends 3, 4 and 5, although 4 and 5
// had been answered.
TEST(PreviewRunner, ResendsFromTheFirstSkippedQueryAndMergesInOrder) {
    struct Case {
        std::string what;
        std::size_t total;
        std::vector<std::string> first_answer_skips;
        std::vector<std::string> second_batch; // empty: one request only
        std::string progress;
    };
    const Case cases[] = {
        {"nothing skipped", 3, {}, {}, ""},
        {"tail skipped",
         10,
         {"6", "7", "8", "9"},
         names(6, 10),
         "Benchmarked 6 of 10 queries... (Ctrl-c to cancel)"},
        // The answers after the first skipped one go out again and are replaced.
        {"one in the middle", 6, {"3"}, names(3, 6), "Benchmarked 3 of 6 queries... (Ctrl-c to cancel)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService fake;
        std::set<std::string> skip(c.first_answer_skips.begin(), c.first_answer_skips.end());
        // The fake copies the handler for each request: the count lives outside.
        std::atomic<int> calls = 0;
        // Echoes the received ids as summaries, so the merged result shows which query each entry
        // answers. calls++ yields the old value, so only the first request sees the skips.
        fake.on("POST", "/api/preview_policy", [&](const fake_service::RecordedRequest& r) {
            auto ids = sent_ids(r);
            return Answer::json(200, answer(ids, calls++ == 0 ? skip : std::set<std::string>{}));
        });
        ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
        // Must exist before the run, or the progress line would be logged before anything captures
        // it.
        base::log::Capture capture(base::log::Level::Info, "cli::policy_preview");
        auto run = client.run_policy_preview("policy text", queries(c.total), 1000);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(summaries(*run), names(0, c.total));
        // No skipped entry may remain after the merge, not even one from the first answer.
        EXPECT_FALSE(cli::client::first_skipped_position(*run));
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), c.second_batch.empty() ? 1u : 2u);
        EXPECT_EQ(sent_ids(reqs[0]), names(0, c.total));
        for (const auto& r : reqs) {
            auto body = nlohmann::json::parse(r.body);
            EXPECT_EQ(body.at("candidate_policy"), "policy text");
            EXPECT_EQ(body.at("query_timeout_ms"), 1000);
        }
        if (!c.second_batch.empty()) {
            EXPECT_EQ(sent_ids(reqs[1]), c.second_batch);
        }
        // The full list is compared, so a run without a resend logs nothing, and a resend logs one
        // line with the count kept so far. Completion adds no further line.
        auto progress = capture.texts(base::log::Level::Info);
        EXPECT_EQ(progress,
                  c.progress.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.progress});
    }
}

// An empty list does not cut the run short: one request goes out.
TEST(PreviewRunner, EmptyQueryListSendsOneEmptyBatch) {
    FakeService fake;
    fake.on("POST", "/api/preview_policy", Answer::json(200, R"({"results":[]})"));
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    auto run = client.run_policy_preview("p", {}, std::nullopt);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->empty());
    EXPECT_EQ(sent_ids(fake.only_request()), std::vector<std::string>{});
    // A timeout that is not given travels as an explicit null. A missing key would make at throw.
    EXPECT_TRUE(nlohmann::json::parse(fake.only_request().body).at("query_timeout_ms").is_null());
}

// A short answer is treated like a skip. Two results for four queries make the runner go on from
// position 2. The second batch holds queries 2 and 3, and "x", the third result, has no query to
// belong to.
TEST(PreviewRunner, ShortAnswerResendsTheMissingQueriesAndSurplusIsDropped) {
    FakeService fake;
    // First: only two of four results (no skip marker); then: one result more than was sent.
    fake.on("POST", "/api/preview_policy",
            std::vector<Answer>{Answer::json(200, answer({"0", "1"})),
                                Answer::json(200, answer({"2", "3", "x"}))});
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    auto run = client.run_policy_preview("p", queries(4), std::nullopt);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(summaries(*run), names(0, 4));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(sent_ids(reqs[1]), names(2, 4));
}

// Progress means a result for the first query still open. An answer for a later query does not
// count, which is what the first case checks.
TEST(PreviewRunner, GivesUpWhenTheServiceNeverAnswersAQuery) {
    struct Case {
        std::string what;
        std::string body;
    };
    // After the first batch, queries 1 and 2 are still open. In the first case "s" answers query 1
    // and "t" query 2, so a usable result always follows the skipped one and must not keep the
    // runner going.
    const Case cases[] = {
        {"always skips the first query sent", answer({"s", "t"}, {"s"})},
        {"always answers with no results", R"({"results":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService fake;
        // The first batch makes progress on query 0; from then on nothing moves.
        fake.on("POST", "/api/preview_policy",
                std::vector<Answer>{Answer::json(200, answer({"0", "1", "2"}, {"1"})),
                                    Answer::json(200, c.body)});
        ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
        auto run = client.run_policy_preview("p", queries(3), std::nullopt);
        ASSERT_FALSE(run);
        // The message counts queries from 1: position 1 is "query #2", and the one finished query
        // is the one at position 0.
        EXPECT_EQ(run.error(),
                  fmt::format("Policy preview made no progress: the service answered {} requests in a "
                              "row without a result for query #2 (1 of 3 queries benchmarked)",
                              cli::client::kMaxBatchesWithoutProgress));
        // The first batch moved forward and is not counted against the limit, hence the extra 1.
        // The fake repeats its last answer for all requests after that.
        EXPECT_EQ(fake.requests().size(), 1 + cli::client::kMaxBatchesWithoutProgress);
    }
}

// Query 0 had its result when the second batch was refused. The run still ends in the error alone,
// without handing out the partial results.
TEST(PreviewRunner, RefusedSecondBatchIsTheRunnersError) {
    FakeService fake;
    fake.on("POST", "/api/preview_policy",
            std::vector<Answer>{Answer::json(200, answer({"0", "1"}, {"1"})),
                                Answer::json(503, R"({"message":"overloaded"})")});
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    auto run = client.run_policy_preview("p", queries(2), std::nullopt);
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().find("overloaded"), std::string::npos);
}

} // namespace
