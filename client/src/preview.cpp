/*
 * Benchmarks a candidate policy against a list of queries by asking the service in rounds. Each
 * round sends the queries that still lack a final result, stores the answers by position and moves
 * on up to the first one the service skipped. The rounds end when every query has a result, when a
 * request or its parsing fails, or when too many rounds in a row bring nothing new.
 */
#include "cli/client/preview.hpp"

#include <algorithm>
#include <utility>

#include <base/log.hpp>
#include <fmt/core.h>

#include "cli/client/api_client.hpp"

namespace cli::client {

namespace {

bool skipped(const api::PreviewQueryBenchmarkResult& side) {
    return std::holds_alternative<api::PreviewQueryRunResult::Skipped>(side.result.value);
}

// The queries that still need a final result go out again whole: the candidate policy text, the
// remaining queries and the time limit.
api::PolicyPreviewRequest batch(const std::string& candidate_policy,
                                const std::vector<api::PreviewQuery>& queries, std::size_t from,
                                std::optional<std::uint32_t> query_timeout_ms) {
    api::PolicyPreviewRequest request;
    request.candidate_policy = candidate_policy;
    request.queries.assign(queries.begin() + static_cast<std::ptrdiff_t>(from), queries.end());
    request.query_timeout_ms = query_timeout_ms;
    return request;
}

} // namespace

std::expected<api::PolicyPreviewResult, HttpError> read_policy_preview_response(const Response& response) {
    return json_body<api::PolicyPreviewResult>(response);
}

// One skipped side is enough, since a comparison needs both runs.
bool is_skipped(const api::PreviewQueryComparison& comparison) {
    return skipped(comparison.current_result) || skipped(comparison.candidate_result);
}

// The position counts from zero; nullopt means that nothing was skipped, which includes an empty
// list.
std::optional<std::size_t> first_skipped_position(std::span<const api::PreviewQueryComparison> results) {
    auto it = std::find_if(results.begin(), results.end(), is_skipped);
    if (it == results.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - results.begin());
}

std::expected<Response, RequestError>
ApiClient::preview_policy(const api::PolicyPreviewRequest& request) const {
    return post_json("/api/preview_policy", request, true);
}

std::expected<std::vector<api::PreviewQueryComparison>, std::string>
ApiClient::run_policy_preview(const std::string& candidate_policy,
                              const std::vector<api::PreviewQuery>& queries,
                              std::optional<std::uint32_t> query_timeout_ms) const {
    const std::size_t total = queries.size();
    // Sized up front so that each answer can be written straight to its query's position.
    std::vector<api::PreviewQueryComparison> results(total);
    // Everything before this index is final, and the next batch starts at it.
    std::size_t done = 0;
    std::size_t batches_without_progress = 0;
    bool first = true;
    // An empty manifest still sends one (empty) batch: the service checks the candidate policy.
    while (first || done < total) {
        if (!first)
            base::log::info(kPreviewDisplayTarget, "Benchmarked {} of {} queries... (Ctrl-c to cancel)", done,
                            total);
        first = false;
        auto response = preview_policy(batch(candidate_policy, queries, done, query_timeout_ms));
        if (!response)
            return std::unexpected(std::move(response.error().text));
        auto answer = read_policy_preview_response(*response);
        if (!answer)
            return std::unexpected(answer.error().chain_text());

        // At most one result per query sent, in order; a surplus is dropped. The positions an answer
        // leaves out count as skipped: they go out again with the next batch.
        std::vector<api::PreviewQueryComparison>& got = answer->results;
        const std::size_t remaining = total - done;
        const std::size_t usable = std::min(got.size(), remaining);
        std::size_t advance = usable;
        for (std::size_t k = 0; k < usable; ++k) {
            // Keeps the first skipped position only, as advance then no longer equals usable. With
            // 5 queries, done at 1 and three answers of which the second is skipped, advance
            // becomes 1 and done becomes 2, so queries 2 to 4 (from zero) go out again. The test
            // must come before the move below, which empties the element.
            if (advance == usable && is_skipped(got[k]))
                advance = k;
            // Results behind a skipped one are stored too, but a later batch sends their queries
            // again and overwrites them.
            results[done + k] = std::move(got[k]);
        }
        // An empty answer, or one whose first result is skipped, is no progress. The check on
        // remaining keeps an empty query list, which also advances by 0, from counting as a
        // failure.
        if (advance == 0 && remaining > 0) {
            if (++batches_without_progress >= kMaxBatchesWithoutProgress)
                return std::unexpected(fmt::format(
                    "Policy preview made no progress: the service answered {} requests in a row without a "
                    "result for query #{} ({} of {} queries benchmarked)",
                    batches_without_progress, done + 1, done, total));
        } else {
            // Any progress resets the count, so the limit applies to fruitless batches in a row
            // and not to their total.
            batches_without_progress = 0;
        }
        done += advance;
    }
    return results;
}

} // namespace cli::client
