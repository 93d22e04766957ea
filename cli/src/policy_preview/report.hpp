#pragma once

// The preview's verdict: the timings of the active policy (the baseline) and
// the candidate compared query by query, checked against the user's
// thresholds, and printed as a table with a summary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <api/preview.hpp>

namespace cli::policy_preview {

struct ThresholdOptions {
    std::optional<std::uint32_t> fail_on_regression_percent{};
    std::optional<std::uint32_t> ignore_changes_under_ms{};
    std::optional<std::uint32_t> max_duration_ms{};
    std::optional<std::uint32_t> max_regression_ms{};
    // Sent to the service; not a threshold of the report.
    std::optional<std::uint32_t> query_timeout_ms{};

    // `ignore_changes_under_ms` alone limits nothing.
    bool active() const { return fail_on_regression_percent || max_duration_ms || max_regression_ms; }
};

// The middle value; for an even count the two middle values' mean, rounded down.
std::optional<std::uint64_t> median_ms(std::span<const std::uint64_t> runs);

struct BothTimings {
    std::uint64_t baseline_ms;
    std::uint64_t candidate_ms;
    std::int64_t change_ms;
    double change_percent;
};
struct BaselineOnly {
    std::uint64_t baseline_ms;
};
struct CandidateOnly {
    std::uint64_t candidate_ms;
};
struct Neither {};
using TimingComparison = std::variant<BothTimings, BaselineOnly, CandidateOnly, Neither>;

TimingComparison compare_timings(std::span<const std::uint64_t> baseline,
                                 std::span<const std::uint64_t> candidate);

struct ExceededMaxDuration {
    std::uint64_t value_ms;
    std::uint32_t limit_ms;
};
struct RegressedPercent {
    double value_percent;
    std::uint32_t limit_percent;
};
struct RegressedMs {
    std::int64_t value_ms;
    std::uint32_t limit_ms;
};
struct CandidateTimedOut {};
struct BothTimedOut {};
using RegressionIssue =
    std::variant<ExceededMaxDuration, RegressedPercent, RegressedMs, CandidateTimedOut, BothTimedOut>;

std::string to_string(const RegressionIssue& issue);

// The findings of one timing kind. Timeouts count whatever the thresholds;
// the limits only when they are active.
std::vector<RegressionIssue> check_timing(const TimingComparison& timing, const ThresholdOptions& thresholds);

struct QueryAnalysis {
    std::string name;
    TimingComparison cold;
    TimingComparison warm;
    std::vector<RegressionIssue> cold_issues;
    std::vector<RegressionIssue> warm_issues;

    bool regressed() const { return !cold_issues.empty() || !warm_issues.empty(); }
};

// One analysis per comparison; a comparison without a name at its position is
// named by the service's summary of the query.
std::vector<QueryAnalysis> analyze(std::span<const api::PreviewQueryComparison> comparisons,
                                   std::span<const std::string> names, const ThresholdOptions& thresholds);

// The table alone, no final newline. With a width, cell texts wrap so that the
// table fits in it where it can.
std::string render_table(std::span<const QueryAnalysis> analyses, bool thresholds_active,
                         std::optional<std::size_t> width);

// Everything the command writes to standard output: title, table, summary and
// verdict.
std::string render_report(std::span<const QueryAnalysis> analyses, const ThresholdOptions& thresholds,
                          std::optional<std::size_t> width);

// The columns of the terminal on standard output; none when it is not a
// terminal (a pipe or a file gets the table unwrapped).
std::optional<std::size_t> stdout_terminal_width();

// Columns that the text takes on a terminal (wide characters and emoji take
// two, combining marks none).
std::size_t display_width(std::string_view text);

} // namespace cli::policy_preview
