#include "client/vek_sync.hpp"

#include "base/log.hpp"

namespace cli::client {

namespace df = api::types::diff_facts;

std::expected<DiffStatusOutcome, ClientError> get_diff_facts_status(df::DiffFactsStatusResponse status) {
    if (base::log::enabled(base::log::Level::Debug, base::log::kHttpTarget))
        base::log::debug(base::log::kHttpTarget, "Response: {}", api::json::to_pretty(status));
    if (auto* bare = std::get_if<df::DiffResponse>(&status.value))
        return DiffStatusOutcome{DiffStatusOutcome::Done{std::move(*bare)}};
    auto& v2 = std::get<df::DiffFactsStatusV2>(status.value);
    if (v2.status == df::DiffFactsStatus::Pending)
        return DiffStatusOutcome{DiffStatusOutcome::Pending{std::move(v2.key)}};
    if (!v2.result)
        return std::unexpected(ClientError::empty_response("/api/diff_facts"));
    return DiffStatusOutcome{DiffStatusOutcome::Done{std::move(*v2.result)}};
}

} // namespace cli::client
