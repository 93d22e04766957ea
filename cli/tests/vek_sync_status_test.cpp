/*
 * Checks how get_diff_facts_status maps each decoded form of the status answer, a bare diff or a
 * status record, to Done, Pending or an error, using responses built in memory.
 */
#include <gtest/gtest.h>

#include "client/vek_sync.hpp"

namespace {

namespace df = api::types::diff_facts;
using cli::client::DiffStatusOutcome;

df::DiffFactsStatusResponse v2(df::DiffFactsStatus status, std::string key,
                               std::optional<df::DiffResponse> result) {
    return df::DiffFactsStatusResponse{df::DiffFactsStatusV2{status, std::move(key), std::move(result)}};
}

TEST(DiffStatus, DecodedStatusesMapToDonePendingOrTheEmptyResponseError) {
    const df::DiffResponse diff{df::DiffResponse::Counts{{}, true}};

    auto bare = cli::client::get_diff_facts_status(df::DiffFactsStatusResponse{diff});
    ASSERT_TRUE(bare);
    EXPECT_EQ(std::get<DiffStatusOutcome::Done>(bare->value).diff, diff);

    auto complete = cli::client::get_diff_facts_status(v2(df::DiffFactsStatus::Complete, "k", diff));
    ASSERT_TRUE(complete);
    EXPECT_EQ(std::get<DiffStatusOutcome::Done>(complete->value).diff, diff);

    // The record carries a diff here too, so the Pending status must decide the outcome even when
    // a result is present.
    auto pending = cli::client::get_diff_facts_status(v2(df::DiffFactsStatus::Pending, "k2", diff));
    ASSERT_TRUE(pending);
    EXPECT_EQ(std::get<DiffStatusOutcome::Pending>(pending->value).key, "k2");

    // Complete without a diff must give an error rather than a Done holding nothing.
    auto empty = cli::client::get_diff_facts_status(v2(df::DiffFactsStatus::Complete, "k", std::nullopt));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "Unexpected empty response from url (/api/diff_facts)");
}

} // namespace
