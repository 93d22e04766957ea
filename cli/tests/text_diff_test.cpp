#include "text_diff/line_diff.hpp"
#include "text_diff/myers.hpp"
#include "text_diff/render.hpp"
#include "text_diff/word_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace cli::text_diff {
namespace {

std::string numbers(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n)
        out += std::to_string(n) + "\n";
    return out;
}

std::string with_lines(std::string text, const std::vector<std::pair<std::string, std::string>>& swaps) {
    for (const auto& [from, to] : swaps) {
        const std::string needle = "\n" + from + "\n";
        const auto at = ("\n" + text).find(needle);
        if (at != std::string::npos)
            text.replace(at, from.size() + 1, to + "\n");
    }
    return text;
}

struct UnifiedCase {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::string expected;
};

TEST(UnifiedDiff, PrintsHunksLikeTheStandardTool) {
    const std::string twenty = numbers(1, 20);
    const std::vector<UnifiedCase> cases = {
        {"no change", "a\nb\n", "a\nb\n", ""},
        {"last line without newline", "a\nb", "a\nc",
         "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
        {"from empty", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"to empty", "a\n", "", "@@ -1 +0,0 @@\n-a\n"},
        {"newline added", "a", "a\n", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
        {"changes 6 lines apart share a hunk", twenty, with_lines(twenty, {{"5", "five"}, {"12", "twelve"}}),
         "@@ -2,14 +2,14 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n 9\n 10\n 11\n-12\n+twelve\n 13\n 14\n 15\n"},
        {"changes 7 lines apart do not", twenty, with_lines(twenty, {{"5", "five"}, {"13", "x"}}),
         "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"
         "@@ -10,7 +10,7 @@\n 10\n 11\n 12\n-13\n+x\n 14\n 15\n 16\n"},
        {"insertion in the middle", "a\nb\nc\nd\n", "a\nb\nX\nc\nd\n",
         "@@ -1,4 +1,5 @@\n a\n b\n+X\n c\n d\n"},
        {"deletion at the start", "a\nb\nc\nd\ne\n", "c\nd\ne\n", "@@ -1,5 +1,3 @@\n-a\n-b\n c\n d\n e\n"},
        {"deletions before insertions in a gap", "x\na\nb\ny\n", "x\nc\ny\n",
         "@@ -1,4 +1,3 @@\n x\n-a\n-b\n+c\n y\n"},
        {"one-line ranges", "a\n", "b\n", "@@ -1 +1 @@\n-a\n+b\n"},
        {"empty range names the line before", numbers(1, 10), with_lines(numbers(1, 10), {{"9", "9\nnew"}}),
         "@@ -7,4 +7,5 @@\n 7\n 8\n 9\n+new\n 10\n"},
    };
    for (const UnifiedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unified(LineDiff(c.old_text, c.new_text)), c.expected);
    }
}

TEST(LineDiff, SplitsAfterEachNewline) {
    EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string_view>{"a\n", "\n", "b"}));
    EXPECT_EQ(split_lines(""), std::vector<std::string_view>{});
    EXPECT_EQ(split_lines("a\n"), std::vector<std::string_view>{"a\n"});
}

// The length of a longest common subsequence, by the quadratic table.
std::size_t lcs_length(const std::vector<Symbol>& a, const std::vector<Symbol>& b) {
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    return t[a.size()][b.size()];
}

void expect_valid(const std::vector<Match>& m, const std::vector<Symbol>& a, const std::vector<Symbol>& b) {
    for (std::size_t k = 0; k < m.size(); ++k) {
        ASSERT_LT(m[k].first, a.size());
        ASSERT_LT(m[k].second, b.size());
        ASSERT_EQ(a[m[k].first], b[m[k].second]);
        if (k > 0) {
            ASSERT_LT(m[k - 1].first, m[k].first);
            ASSERT_LT(m[k - 1].second, m[k].second);
        }
    }
}

TEST(Myers, FindsALongestCommonSubsequenceOnRandomSequences) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t n = rng() % 40;
        const std::size_t m = rng() % 40;
        const Symbol alphabet = 1 + rng() % 6;
        std::vector<Symbol> a(n);
        std::vector<Symbol> b(m);
        for (auto& s : a)
            s = rng() % alphabet;
        for (auto& s : b)
            s = rng() % alphabet;
        const auto matches = myers_matches(a, b);
        expect_valid(matches, a, b);
        ASSERT_EQ(matches.size(), lcs_length(a, b)) << "round " << round;
    }
}

TEST(Myers, PastTheDeadlineKeepsAValidShorterScript) {
    std::vector<Symbol> a(1000);
    std::vector<Symbol> b(1000);
    std::mt19937 rng(3);
    for (auto& s : a)
        s = rng() % 4;
    for (auto& s : b)
        s = rng() % 4;
    const auto matches = myers_matches(a, b, std::chrono::steady_clock::now());
    expect_valid(matches, a, b);
    EXPECT_LT(matches.size(), lcs_length(a, b));
}

TEST(LineDiff, LinesFoundOnOneSideOnlyDoNotChangeTheScript) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::string old_text;
        std::string new_text;
        std::vector<Symbol> a;
        std::vector<Symbol> b;
        for (int k = rng() % 30; k > 0; --k) {
            const Symbol s = rng() % 12; // 8..11 appear on the old side only
            a.push_back(s);
            old_text += std::to_string(s) + "\n";
        }
        for (int k = rng() % 30; k > 0; --k) {
            const Symbol s = rng() % 8 + (rng() % 3 == 0 ? 20 : 0);
            b.push_back(s);
            new_text += std::to_string(s) + "\n";
        }
        const LineDiff diff(old_text, new_text);
        std::size_t kept = 0;
        std::size_t old_seen = 0;
        std::size_t new_seen = 0;
        for (const Op& op : diff.ops()) {
            EXPECT_EQ(op.old_index, old_seen);
            EXPECT_EQ(op.new_index, new_seen);
            old_seen += op.old_len();
            new_seen += op.new_len();
            if (op.tag == Tag::Equal)
                kept += op.len;
        }
        EXPECT_EQ(old_seen, a.size());
        EXPECT_EQ(new_seen, b.size());
        ASSERT_EQ(kept, lcs_length(a, b)) << "round " << round;
    }
}

TEST(Myers, LargeFilesWithScatteredChangesFinishWithTheRightCount) {
    // 100,000 lines, every 100th changed: 1,000 replaced lines, the rest kept.
    std::string old_text;
    std::string new_text;
    for (int n = 0; n < 100000; ++n) {
        old_text += "line " + std::to_string(n % 5000) + "\n";
        new_text +=
            n % 100 == 50 ? "changed " + std::to_string(n) + "\n" : "line " + std::to_string(n % 5000) + "\n";
    }
    const LineDiff diff(old_text, new_text);
    std::size_t deleted = 0;
    std::size_t inserted = 0;
    for (const Op& op : diff.ops()) {
        deleted += op.tag == Tag::Delete ? op.len : 0;
        inserted += op.tag == Tag::Insert ? op.len : 0;
    }
    EXPECT_EQ(deleted, 1000u);
    EXPECT_EQ(inserted, 1000u);
}

TEST(Words, SplitIntoRunsOfSpaceAndOfOtherCharacters) {
    EXPECT_EQ(split_words("  allow(actor, \"read\")\n"),
              (std::vector<std::string_view>{"  ", "allow(actor,", " ", "\"read\")", "\n"}));
    // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are white space; é is not.
    EXPECT_EQ(split_words("a\u3000\u00a0é b"),
              (std::vector<std::string_view>{"a", "\u3000\u00a0", "é", " ", "b"}));
    EXPECT_EQ(split_words("x\xff y"), (std::vector<std::string_view>{"x\xff", " ", "y"}));
}

TEST(Words, PatienceAnchorsOnUniqueWords) {
    // "b" occurs twice; "c" and "a" once on each side anchor the alignment.
    const std::vector<Symbol> a = {1, 2, 3, 2};
    const std::vector<Symbol> b = {3, 2, 1, 2};
    const auto m = patience_matches(a, b, std::nullopt);
    expect_valid(m, a, b);
    EXPECT_EQ(m.size(), 2u);
}

TEST(PrettyDiff, PrintsCellsSignsAndSeparators) {
    const std::string old_text = numbers(1, 20);
    const std::string new_text = numbers(1, 4) + "five\n" + numbers(6, 12) + numbers(16, 20);
    const std::string expected = "2  2  | 2\n"
                                 "3  3  | 3\n"
                                 "4  4  | 4\n"
                                 "5     |-5\n"
                                 "   5  |+five\n"
                                 "6  6  | 6\n"
                                 "7  7  | 7\n"
                                 "8  8  | 8\n" +
                                 std::string(80, '-') +
                                 "\n"
                                 "10 10 | 10\n"
                                 "11 11 | 11\n"
                                 "12 12 | 12\n"
                                 "13    |-13\n"
                                 "14    |-14\n"
                                 "15    |-15\n"
                                 "16 13 | 16\n"
                                 "17 14 | 17\n"
                                 "18 15 | 18\n";
    EXPECT_EQ(pretty(LineDiff(old_text, new_text), false), expected);
}

TEST(PrettyDiff, WidthComesFromTheLargestZeroBasedIndex) {
    // 100 lines: the largest index is 99, so the cells are 3 wide and "100" fills its cell.
    const std::string old_text = numbers(1, 100);
    const std::string new_text = numbers(1, 99) + "x";
    EXPECT_EQ(pretty(LineDiff(old_text, new_text), false),
              "97 97 | 97\n98 98 | 98\n99 99 | 99\n100   |-100\n   100|+x\n");
    // 101 lines: the index 100 has three digits, so the cells are 4 wide.
    EXPECT_EQ(pretty(LineDiff(numbers(1, 101), numbers(1, 100)), false),
              "98  98  | 98\n99  99  | 99\n100 100 | 100\n101     |-101\n");
}

TEST(PrettyDiff, NoPolicyBeforeMakesEveryLineAnInsertion) {
    EXPECT_EQ(pretty(LineDiff("", "a\nb"), false), "   1  |+a\n   2  |+b\n");
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

TEST(PrettyDiff, EmphasizesChangedWordsOfAReplacement) {
    const std::string out = pretty(LineDiff("allow(actor, \"read\");\n", "allow(actor, \"write\");\n"), true);
    const std::string expected = std::string(kDim) + "1  " + kReset + kDim + "   " + kReset + "|" +
                                 "\x1b[31m\x1b[1m-" + kReset + "\x1b[31mallow(actor, " + kReset +
                                 "\x1b[31m\x1b[40m\x1b[4m\"read\");" + kReset + "\x1b[31m\n" + kReset + //
                                 kDim + "   " + kReset + kDim + "1  " + kReset + "|" + "\x1b[32m\x1b[1m+" +
                                 kReset + "\x1b[32mallow(actor, " + kReset +
                                 "\x1b[32m\x1b[40m\x1b[4m\"write\");" + kReset + "\x1b[32m\n" + kReset;
    EXPECT_EQ(out, expected);
}

TEST(PrettyDiff, DissimilarReplacementsArePrintedAsWholeLines) {
    struct Case {
        const char* name;
        std::string old_text;
        std::string new_text;
    };
    const std::vector<Case> cases = {
        // One line against four: 2·1/5 is below one half.
        {"uneven runs", "a b c\n", "a b c\nd\ne\nf\n"},
        // Nothing but the line end in common: 2·1/6 is below one half.
        {"few common words", "x\n", "y z\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = pretty(LineDiff(c.old_text, c.new_text), true);
        EXPECT_EQ(out.find("\x1b[4m"), std::string::npos) << out;
    }
    // Two words in three kept: emphasized.
    EXPECT_NE(pretty(LineDiff("a b c\n", "a b d\n"), true).find("\x1b[4m"), std::string::npos);
}

TEST(PrettyDiff, ALastLineWithoutNewlineGetsOne) {
    EXPECT_EQ(pretty(LineDiff("a\nb", "a\nc"), false), "1  1  | a\n2     |-b\n   2  |+c\n");
}

} // namespace
} // namespace cli::text_diff
