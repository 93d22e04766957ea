#pragma once

// The policy preview on the service: one batch of queries benchmarked under the active and a candidate
// policy (`ApiClient::preview_policy`), the reader of its answer, and the runner that resends the
// queries the service skipped until each one has a result (`ApiClient::run_policy_preview`).

#include <cstddef>
#include <expected>
#include <optional>
#include <span>

#include <api/preview.hpp>

#include "cli/client/http.hpp"

namespace cli::client {

// Target of the runner's progress events.
inline constexpr std::string_view kPreviewDisplayTarget = "cli::policy_preview::display";

// A runner that sends this many batches in a row without one more query getting a final result gives
// up instead of asking forever.
inline constexpr std::size_t kMaxBatchesWithoutProgress = 10;

// The answer of POST /api/preview_policy: one JSON value (an object with `results`, or a one-element
// array holding the results) followed by nothing but white space.
std::expected<api::PolicyPreviewResult, HttpError> read_policy_preview_response(const Response& response);

// Whether the service did not run the query on either side in this request.
bool is_skipped(const api::PreviewQueryComparison& comparison);

// The position of the first skipped result.
std::optional<std::size_t> first_skipped_position(std::span<const api::PreviewQueryComparison> results);

} // namespace cli::client
