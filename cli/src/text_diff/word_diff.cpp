/*
 * Finds which words changed between two runs of lines. Each line is cut into alternating
 * white-space and other runs, equal words on both sides get the same number, and each side becomes
 * one flat number sequence across its lines. A recursive patience comparison aligns the two
 * sequences, and the matched flat positions are then turned back into per-line flags. The
 * resulting words are views into the input lines, so that text must outlive the result.
 */
#include "text_diff/word_diff.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace cli::text_diff {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// The code point at the start of `s` and its length in bytes; a byte that starts no valid sequence
// counts as one character that is not white space.
std::pair<char32_t, std::size_t> decode(std::string_view s) {
    // The text must not be empty; `split_words` calls this only while bytes remain.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t len = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    if (s.size() < len)
        return {0xFFFD, 1};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Only the lead byte is consumed on failure, so the next byte is judged by itself: in E3
        // 20 the space still ends the word.
        if ((b & 0xC0) != 0x80)
            return {0xFFFD, 1};
        // Each continuation byte adds six bits: E3 80 80 gives 0x3, then 0xC0, then 0x3000, a
        // white-space character.
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

class Patience {
public:
    Patience(std::span<const Symbol> a, std::span<const Symbol> b, Deadline deadline, std::vector<Match>& out)
        : a_(a), b_(b), deadline_(deadline), out_(out) {}

    // Ranges are half open and index the whole sequences, so recursive calls emit positions that
    // need no adjusting.
    void compare(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) {
        while (a_lo < a_hi && b_lo < b_hi && a_[a_lo] == b_[b_lo])
            out_.emplace_back(a_lo++, b_lo++);
        std::size_t suffix = 0;
        // The suffix is measured after the prefix has moved the lower bounds, so no element is
        // matched twice: for "x x" against "x" the prefix takes the only pair and the suffix stays
        // 0.
        while (a_lo < a_hi - suffix && b_lo < b_hi - suffix && a_[a_hi - 1 - suffix] == b_[b_hi - 1 - suffix])
            ++suffix;
        const std::size_t a_end = a_hi - suffix;
        const std::size_t b_end = b_hi - suffix;
        // The deadline guards only the costly middle; equal ends are still matched after it has
        // passed.
        if (a_lo < a_end && b_lo < b_end && !expired())
            compare_middle(a_lo, a_end, b_lo, b_end);
        for (std::size_t s = 0; s < suffix; ++s)
            out_.emplace_back(a_end + s, b_end + s);
    }

private:
    bool expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

    void compare_middle(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) {
        struct Seen {
            std::size_t a_count = 0, b_count = 0, a_at = 0, b_at = 0;
        };
        // Counts cover this range alone, so an element repeated in the whole sequence can still
        // become an anchor inside a smaller gap.
        std::unordered_map<Symbol, Seen> seen;
        for (std::size_t i = a_lo; i < a_hi; ++i) {
            Seen& s = seen[a_[i]];
            ++s.a_count;
            s.a_at = i;
        }
        for (std::size_t j = b_lo; j < b_hi; ++j) {
            Seen& s = seen[b_[j]];
            ++s.b_count;
            s.b_at = j;
        }
        std::vector<Match> unique;
        for (std::size_t i = a_lo; i < a_hi; ++i) {
            const Seen& s = seen[a_[i]];
            if (s.a_count == 1 && s.b_count == 1)
                unique.emplace_back(i, s.b_at);
        }
        // Past this point at least one anchor exists, so `tops.back()` is valid and each recursive
        // call gets a smaller range, which ends the recursion.
        if (unique.empty()) {
            myers_matches(a_, a_lo, a_hi, b_, b_lo, b_hi, deadline_, out_);
            return;
        }

        // The longest run of unique pairs increasing on the second side (patience sorting).
        std::vector<std::size_t> tops; // per pile, the index in `unique` of its top
        std::vector<std::ptrdiff_t> previous(unique.size(), -1);
        for (std::size_t u = 0; u < unique.size(); ++u) {
            // Pairs arrive in order of their first side, so only the second needs sorting. For
            // second positions 2, 0, 1, the 0 replaces the 2 on the first pile, the 1 opens a
            // second pile linked to the 0, and the run is 0, 1.
            auto pile =
                std::lower_bound(tops.begin(), tops.end(), unique[u].second,
                                 [&](std::size_t top, std::size_t j) { return unique[top].second < j; });
            if (pile != tops.begin())
                previous[u] = static_cast<std::ptrdiff_t>(*(pile - 1));
            if (pile == tops.end())
                tops.push_back(u);
            else
                *pile = u;
        }
        std::vector<Match> anchors;
        // The chain is followed backwards from the last pile until -1, hence the signed index and
        // the reversal below.
        for (auto u = static_cast<std::ptrdiff_t>(tops.back()); u >= 0;
             u = previous[static_cast<std::size_t>(u)])
            anchors.push_back(unique[static_cast<std::size_t>(u)]);
        std::reverse(anchors.begin(), anchors.end());

        std::size_t i = a_lo;
        std::size_t j = b_lo;
        for (const auto& [ai, bj] : anchors) {
            compare(i, ai, j, bj);
            out_.emplace_back(ai, bj);
            i = ai + 1;
            j = bj + 1;
        }
        compare(i, a_hi, j, b_hi);
    }

    std::span<const Symbol> a_;
    std::span<const Symbol> b_;
    Deadline deadline_;
    std::vector<Match>& out_;
};

} // namespace

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    int kind = -1; // 1 white space, 0 other
    std::size_t at = 0;
    while (at < line.size()) {
        const auto [c, len] = decode(line.substr(at));
        const int k = is_unicode_space(c) ? 1 : 0;
        // The initial -1 keeps the first character from closing an empty word.
        if (kind != -1 && k != kind) {
            words.push_back(line.substr(start, at - start));
            start = at;
        }
        kind = k;
        at += len;
    }
    // Emits the run still open at the end; an empty line yields no words.
    if (at > start)
        words.push_back(line.substr(start));
    return words;
}

std::vector<Match> patience_matches(std::span<const Symbol> a, std::span<const Symbol> b, Deadline deadline) {
    std::vector<Match> out;
    Patience(a, b, deadline, out).compare(0, a.size(), 0, b.size());
    return out;
}

double WordDiff::similarity() const {
    // Two empty sides count as equal, which also avoids dividing by zero. With 3 words matched out
    // of 4 and 5, the result is 6/9, about 0.67.
    const std::size_t total = old_words + new_words;
    return total == 0 ? 1.0 : 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

WordDiff diff_words(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
                    Deadline deadline) {
    WordDiff diff;
    // Shared by both sides, since the comparison sees only the numbers.
    std::unordered_map<std::string_view, Symbol> symbols;
    auto side = [&](std::span<const std::string_view> lines, std::vector<WordLine>& out,
                    std::vector<Symbol>& seq) {
        for (std::string_view line : lines) {
            WordLine wl{split_words(line), {}};
            // Every word starts as changed and only a match clears it, so words left uncompared at
            // the deadline show as changed.
            wl.changed.assign(wl.words.size(), true);
            // A new word takes the current map size and a known one keeps its number: "foo bar
            // foo" becomes 0, 1, 2, 1, 0, with the space as 1.
            for (std::string_view w : wl.words)
                seq.push_back(symbols.try_emplace(w, static_cast<Symbol>(symbols.size())).first->second);
            out.push_back(std::move(wl));
        }
    };
    std::vector<Symbol> a;
    std::vector<Symbol> b;
    side(old_lines, diff.old_lines, a);
    side(new_lines, diff.new_lines, b);
    diff.old_words = a.size();
    diff.new_words = b.size();

    const std::vector<Match> matches = patience_matches(a, b, deadline);
    diff.matched = matches.size();
    // Word positions back to (line, word) on each side.
    auto mark = [](std::vector<WordLine>& lines, std::vector<std::size_t> kept) {
        // The walk below moves through the kept positions once, so they must ascend.
        std::sort(kept.begin(), kept.end());
        // Runs on across lines without resetting: after a line of 3 words, position 4 is the
        // second word of the next line.
        std::size_t flat = 0;
        auto it = kept.begin();
        for (WordLine& line : lines)
            for (std::size_t w = 0; w < line.words.size(); ++w, ++flat)
                if (it != kept.end() && *it == flat) {
                    line.changed[w] = false;
                    ++it;
                }
    };
    std::vector<std::size_t> kept_a;
    std::vector<std::size_t> kept_b;
    for (const auto& [i, j] : matches) {
        kept_a.push_back(i);
        kept_b.push_back(j);
    }
    mark(diff.old_lines, std::move(kept_a));
    mark(diff.new_lines, std::move(kept_b));
    return diff;
}

} // namespace cli::text_diff
