#pragma once

// A line diff between two texts: the lines split after each newline (which stays part of the line;
// the last line may lack one), aligned by a shortest edit script, and cut into hunks with context.

#include "text_diff/myers.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace cli::text_diff {

enum class Tag { Equal, Delete, Insert };

// A run of lines of one kind. `old_index` and `new_index` are zero-based positions in the two texts;
// a deletion's `new_index` (an insertion's `old_index`) is where the run stands on the other side.
struct Op {
    Tag tag;
    std::size_t old_index;
    std::size_t new_index;
    std::size_t len;

    std::size_t old_len() const { return tag == Tag::Insert ? 0 : len; }
    std::size_t new_len() const { return tag == Tag::Delete ? 0 : len; }
    friend bool operator==(const Op&, const Op&) = default;
};

// Changed runs with up to `context` unchanged lines around them; runs separated by at most twice
// that many unchanged lines share a hunk.
using Hunk = std::vector<Op>;

std::vector<std::string_view> split_lines(std::string_view text);

class LineDiff {
public:
    // Views into the two texts, which must outlive the diff. No time limit.
    LineDiff(std::string_view old_text, std::string_view new_text);

    const std::vector<std::string_view>& old_lines() const { return old_lines_; }
    const std::vector<std::string_view>& new_lines() const { return new_lines_; }
    // Every line of both texts, in order; deletions come before insertions where both fill a gap.
    const std::vector<Op>& ops() const { return ops_; }
    std::vector<Hunk> hunks(std::size_t context) const;

private:
    std::vector<std::string_view> old_lines_;
    std::vector<std::string_view> new_lines_;
    std::vector<Op> ops_;
};

// The ops of a script whose kept pairs are `matches` (increasing in both indexes).
std::vector<Op> ops_from_matches(const std::vector<Match>& matches, std::size_t old_size,
                                 std::size_t new_size);

} // namespace cli::text_diff
