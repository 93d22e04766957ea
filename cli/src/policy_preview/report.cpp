/*
 * Compares the timings of baseline and candidate runs, judges them against thresholds and draws
 * the result as a text table. analyze reduces each list of runs to a median through
 * compare_timings, then check_timing turns the comparison into issues; render_report prints the
 * finished analyses and counts the regressed ones. A side without successful runs has no median,
 * and that absence travels through the TimingComparison variant to become a timeout in the table.
 * Layout counts terminal columns, not bytes, so display_width, wrap and pad must agree on the
 * width of every code point.
 */
#include "policy_preview/report.hpp"

#include <algorithm>
#include <climits>
#include <numeric>
#include <utility>

#include <fmt/core.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli::policy_preview {

namespace {

// Merges several lambdas into one visitor. A lambda that names the exact alternative is preferred
// over a generic `const auto&` one, which lets the generic one serve as the fallback.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

// ---- text measure ----

// The next code point of UTF-8 text, or nothing for a byte that starts no
// valid sequence (which is then taken alone).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    // Needs pos < text.size(). pos moves forward by at least one on every path, which is what ends
    // the loops of the callers.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos + len > text.size()) {
        ++pos;
        return std::nullopt;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        // A byte that does not continue the sequence gives up only the lead byte, so the byte that
        // broke it is read again as a possible start of its own.
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += len;
    return cp;
}

bool in(char32_t cp, char32_t lo, char32_t hi) {
    return cp >= lo && cp <= hi;
}

// Columns taken by one code point: 0 for control characters, combining marks and variation
// selectors, 2 for the ranges in the table, 1 for the rest. A newline counts 0, so text must be
// split into lines before it is measured.
std::size_t code_point_width(char32_t cp) {
    if (cp < 0x20 || in(cp, 0x7F, 0x9F) || in(cp, 0x0300, 0x036F) || in(cp, 0x200B, 0x200F) ||
        in(cp, 0x20D0, 0x20FF) || in(cp, 0xFE00, 0xFE0F))
        return 0;
    static constexpr std::pair<char32_t, char32_t> kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
        {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},
        {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
        {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
        {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
        {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},
        {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
        {0x3041, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
        {0x20000, 0x3FFFD},
    };
    for (const auto& [lo, hi] : kWide)
        if (in(cp, lo, hi))
            return 2;
    return 1;
}

// ---- table ----

enum class Align { Left, Right, Center };

struct Column {
    std::string header;
    Align align;
};

// Always returns at least one line: "" gives one empty line, and "a\n" gives "a" and "". Cells
// therefore never vanish, and a trailing newline adds a blank line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos)
            return lines;
        start = nl + 1;
    }
}

// Greedy word wrap to `width` columns; a word wider than a line is cut.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(text)) {
        // A line that fits is kept as it is, with its inner and trailing spaces; only lines that
        // are too wide go through the word loop.
        if (display_width(line) <= width) {
            out.push_back(line);
            continue;
        }
        std::string current;
        std::size_t current_width = 0;
        auto flush = [&] {
            // Runs of spaces at a break are dropped, so a wrapped cell aligns on its words.
            while (!current.empty() && current.back() == ' ')
                current.pop_back();
            out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is built in it.
            current.clear();
            current_width = 0;
        };
        std::size_t pos = 0;
        while (pos < line.size()) {
            std::size_t end = line.find(' ', pos);
            std::string_view word =
                std::string_view(line).substr(pos, end == std::string::npos ? end : end - pos);
            pos = end == std::string::npos ? line.size() : end + 1;
            std::size_t w = display_width(word);
            // An empty word comes from a leading or doubled space. At the start of an output line
            // it is skipped, which drops the space there; further on it falls through and is kept
            // as a space if there is room.
            if (word.empty() && current_width == 0)
                continue;
            // The 1 is the space between the words: at width 10, "hello" (5) takes "worl" (5 + 1 +
            // 4 = 10) but not "world" (11).
            if (current_width > 0 && current_width + 1 + w <= width) {
                current += ' ';
                current += word;
                current_width += 1 + w;
                continue;
            }
            if (current_width > 0)
                flush();
            if (w <= width) {
                current = word;
                current_width = w;
                continue;
            }
            // The word is wider than a whole line and is cut between code points, never inside
            // one. Its last piece stays in `current`, so the next word can still join that line.
            std::size_t i = 0;
            while (i < word.size()) {
                std::size_t at = i;
                auto cp = next_code_point(word, i);
                std::size_t cw = cp ? code_point_width(*cp) : 1;
                // The test for a non-empty line lets a code point of width 2 go into a column of
                // width 1. Without it, an empty line would be flushed ahead of that code point.
                if (current_width + cw > width && current_width > 0)
                    flush();
                current.append(word.substr(at, i - at));
                current_width += cw;
            }
        }
        // `out.empty()` guarantees a line even when the text was nothing but spaces, so the result
        // is never empty.
        if (current_width > 0 || out.empty() || !current.empty())
            flush();
    }
    return out;
}

// Text wider than the column is returned unpadded, never cut. When centered, an odd gap leaves the
// extra space on the right: a gap of 5 becomes 2 and 3.
std::string pad(const std::string& text, std::size_t width, Align align) {
    std::size_t w = display_width(text);
    std::size_t gap = w >= width ? 0 : width - w;
    std::size_t left = align == Align::Right ? gap : align == Align::Center ? gap / 2 : 0;
    return std::string(left, ' ') + text + std::string(gap - left, ' ');
}

// Fits the natural widths into `available` columns of content: the narrow
// columns keep their width, the others share what is left evenly.
std::vector<std::size_t> fit(std::vector<std::size_t> natural, std::size_t available) {
    const std::size_t n = natural.size();
    // Columns are visited from narrowest to widest through their indices, so the widths go back to
    // their original places. The stable sort keeps equal columns in table order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return natural[a] < natural[b]; });
    std::vector<std::size_t> widths(n, 1);
    std::size_t remaining = available;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t left = n - k;
        // The share is worked out again after each column that fits, so the room it does not use
        // passes to the wider ones. Natural widths 10, 40, 50 in 71 columns: 10 is under 71 / 3 =
        // 23 and stays, 61 remain for two, and the shares are 31 and 30.
        std::size_t share = remaining / left;
        if (natural[order[k]] <= share) {
            widths[order[k]] = natural[order[k]];
            remaining -= natural[order[k]];
            continue;
        }
        // Every wider column gets an even share; the odd columns go to the first of them.
        std::size_t extra = remaining % left;
        // No column goes below 1, so with very little room the widths can add up to more than
        // `available`.
        for (std::size_t j = k; j < n; ++j)
            widths[order[j]] = std::max<std::size_t>(1, share + (j - k < extra ? 1 : 0));
        break;
    }
    return widths;
}

// Each segment is two longer than its column, matching the space that line_of puts on both sides
// of a cell. Changing one without the other breaks the alignment of the borders.
std::string rule(const std::vector<std::size_t>& widths, std::string_view left, std::string_view fill,
                 std::string_view joint, std::string_view right) {
    std::string out(left);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (i > 0)
            out += joint;
        for (std::size_t k = 0; k < widths[i] + 2; ++k)
            out += fill;
    }
    out += right;
    return out;
}

// Every row must hold at least as many cells as there are columns, since the cells are read by
// column index without a check. The returned table has no newline at its end.
std::string render(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows,
                   std::optional<std::size_t> width) {
    const std::size_t n = columns.size();
    std::vector<std::size_t> natural(n, 0);
    // Measured line by line, because a cell with line breaks is only as wide as its longest line.
    auto measure = [&](std::size_t c, const std::string& text) {
        for (const std::string& line : split_lines(text))
            natural[c] = std::max(natural[c], display_width(line));
    };
    for (std::size_t c = 0; c < n; ++c)
        measure(c, columns[c].header);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < n; ++c)
            measure(c, row[c]);

    std::vector<std::size_t> widths = natural;
    // Per column two spaces and one border, plus the closing border: 4 columns need 13, 6 need 19.
    const std::size_t frame = 3 * n + 1;
    const std::size_t total = std::accumulate(natural.begin(), natural.end(), frame);
    // Columns are only ever narrowed: without a width, or when the table already fits, they keep
    // their natural size. The subtraction is guarded because the unsigned difference would wrap on
    // a terminal narrower than the frame.
    if (width && total > *width)
        widths = fit(natural, *width > frame ? *width - frame : 0);

    // Draws one table row as several text lines. The tallest wrapped cell sets the height, and
    // shorter cells are filled up with padded blanks so that the borders stay in line.
    auto line_of = [&](const std::vector<std::string>& cells) {
        std::vector<std::vector<std::string>> wrapped(n);
        std::size_t height = 1;
        for (std::size_t c = 0; c < n; ++c) {
            wrapped[c] = wrap(cells[c], widths[c]);
            height = std::max(height, wrapped[c].size());
        }
        std::string out;
        for (std::size_t h = 0; h < height; ++h) {
            if (h > 0)
                out += '\n';
            out += "│";
            for (std::size_t c = 0; c < n; ++c) {
                const std::string& text = h < wrapped[c].size() ? wrapped[c][h] : std::string();
                out += ' ' + pad(text, widths[c], columns[c].align) + ' ';
                out += c + 1 < n ? "┆" : "│";
            }
        }
        return out;
    };

    std::vector<std::string> headers;
    for (const Column& c : columns)
        headers.push_back(c.header);
    std::string out = rule(widths, "╭", "─", "┬", "╮");
    out += '\n' + line_of(headers);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += '\n';
        // The double rule sets the header apart from the first row; later rows get the dashed one.
        out += r == 0 ? rule(widths, "╞", "═", "╪", "╡") : rule(widths, "├", "╌", "┼", "┤");
        out += '\n' + line_of(rows[r]);
    }
    out += '\n' + rule(widths, "╰", "─", "┴", "╯");
    return out;
}

// ---- cells ----

std::string side_text(std::optional<std::uint64_t> ms) {
    return ms ? api::format_ms(*ms) : std::string("TIMEOUT");
}

std::optional<std::uint64_t> baseline_of(const TimingComparison& t) {
    return std::visit(
        overloaded{[](const BothTimings& b) -> std::optional<std::uint64_t> { return b.baseline_ms; },
                   [](const BaselineOnly& b) -> std::optional<std::uint64_t> { return b.baseline_ms; },
                   [](const auto&) -> std::optional<std::uint64_t> { return std::nullopt; }},
        t);
}

std::optional<std::uint64_t> candidate_of(const TimingComparison& t) {
    return std::visit(
        overloaded{[](const BothTimings& b) -> std::optional<std::uint64_t> { return b.candidate_ms; },
                   [](const CandidateOnly& c) -> std::optional<std::uint64_t> { return c.candidate_ms; },
                   [](const auto&) -> std::optional<std::uint64_t> { return std::nullopt; }},
        t);
}

// A zero change is tested in milliseconds, not in percent. The plus sign is written by hand
// because fmt adds only the minus: 200 to 250 ms gives "+25.0%", 200 to 150 ms "-25.0%". A missing
// candidate reads as infinitely slower, a missing baseline as infinitely faster.
std::string change_text(const TimingComparison& t) {
    return std::visit(overloaded{[](const BothTimings& b) -> std::string {
                                     if (b.change_ms == 0)
                                         return "--";
                                     if (b.change_ms > 0)
                                         return fmt::format("+{:.1f}%", b.change_percent);
                                     return fmt::format("{:.1f}%", b.change_percent);
                                 },
                                 [](const BaselineOnly&) -> std::string { return "+INF%"; },
                                 [](const CandidateOnly&) -> std::string { return "-INF%"; },
                                 [](const Neither&) -> std::string { return "--"; }},
                      t);
}

std::string joined(const std::vector<RegressionIssue>& issues) {
    std::string out;
    for (const RegressionIssue& issue : issues)
        out += (out.empty() ? "" : "; ") + to_string(issue);
    return out;
}

// The number of cells must match the columns of render_table: four, or six with status. The
// baseline is padded to 8 so that the "cold" and "warm" labels line up in the right-aligned
// column.
std::vector<std::string> row(std::string name, std::string_view label, const TimingComparison& timing,
                             const std::vector<RegressionIssue>& issues, bool with_status) {
    std::vector<std::string> cells = {std::move(name),
                                      fmt::format("{}: {:>8}", label, side_text(baseline_of(timing))),
                                      side_text(candidate_of(timing)), change_text(timing)};
    if (with_status) {
        cells.push_back(issues.empty() ? "✅" : "❌");
        cells.push_back(joined(issues));
    }
    return cells;
}

} // namespace

// Adds up single code points; a byte that cannot be decoded counts as 1, the same value wrap uses
// when it cuts a word.
std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        width += cp ? code_point_width(*cp) : 1;
    }
    return width;
}

std::optional<std::uint64_t> median_ms(std::span<const std::uint64_t> runs) {
    if (runs.empty())
        return std::nullopt;
    // Sorts a copy, since the span gives only read access to the caller's runs.
    std::vector<std::uint64_t> sorted(runs.begin(), runs.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    if (sorted.size() % 2 == 1)
        return sorted[mid];
    // Halving each before adding cannot overflow; the dropped halves add back.
    const std::uint64_t a = sorted[mid - 1], b = sorted[mid];
    // For 3 and 5: 1 + 2 + (1 + 1) / 2 = 4. For 3 and 4: 1 + 2 + (1 + 0) / 2 = 3, so a half
    // millisecond is dropped.
    return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

TimingComparison compare_timings(std::span<const std::uint64_t> baseline,
                                 std::span<const std::uint64_t> candidate) {
    auto base = median_ms(baseline);
    auto cand = median_ms(candidate);
    if (base && cand) {
        // Timings come from the service: a difference beyond the signed range is clamped, not wrapped.
        constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
        // The larger value is always the one subtracted from, as the operands are unsigned; the
        // sign is put on afterwards.
        const std::int64_t change = *cand >= *base
                                        ? static_cast<std::int64_t>(std::min(*cand - *base, kMax))
                                        : -static_cast<std::int64_t>(std::min(*base - *cand, kMax));
        // A baseline of 0 ms is divided as if it were 1, which keeps the percentage finite: 0 to 5
        // ms counts as 500%.
        const double divisor = *base == 0 ? 1.0 : static_cast<double>(*base);
        return BothTimings{*base, *cand, change, static_cast<double>(change) / divisor * 100.0};
    }
    if (base)
        return BaselineOnly{*base};
    if (cand)
        return CandidateOnly{*cand};
    return Neither{};
}

std::string to_string(const RegressionIssue& issue) {
    return std::visit(
        overloaded{[](const ExceededMaxDuration& i) {
                       return fmt::format("{}ms exceeded max duration of {}ms", i.value_ms, i.limit_ms);
                   },
                   [](const RegressedPercent& i) {
                       return fmt::format("Regressed {:.1f}% (limit: {}%)", i.value_percent, i.limit_percent);
                   },
                   [](const RegressedMs& i) {
                       return fmt::format("Regressed +{}ms (limit: +{}ms)", i.value_ms, i.limit_ms);
                   },
                   [](const CandidateTimedOut&) { return std::string("Candidate timed out"); },
                   [](const BothTimedOut&) { return std::string("Both timed out"); }},
        issue);
}

// Lists the issues of one comparison. Timeouts are recorded even when no threshold is active; the
// limits apply only when both medians exist. A value equal to a maximum passes, since the
// comparisons are strict.
std::vector<RegressionIssue> check_timing(const TimingComparison& timing, const ThresholdOptions& t) {
    std::vector<RegressionIssue> issues;
    if (std::holds_alternative<BaselineOnly>(timing))
        issues.emplace_back(CandidateTimedOut{});
    else if (std::holds_alternative<Neither>(timing))
        issues.emplace_back(BothTimedOut{});
    const auto* both = std::get_if<BothTimings>(&timing);
    if (!t.active() || both == nullptr)
        return issues;
    // A query that got faster may still be too slow.
    if (t.max_duration_ms && both->candidate_ms > *t.max_duration_ms)
        issues.emplace_back(ExceededMaxDuration{both->candidate_ms, *t.max_duration_ms});
    // From here on only slowdowns matter, so an equal or faster candidate leaves with at most the
    // duration issue.
    if (both->change_ms <= 0)
        return issues;
    // Small slowdowns skip both regression limits, whatever their percentage. With a floor of 10
    // ms, a rise from 2 to 8 ms is ignored although it is 300%; a rise of exactly 10 ms is still
    // checked.
    if (t.ignore_changes_under_ms && both->change_ms < static_cast<std::int64_t>(*t.ignore_changes_under_ms))
        return issues;
    if (t.max_regression_ms && both->change_ms > static_cast<std::int64_t>(*t.max_regression_ms))
        issues.emplace_back(RegressedMs{both->change_ms, *t.max_regression_ms});
    if (t.fail_on_regression_percent &&
        both->change_percent > static_cast<double>(*t.fail_on_regression_percent))
        issues.emplace_back(RegressedPercent{both->change_percent, *t.fail_on_regression_percent});
    return issues;
}

// Names are matched to comparisons by position, so both must be in the same order. Where the names
// run out, the summary of the query stands in.
std::vector<QueryAnalysis> analyze(std::span<const api::PreviewQueryComparison> comparisons,
                                   std::span<const std::string> names, const ThresholdOptions& thresholds) {
    std::vector<QueryAnalysis> out;
    out.reserve(comparisons.size());
    for (std::size_t i = 0; i < comparisons.size(); ++i) {
        const api::PreviewQueryComparison& c = comparisons[i];
        const api::TimingStats& base = c.current_result.timing;
        const api::TimingStats& cand = c.candidate_result.timing;
        QueryAnalysis a{i < names.size() ? names[i] : c.query_summary,
                        compare_timings(base.cold.successful_runs_ms, cand.cold.successful_runs_ms),
                        compare_timings(base.warm.successful_runs_ms, cand.warm.successful_runs_ms),
                        {},
                        {}};
        // Cold and warm runs are judged separately against the same thresholds, so one query can
        // fail on either or both.
        a.cold_issues = check_timing(a.cold, thresholds);
        a.warm_issues = check_timing(a.warm, thresholds);
        out.push_back(std::move(a));
    }
    return out;
}

std::string render_table(std::span<const QueryAnalysis> analyses, bool thresholds_active,
                         std::optional<std::size_t> width) {
    std::vector<Column> columns = {{"Query", Align::Left},
                                   {"Baseline p50", Align::Right},
                                   {"Candidate p50", Align::Right},
                                   {"Change", Align::Right}};
    // The same flag goes to row() below, so headers and cells grow together.
    if (thresholds_active) {
        columns.push_back({"Status", Align::Center});
        columns.push_back({"Reason", Align::Left});
    }
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < analyses.size(); ++i) {
        const QueryAnalysis& a = analyses[i];
        // A row of empty cells separates one query from the next; it needs a full set of cells
        // because render reads each column.
        if (i > 0)
            rows.emplace_back(columns.size());
        rows.push_back(row(a.name, "cold", a.cold, a.cold_issues, thresholds_active));
        // The name stands only on the cold row, so the two rows read as one group.
        rows.push_back(row("", "warm", a.warm, a.warm_issues, thresholds_active));
    }
    return render(columns, rows, width);
}

std::string render_report(std::span<const QueryAnalysis> analyses, const ThresholdOptions& thresholds,
                          std::optional<std::size_t> width) {
    const bool active = thresholds.active();
    std::string out = "\nPolicy Performance Preview\n";
    out += render_table(analyses, active, width);
    out += '\n';
    // Without active thresholds no verdict is given, only the number of queries, and the table has
    // no status columns either.
    if (!active) {
        out += fmt::format("\nSummary: {} queries analyzed\n", analyses.size());
    } else {
        // Counts queries, not table rows: one that fails both cold and warm adds a single entry
        // wherever regressed() holds.
        const auto regressed = static_cast<std::size_t>(std::count_if(
            analyses.begin(), analyses.end(), [](const QueryAnalysis& a) { return a.regressed(); }));
        out += fmt::format("\nSummary: {} passed, {} regressed\n", analyses.size() - regressed, regressed);
        out += regressed > 0 ? "\n❌ Policy preview failed regression checks"
                             : "\n✅ Policy preview passed all regression checks";
    }
    out += '\n';
    return out;
}

std::optional<std::size_t> stdout_terminal_width() {
    // When output goes to a pipe or a file there is no width to fit, and a table rendered with
    // nullopt keeps its natural widths.
    if (::isatty(STDOUT_FILENO) == 0)
        return std::nullopt;
    winsize size{};
    // A terminal may report 0 columns when its size is not known; taken literally, that would
    // squeeze every column to the minimum.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return std::nullopt;
    return size.ws_col;
}

} // namespace cli::policy_preview
