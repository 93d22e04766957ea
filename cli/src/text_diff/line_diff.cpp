/*
 * Turns two texts into runs of equal, deleted and inserted lines, and cuts these into hunks. The
 * constructor numbers the distinct lines, runs the Myers search over the numbers that occur on
 * both sides, and maps the pairs back to full line positions before it builds the ops. hunks trims
 * and splits a copy of those ops, so it can be called again with another context.
 */
#include "text_diff/line_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

namespace cli::text_diff {

// "a\nb" gives "a\n" and "b". A final newline adds no empty line after it, and an empty text has
// no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return lines;
}

// Walks the matches and fills the space before each. Matches (0,0) and (2,1) with sizes 3 and 3
// give Equal at 0,0, Delete at 1,1, Equal at 2,1 and Insert at 3,2, each of length 1.
std::vector<Op> ops_from_matches(const std::vector<Match>& matches, std::size_t old_size,
                                 std::size_t new_size) {
    std::vector<Op> ops;
    std::size_t i = 0;
    std::size_t j = 0;
    auto gap = [&](std::size_t to_i, std::size_t to_j) {
        if (to_i > i)
            ops.push_back({Tag::Delete, i, j, to_i - i});
        if (to_j > j)
            ops.push_back({Tag::Insert, to_i, j, to_j - j});
        i = to_i;
        j = to_j;
    };
    for (const auto& [mi, mj] : matches) {
        gap(mi, mj);
        // An Equal op at the back means that gap added nothing, so this pair directly follows the
        // previous one and extends its run.
        if (!ops.empty() && ops.back().tag == Tag::Equal)
            ++ops.back().len;
        else
            ops.push_back({Tag::Equal, mi, mj, 1});
        i = mi + 1;
        j = mj + 1;
    }
    // Covers the lines after the last match, or both whole texts when there is no match.
    gap(old_size, new_size);
    return ops;
}

namespace {

// Numbers the distinct lines of both texts in one open-addressed table (no node per line), and
// counts each number's lines on either side.
class LineNumbers {
public:
    // The size is a power of two, so that a mask can replace the modulo, and at least twice the
    // number of lines, so that a probe always reaches an empty slot. Ten lines give 32 slots.
    explicit LineNumbers(std::size_t lines) {
        std::size_t size = 16;
        while (size < 2 * lines)
            size *= 2;
        slots_.assign(size, kEmpty);
        texts_.reserve(lines);
    }

    // Linear probing: a slot taken by a different text sends the search to the next one, so lines
    // with colliding hashes still get separate numbers. Numbers are handed out from 0 in order of
    // first appearance and index texts_ and both counts.
    Symbol number(std::string_view line, bool old_side) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(line)&mask;; at = (at + 1) & mask) {
            Symbol& slot = slots_[at];
            if (slot == kEmpty) {
                slot = static_cast<Symbol>(texts_.size());
                texts_.push_back(line);
                old_counts_.push_back(0);
                new_counts_.push_back(0);
            } else if (texts_[slot] != line) {
                continue;
            }
            ++(old_side ? old_counts_ : new_counts_)[slot];
            return slot;
        }
    }

    bool on_old_side(Symbol s) const { return old_counts_[s] > 0; }
    bool on_new_side(Symbol s) const { return new_counts_[s] > 0; }

private:
    static constexpr Symbol kEmpty = static_cast<Symbol>(-1);
    std::vector<Symbol> slots_;
    std::vector<std::string_view> texts_;
    std::vector<std::uint32_t> old_counts_;
    std::vector<std::uint32_t> new_counts_;
};

} // namespace

LineDiff::LineDiff(std::string_view old_text, std::string_view new_text)
    : old_lines_(split_lines(old_text)), new_lines_(split_lines(new_text)) {
    std::vector<Symbol> a;
    std::vector<Symbol> b;
    // Entry p holds the full line position of the p-th symbol kept for the search.
    std::vector<std::size_t> a_index;
    std::vector<std::size_t> b_index;
    {
        // The block ends before the search, which frees the table and the full symbol lists first.
        LineNumbers numbers(old_lines_.size() + new_lines_.size());
        std::vector<Symbol> old_symbols;
        std::vector<Symbol> new_symbols;
        old_symbols.reserve(old_lines_.size());
        new_symbols.reserve(new_lines_.size());
        for (std::string_view line : old_lines_)
            old_symbols.push_back(numbers.number(line, true));
        for (std::string_view line : new_lines_)
            new_symbols.push_back(numbers.number(line, false));

        // A line found on one side only can never be kept, so it is left out of the search: the
        // longest common subsequence stays the same, and the search runs over the lines that might
        // match.
        for (std::size_t i = 0; i < old_symbols.size(); ++i)
            if (numbers.on_new_side(old_symbols[i])) {
                a.push_back(old_symbols[i]);
                a_index.push_back(i);
            }
        for (std::size_t j = 0; j < new_symbols.size(); ++j)
            if (numbers.on_old_side(new_symbols[j])) {
                b.push_back(new_symbols[j]);
                b_index.push_back(j);
            }
    }

    std::vector<Match> matches = myers_matches(a, b);
    // Both index lists increase, so the pairs stay in the order that ops_from_matches needs.
    for (auto& [i, j] : matches) {
        i = a_index[i];
        j = b_index[j];
    }
    ops_ = ops_from_matches(matches, old_lines_.size(), new_lines_.size());
}

std::vector<Hunk> LineDiff::hunks(std::size_t context) const {
    std::vector<Hunk> hunks;
    // Also true for an empty list, which makes front and back below valid.
    if (std::none_of(ops_.begin(), ops_.end(), [](const Op& op) { return op.tag != Tag::Equal; }))
        return hunks;

    std::vector<Op> ops = ops_;
    // Only the end of a leading run is context: 10 equal lines with a context of 3 become 3 lines
    // starting at index 7.
    if (ops.front().tag == Tag::Equal) {
        Op& first = ops.front();
        const std::size_t keep = std::min(first.len, context);
        first.old_index += first.len - keep;
        first.new_index += first.len - keep;
        first.len = keep;
    }
    if (ops.back().tag == Tag::Equal)
        ops.back().len = std::min(ops.back().len, context);

    Hunk current;
    for (const Op& op : ops) {
        // With a context of 3, a run of 8 ends this hunk with its first 3 lines and opens the next
        // with its last 3, leaving out 2; a run of 6 stays whole. The outer runs were already cut
        // to the context, so they never split.
        if (op.tag == Tag::Equal && op.len > 2 * context) {
            if (context > 0)
                current.push_back({Tag::Equal, op.old_index, op.new_index, context});
            hunks.push_back(std::move(current));
            current.clear();
            const std::size_t skip = op.len - context;
            if (context > 0)
                current.push_back({Tag::Equal, op.old_index + skip, op.new_index + skip, context});
        } else if (op.len > 0) {
            // With a context of 0 the trimmed outer runs have length 0; they are dropped so that a
            // hunk starts at a real line.
            current.push_back(op);
        }
    }
    if (std::any_of(current.begin(), current.end(), [](const Op& op) { return op.tag != Tag::Equal; }))
        hunks.push_back(std::move(current));
    // A hunk of context alone can only come from the splitting above at the very start.
    std::erase_if(hunks, [](const Hunk& h) {
        return std::none_of(h.begin(), h.end(), [](const Op& op) { return op.tag != Tag::Equal; });
    });
    return hunks;
}

} // namespace cli::text_diff
