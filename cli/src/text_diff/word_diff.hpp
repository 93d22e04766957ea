#pragma once

// Changed words inside a replaced run of lines: a patience diff over the words of the two sides, a
// word being a maximal run of white space (as Unicode defines it) or of other characters within one
// line.

#include "text_diff/myers.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace cli::text_diff {

// The words of one line, in order; together they make up the line.
std::vector<std::string_view> split_words(std::string_view line);

bool is_unicode_space(char32_t c);

// The kept pairs of a patience diff of `a` against `b`: elements found once on each side anchor the
// alignment (their longest increasing run), the gaps between anchors are compared again, and a gap
// without unique elements falls back to the shortest edit script. Past the deadline the gaps not yet
// compared keep nothing.
std::vector<Match> patience_matches(std::span<const Symbol> a, std::span<const Symbol> b, Deadline deadline);

// Words of a replacement: per side, each line's words and whether each one changed.
struct WordLine {
    std::vector<std::string_view> words;
    std::vector<bool> changed;
};

struct WordDiff {
    std::vector<WordLine> old_lines;
    std::vector<WordLine> new_lines;
    std::size_t matched = 0; // words kept, counted once
    std::size_t old_words = 0;
    std::size_t new_words = 0;

    // Twice the kept words over the words of both sides: 1 for equal sides, 0 for nothing in common.
    double similarity() const;
};

WordDiff diff_words(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
                    Deadline deadline);

} // namespace cli::text_diff
