// The preview's comparison, threshold checks and the printed table.

#include <gtest/gtest.h>

#include <api/preview.hpp>

#include "policy_preview/report.hpp"

namespace {

using namespace cli::policy_preview;

api::PreviewQueryComparison comparison(std::string summary, std::vector<std::uint64_t> base_cold,
                                       std::vector<std::uint64_t> cand_cold,
                                       std::vector<std::uint64_t> base_warm,
                                       std::vector<std::uint64_t> cand_warm) {
    api::PreviewQueryComparison c;
    c.query_summary = std::move(summary);
    c.current_result.timing.cold.successful_runs_ms = std::move(base_cold);
    c.current_result.timing.warm.successful_runs_ms = std::move(base_warm);
    c.candidate_result.timing.cold.successful_runs_ms = std::move(cand_cold);
    c.candidate_result.timing.warm.successful_runs_ms = std::move(cand_warm);
    return c;
}

std::vector<std::string> issue_texts(const std::vector<RegressionIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues)
        out.push_back(to_string(i));
    return out;
}

TEST(PreviewReport, Medians) {
    using V = std::vector<std::uint64_t>;
    EXPECT_EQ(median_ms(V{10, 30, 20}), 20u);
    EXPECT_EQ(median_ms(V{10, 21}), 15u);
    EXPECT_EQ(median_ms(V{7}), 7u);
    EXPECT_EQ(median_ms(V{}), std::nullopt);
    // The mean of two huge values does not wrap around.
    EXPECT_EQ(median_ms(V{UINT64_MAX, UINT64_MAX}), UINT64_MAX);
    EXPECT_EQ(median_ms(V{UINT64_MAX, UINT64_MAX - 1}), UINT64_MAX - 1);
    // A change past the signed range is clamped.
    EXPECT_EQ(std::get<BothTimings>(compare_timings(V{0}, V{UINT64_MAX})).change_ms, INT64_MAX);
    EXPECT_EQ(std::get<BothTimings>(compare_timings(V{UINT64_MAX}, V{0})).change_ms, -INT64_MAX);
}

TEST(PreviewReport, ThresholdChecks) {
    struct Case {
        std::string what;
        ThresholdOptions thresholds;
        std::vector<std::uint64_t> baseline, candidate;
        std::vector<std::string> issues;
    };
    const Case cases[] = {
        {"equal to the ms limit passes", {.max_regression_ms = 50}, {100}, {150}, {}},
        {"above the ms limit", {.max_regression_ms = 49}, {100}, {150}, {"Regressed +50ms (limit: +49ms)"}},
        {"above the percent limit",
         {.fail_on_regression_percent = 20},
         {100},
         {121},
         {"Regressed 21.0% (limit: 20%)"}},
        {"equal to the percent limit", {.fail_on_regression_percent = 20}, {100}, {120}, {}},
        {"under the ignore limit", {.ignore_changes_under_ms = 10, .max_regression_ms = 1}, {100}, {109}, {}},
        {"at the ignore limit",
         {.ignore_changes_under_ms = 10, .max_regression_ms = 1},
         {100},
         {110},
         {"Regressed +10ms (limit: +1ms)"}},
        {"faster but too slow",
         {.max_duration_ms = 100},
         {200},
         {150},
         {"150ms exceeded max duration of 100ms"}},
        {"all at once, in order",
         {.fail_on_regression_percent = 10, .max_duration_ms = 100, .max_regression_ms = 10},
         {100},
         {150},
         {"150ms exceeded max duration of 100ms", "Regressed +50ms (limit: +10ms)",
          "Regressed 50.0% (limit: 10%)"}},
        {"zero baseline divides by one",
         {.fail_on_regression_percent = 499},
         {0},
         {5},
         {"Regressed 500.0% (limit: 499%)"}},
        {"limits inactive: slowdown ignored", {.ignore_changes_under_ms = 1}, {1}, {500}, {}},
        {"candidate timed out", {}, {5}, {}, {"Candidate timed out"}},
        {"both timed out", {.max_regression_ms = 1}, {}, {}, {"Both timed out"}},
        {"baseline timed out", {.max_regression_ms = 1}, {}, {5}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(issue_texts(check_timing(compare_timings(c.baseline, c.candidate), c.thresholds)), c.issues)
            << c.what;
    }
}

// The widths and borders of a table with thresholds: wide status marks, right-aligned timings, empty
// separator rows, and a warm row that fails while the cold one passes.
TEST(PreviewReport, ReportWithThresholds) {
    const ThresholdOptions t{.max_regression_ms = 10};
    const std::vector<api::PreviewQueryComparison> comparisons = {
        comparison("s1", {100}, {105}, {10}, {30}),
        comparison("s2", {0}, {5}, {7}, {}),
    };
    const std::vector<std::string> names = {"q1"};
    const auto analyses = analyze(comparisons, names, t);
    ASSERT_EQ(analyses.size(), 2u);
    EXPECT_EQ(analyses[1].name, "s2"); // no name at that position: the service's summary
    EXPECT_EQ(
        render_report(analyses, t, std::nullopt),
        "\nPolicy Performance Preview\n"
        "╭───────┬────────────────┬───────────────┬─────────┬────────┬────────────────────────────────╮\n"
        "│ Query ┆   Baseline p50 ┆ Candidate p50 ┆  Change ┆ Status ┆ Reason                         │\n"
        "╞═══════╪════════════════╪═══════════════╪═════════╪════════╪════════════════════════════════╡\n"
        "│ q1    ┆ cold:    100ms ┆         105ms ┆   +5.0% ┆   ✅   ┆                                │\n"
        "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
        "│       ┆ warm:     10ms ┆          30ms ┆ +200.0% ┆   ❌   ┆ Regressed +20ms (limit: +10ms) │\n"
        "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
        "│       ┆                ┆               ┆         ┆        ┆                                │\n"
        "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
        "│ s2    ┆ cold:      0ms ┆           5ms ┆ +500.0% ┆   ✅   ┆                                │\n"
        "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
        "│       ┆ warm:      7ms ┆       TIMEOUT ┆   +INF% ┆   ❌   ┆ Candidate timed out            │\n"
        "╰───────┴────────────────┴───────────────┴─────────┴────────┴────────────────────────────────╯\n"
        "\nSummary: 0 passed, 2 regressed\n"
        "\n❌ Policy preview failed regression checks\n");
}

TEST(PreviewReport, WithoutThresholdsFourColumnsAndACount) {
    const ThresholdOptions t{.ignore_changes_under_ms = 5};
    const auto analyses = analyze(std::vector{comparison("s", {20}, {10}, {10}, {10})}, {}, t);
    EXPECT_FALSE(analyses[0].regressed());
    EXPECT_EQ(render_report(analyses, t, std::nullopt),
              "\nPolicy Performance Preview\n"
              "╭───────┬────────────────┬───────────────┬────────╮\n"
              "│ Query ┆   Baseline p50 ┆ Candidate p50 ┆ Change │\n"
              "╞═══════╪════════════════╪═══════════════╪════════╡\n"
              "│ s     ┆ cold:     20ms ┆          10ms ┆ -50.0% │\n"
              "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
              "│       ┆ warm:     10ms ┆          10ms ┆     -- │\n"
              "╰───────┴────────────────┴───────────────┴────────╯\n"
              "\nSummary: 1 queries analyzed\n"
              "\n");
}

TEST(PreviewReport, EmptyAndRowCounts) {
    const ThresholdOptions active{.max_duration_ms = 1};
    EXPECT_EQ(render_report({}, active, std::nullopt),
              "\nPolicy Performance Preview\n"
              "╭───────┬──────────────┬───────────────┬────────┬────────┬────────╮\n"
              "│ Query ┆ Baseline p50 ┆ Candidate p50 ┆ Change ┆ Status ┆ Reason │\n"
              "╰───────┴──────────────┴───────────────┴────────┴────────┴────────╯\n"
              "\nSummary: 0 passed, 0 regressed\n"
              "\n✅ Policy preview passed all regression checks\n");
    const auto three = analyze(std::vector(3, comparison("s", {1}, {1}, {1}, {1})), {}, {});
    const std::string table = render_table(three, false, std::nullopt);
    // Header, 8 rows (two per query, two separators), the top, header and bottom rules, 7 between rows.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n') + 1, 1 + 8 + 3 + 7);
}

TEST(PreviewReport, WrapsToTheTerminalWidthOnly) {
    const ThresholdOptions t{.max_regression_ms = 1};
    const auto analyses = analyze(std::vector{comparison("s", {1}, {100}, {1}, {1})},
                                  std::vector<std::string>{"a rather long query name that needs room"}, t);
    const std::string wide = render_table(analyses, true, std::nullopt);
    const std::string narrow = render_table(analyses, true, 80);
    std::size_t widest = 0;
    std::size_t start = 0;
    while (start < narrow.size()) {
        std::size_t end = narrow.find('\n', start);
        std::string_view line =
            std::string_view(narrow).substr(start, end == std::string::npos ? end : end - start);
        widest = std::max(widest, display_width(line));
        start = end == std::string::npos ? narrow.size() : end + 1;
    }
    EXPECT_EQ(widest, 80u) << narrow;
    EXPECT_GT(display_width(wide.substr(0, wide.find('\n'))), 80u);
    // The cut words are all still there.
    EXPECT_NE(narrow.find("a rather"), std::string::npos);
    EXPECT_NE(narrow.find("(limit:"), std::string::npos);
    // An ample terminal changes nothing.
    EXPECT_EQ(render_table(analyses, true, 500), wide);
}

} // namespace
