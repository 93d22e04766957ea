// The policy preview's batch runner on 1,000 queries against a fake service that skips a share of the
// queries of every batch: requests and bytes sent, against the least the service's skipping forces
// (one request per batch that left queries unanswered, each carrying the policy and only the queries
// still unanswered).
//
//   build/bench/preview_runner_bench

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <api/json.hpp>
#include <api/preview.hpp>
#include <cli/client/api_client.hpp>
#include <cli/client/preview.hpp>
#include <fake_service/fake_service.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace {

constexpr std::size_t kQueries = 1000;

std::string comparison(bool skipped) {
    static const std::string stats =
        R"({"successful_runs_ms":[3,4,5],"timeout_count":0,"skipped_count":0,"total_attempts":3})";
    static const std::string ok =
        R"({"result":{"Success":{"result":{"query_type":"authorize","allowed":true,"explanation":null}}},)"
        R"("timing":{"cold":)" +
        stats + R"(,"warm":)" + stats + "}}";
    static const std::string skip = R"({"result":{"Skipped":{"error":"budget"}},"timing":{"cold":)" + stats +
                                    R"(,"warm":)" + stats + "}}";
    return R"({"query_summary":"q","current_result":)" + ok + R"(,"candidate_result":)" +
           (skipped ? skip : ok) + "}";
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

enum class Pattern { Tail, Scattered };

struct Figures {
    std::size_t requests = 0;
    std::size_t bytes = 0;
    std::size_t min_requests = 0;
    std::size_t min_bytes = 0;
    double ms = 0;
};

Figures run(Pattern pattern, double share, const std::string& policy) {
    std::vector<api::PreviewQuery> queries;
    for (std::size_t i = 0; i < kQueries; ++i) {
        api::AuthorizeQuery q;
        q.actor_type = "User";
        q.actor_id = std::to_string(i);
        q.action = "read";
        q.resource_type = "Repository";
        q.resource_id = "repo-" + std::to_string(i % 97);
        queries.push_back({q});
    }

    // The service skips a share of each batch: its tail (a budget that runs out), or queries spread
    // over the batch. It always runs the first query it is sent, as a service within its budget does.
    fake_service::FakeService fake;
    std::size_t batch_no = 0;
    fake.on("POST", "/api/preview_policy", [&](const fake_service::RecordedRequest& r) {
        auto sent = nlohmann::json::parse(r.body).at("queries");
        const std::size_t n = sent.size();
        std::string body = R"({"results":[)";
        for (std::size_t k = 0; k < n; ++k) {
            bool skipped = false;
            if (pattern == Pattern::Tail)
                skipped = static_cast<double>(k) >= static_cast<double>(n) * (1.0 - share) && n > 1;
            else
                skipped = static_cast<double>(mix(batch_no * 1000003 + k) % 10000) < share * 10000.0 && k > 0;
            body += (k ? "," : "") + comparison(skipped);
        }
        ++batch_no;
        return fake_service::Answer::json(200, body + "]}");
    });

    std::ostringstream sink;
    cli::client::ConnectionConfig config;
    config.vek_url = fake.url();
    config.vek_auth = "bench-key";
    auto client = cli::client::ApiClient::create(config, *config.vek_auth, sink);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    auto results = client->run_policy_preview(policy, queries, 5000);
    const auto end = std::chrono::steady_clock::now();
    if (!results) {
        std::fprintf(stderr, "%s\n", results.error().c_str());
        std::exit(1);
    }

    Figures f;
    f.ms = std::chrono::duration<double, std::milli>(end - start).count();
    for (const auto& r : fake.requests()) {
        ++f.requests;
        f.bytes += r.body.size();
    }

    // The least traffic for the same service: replay its per-batch decisions, sending each time only
    // the queries still unanswered. The runner's answers in a batch are the service's decision for that
    // batch's positions, so for the tail pattern the two coincide.
    std::vector<std::size_t> open(kQueries);
    for (std::size_t i = 0; i < kQueries; ++i)
        open[i] = i;
    for (std::size_t b = 0; !open.empty(); ++b) {
        api::PolicyPreviewRequest request{policy, {}, 5000};
        for (std::size_t i : open)
            request.queries.push_back(queries[i]);
        ++f.min_requests;
        f.min_bytes += api::json::to_compact(request).size();
        const std::size_t n = open.size();
        std::vector<std::size_t> next;
        for (std::size_t k = 0; k < n; ++k) {
            bool skipped = pattern == Pattern::Tail
                               ? static_cast<double>(k) >= static_cast<double>(n) * (1.0 - share) && n > 1
                               : static_cast<double>(mix(b * 1000003 + k) % 10000) < share * 10000.0 && k > 0;
            if (skipped)
                next.push_back(open[k]);
        }
        open = std::move(next);
    }
    return f;
}

} // namespace

int main() {
    cli::client::init_transport();
    // A candidate policy of about 20 KB, the size of a mid-sized real one.
    std::string policy;
    for (int i = 0; policy.size() < 20000; ++i)
        policy += fmt::format("resource Repository{} {{\n  permissions = [\"read\", \"write\"];\n  roles = "
                              "[\"reader\", \"writer\"];\n  \"read\" if \"reader\";\n}}\n",
                              i);
    fmt::print("{} queries, candidate policy {} bytes\n", kQueries, policy.size());
    fmt::print("{:<10} {:>6} {:>9} {:>9} {:>7} {:>12} {:>12} {:>7} {:>9}\n", "pattern", "skip", "requests",
               "minimum", "ratio", "bytes", "min bytes", "ratio", "ms");
    for (Pattern pattern : {Pattern::Tail, Pattern::Scattered})
        for (double share : {0.1, 0.3, 0.5}) {
            Figures f = run(pattern, share, policy);
            fmt::print("{:<10} {:>5.0f}% {:>9} {:>9} {:>7.2f} {:>12} {:>12} {:>7.2f} {:>9.1f}\n",
                       pattern == Pattern::Tail ? "tail" : "scattered", share * 100, f.requests,
                       f.min_requests, static_cast<double>(f.requests) / static_cast<double>(f.min_requests),
                       f.bytes, f.min_bytes, static_cast<double>(f.bytes) / static_cast<double>(f.min_bytes),
                       f.ms);
        }
    return 0;
}
