#pragma once

// The two printed forms of a line diff: unified hunks, and the "pretty" form with line-number cells
// and changed words emphasized inside replaced runs.

#include "text_diff/line_diff.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace cli::text_diff {

inline constexpr std::size_t kContextLines = 3;
inline constexpr std::chrono::milliseconds kWordDiffTimeLimit{500};

// "@@ -{} +{} @@" hunks, each line its sign and text, and "\ No newline at end of file" after a last
// line without one. No header lines.
std::string unified(const LineDiff& diff);

// Digits of the largest zero-based line index of either text, at least 2.
std::size_t number_width(const LineDiff& diff);

// Hunks separated by a line of 80 "-"; each line "{old cell}{new cell}|{sign}{text}" with cells
// one column wider than `number_width`. `colored` writes the escape sequences of the styles.
std::string pretty(const LineDiff& diff, bool colored,
                   std::chrono::milliseconds word_time_limit = kWordDiffTimeLimit);

} // namespace cli::text_diff
