#pragma once

// Small text helpers shared by the checks that suggest names: edit distance over characters and
// Unicode lower-casing.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn_core::text {

// Levenshtein distance counted in Unicode scalar values (invalid UTF-8 bytes count as one character
// each): the least number of single-character insertions, deletions and substitutions.
std::size_t levenshtein(std::string_view a, std::string_view b);

// Two names are "close" when their edit distance is at most 2; every "did you mean" uses this.
inline constexpr std::size_t close_distance = 2;
inline bool is_close(std::string_view a, std::string_view b) {
    return levenshtein(a, b) <= close_distance;
}

// Lower-case form of every character (Unicode simple case mapping, UTF-8 in and out).
std::string to_lower(std::string_view s);

// Only the ASCII letters A-Z become a-z; every other byte is kept.
std::string ascii_lower(std::string_view s);

} // namespace zarn_core::text
