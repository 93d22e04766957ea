#include "text_diff/line_diff.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace cli::text_diff {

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

std::vector<Op> ops_from_matches(const std::vector<Match>& matches, std::size_t old_size, std::size_t new_size) {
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
        if (!ops.empty() && ops.back().tag == Tag::Equal)
            ++ops.back().len;
        else
            ops.push_back({Tag::Equal, mi, mj, 1});
        i = mi + 1;
        j = mj + 1;
    }
    gap(old_size, new_size);
    return ops;
}

LineDiff::LineDiff(std::string_view old_text, std::string_view new_text)
    : old_lines_(split_lines(old_text)), new_lines_(split_lines(new_text)) {
    // Each distinct line becomes a number, counted on both sides.
    struct Counts {
        Symbol symbol;
        std::size_t old_count = 0;
        std::size_t new_count = 0;
    };
    std::unordered_map<std::string_view, Counts> table;
    table.reserve(old_lines_.size() + new_lines_.size());
    std::vector<Counts*> old_entries;
    std::vector<Counts*> new_entries;
    old_entries.reserve(old_lines_.size());
    new_entries.reserve(new_lines_.size());
    for (std::string_view line : old_lines_) {
        auto [it, added] = table.try_emplace(line, Counts{static_cast<Symbol>(table.size())});
        ++it->second.old_count;
        old_entries.push_back(&it->second);
    }
    for (std::string_view line : new_lines_) {
        auto [it, added] = table.try_emplace(line, Counts{static_cast<Symbol>(table.size())});
        ++it->second.new_count;
        new_entries.push_back(&it->second);
    }

    // A line found on one side only can never be kept, so it is left out of the search: the longest
    // common subsequence stays the same, and the search runs over the lines that might match.
    std::vector<Symbol> a;
    std::vector<Symbol> b;
    std::vector<std::size_t> a_index;
    std::vector<std::size_t> b_index;
    for (std::size_t i = 0; i < old_entries.size(); ++i)
        if (old_entries[i]->new_count > 0) {
            a.push_back(old_entries[i]->symbol);
            a_index.push_back(i);
        }
    for (std::size_t j = 0; j < new_entries.size(); ++j)
        if (new_entries[j]->old_count > 0) {
            b.push_back(new_entries[j]->symbol);
            b_index.push_back(j);
        }
    table = {};

    std::vector<Match> matches = myers_matches(a, b);
    for (auto& [i, j] : matches) {
        i = a_index[i];
        j = b_index[j];
    }
    ops_ = ops_from_matches(matches, old_lines_.size(), new_lines_.size());
}

std::vector<Hunk> LineDiff::hunks(std::size_t context) const {
    std::vector<Hunk> hunks;
    if (std::none_of(ops_.begin(), ops_.end(), [](const Op& op) { return op.tag != Tag::Equal; }))
        return hunks;

    std::vector<Op> ops = ops_;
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
        if (op.tag == Tag::Equal && op.len > 2 * context) {
            if (context > 0)
                current.push_back({Tag::Equal, op.old_index, op.new_index, context});
            hunks.push_back(std::move(current));
            current.clear();
            const std::size_t skip = op.len - context;
            if (context > 0)
                current.push_back({Tag::Equal, op.old_index + skip, op.new_index + skip, context});
        } else if (op.len > 0) {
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
