/*
 * Writes a LineDiff as text in two forms: unified hunks with @@ headers, and a listing with both
 * line numbers, a sign and optional styling. In the listing, a deletion directly followed by an
 * insertion is taken as a replacement. If the two blocks are close enough in length and in words,
 * their changed words are emphasised; otherwise both are written as whole lines.
 */
#include "text_diff/render.hpp"

#include "style.hpp"
#include "text_diff/word_diff.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/core.h>

namespace cli::text_diff {

namespace {

// Takes a zero-based start and gives the one-based form of a hunk header: start 4 gives "5" for
// one line, "5,3" for three and "4,0" for none.
std::string range(std::size_t start, std::size_t count) {
    if (count == 1)
        return fmt::format("{}", start + 1);
    // An empty range names the line before it.
    return fmt::format("{},{}", count == 0 ? start : start + 1, count);
}

// The text normally brings its own newline. Where it lacks one, a newline must come before the
// marker to keep it on a line of its own.
void unified_line(std::string& out, char sign, std::string_view text) {
    out += sign;
    out += text;
    if (text.empty() || text.back() != '\n')
        out += "\n\\ No newline at end of file\n";
}

using style::Color;
using style::Style;

constexpr Style kDeleted{.fg = Color::Red};
constexpr Style kInserted{.fg = Color::Green};
constexpr Style kUnchanged{.dim = true};
constexpr Style kNumber{.dim = true};

Style emphasized(Style s) {
    s.underline = true;
    s.bg = Color::Black;
    return s;
}

Style bold(Style s) {
    s.bold = true;
    return s;
}

// Builds the listing in out_, which run moves out at the end, so an object serves for one run. It
// keeps a reference to the diff, which must outlive it.
class Pretty {
public:
    Pretty(const LineDiff& diff, bool colored, std::chrono::milliseconds limit)
        : diff_(diff), colored_(colored), limit_(limit), width_(number_width(diff) + 1) {}

    std::string run() {
        bool first = true;
        for (const Hunk& hunk : diff_.hunks(kContextLines)) {
            if (!first)
                out_ += std::string(80, '-') + "\n";
            first = false;
            for (std::size_t n = 0; n < hunk.size(); ++n) {
                const Op& op = hunk[n];
                // Relies on ops_from_matches, which puts the deletion before the insertion within
                // a gap. The extra step of n skips the insertion, as replacement has written it
                // too.
                if (op.tag == Tag::Delete && n + 1 < hunk.size() && hunk[n + 1].tag == Tag::Insert) {
                    replacement(op, hunk[n + 1]);
                    ++n;
                } else {
                    whole_lines(op);
                }
            }
        }
        return std::move(out_);
    }

private:
    void paint(std::string_view text, const Style& s) {
        if (text.empty())
            return;
        if (colored_)
            out_ += style::paint_always(text, s);
        else
            out_ += text;
    }

    // A missing number is written as blanks of the same width, which keeps the columns aligned.
    // Index 6 in a width of 3 gives "7" and two blanks.
    void cell(std::optional<std::size_t> index) {
        paint(index ? fmt::format("{:<{}}", *index + 1, width_) : std::string(width_, ' '), kNumber);
    }

    void prefix(Tag tag, std::size_t old_index, std::size_t new_index) {
        cell(tag == Tag::Insert ? std::nullopt : std::optional(old_index));
        cell(tag == Tag::Delete ? std::nullopt : std::optional(new_index));
        out_ += '|';
        const char* sign = tag == Tag::Delete ? "-" : tag == Tag::Insert ? "+" : " ";
        paint(sign, bold(line_style(tag)));
    }

    static Style line_style(Tag tag) {
        return tag == Tag::Delete ? kDeleted : tag == Tag::Insert ? kInserted : kUnchanged;
    }

    // Looks at the unpainted piece and not at out_, because in coloured output out_ ends with the
    // reset sequence even when the text had its newline.
    void end_line(std::string_view last_piece) {
        if (last_piece.empty() || last_piece.back() != '\n')
            out_ += '\n';
    }

    // Equal lines are the same on both sides, so the old text serves for them.
    std::string_view line(Tag tag, std::size_t index) const {
        return tag == Tag::Insert ? diff_.new_lines()[index] : diff_.old_lines()[index];
    }

    void whole_lines(const Op& op) {
        for (std::size_t k = 0; k < op.len; ++k) {
            // Only the sides that the op covers advance with k; on the other side the position
            // stays where the run stands.
            const std::size_t old_index = op.old_index + (op.tag == Tag::Insert ? 0 : k);
            const std::size_t new_index = op.new_index + (op.tag == Tag::Delete ? 0 : k);
            prefix(op.tag, old_index, new_index);
            const std::string_view text = line(op.tag, op.tag == Tag::Insert ? new_index : old_index);
            paint(text, line_style(op.tag));
            end_line(text);
        }
    }

    void replacement(const Op& deleted, const Op& inserted) {
        // Taken anew for each replacement, so the limit holds for one pair of blocks and not for
        // the whole listing.
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        const double d = static_cast<double>(deleted.len);
        const double i = static_cast<double>(inserted.len);
        // A cheap test on the line counts before any word is compared: 1 line against 3 gives 2/4
        // = 0.5 and goes on, 1 against 4 gives 0.4 and is written as whole lines. The sum is not
        // zero, since hunks leaves out ops of length 0.
        if (2.0 * std::min(d, i) / (d + i) < 0.5) {
            whole_lines(deleted);
            whole_lines(inserted);
            return;
        }
        // An op covers consecutive lines, so a span over the stored views is enough and nothing is
        // copied.
        const std::span<const std::string_view> old_side(diff_.old_lines().data() + deleted.old_index,
                                                         deleted.len);
        const std::span<const std::string_view> new_side(diff_.new_lines().data() + inserted.new_index,
                                                         inserted.len);
        const WordDiff words = diff_words(old_side, new_side, deadline);
        if (words.similarity() < 0.5) {
            whole_lines(deleted);
            whole_lines(inserted);
            return;
        }
        word_lines(deleted, words.old_lines);
        word_lines(inserted, words.new_lines);
    }

    // Entry k of the lines belongs to the op's line k, which gives the number shown in the prefix.
    void word_lines(const Op& op, const std::vector<WordLine>& lines) {
        const Style plain = line_style(op.tag);
        const Style marked = emphasized(plain);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            prefix(op.tag, op.old_index + (op.tag == Tag::Insert ? 0 : k),
                   op.new_index + (op.tag == Tag::Delete ? 0 : k));
            const WordLine& wl = lines[k];
            // Stays empty for a line without words, and end_line then still ends the line.
            std::string_view last;
            // Neighbouring words of one kind are painted as one piece.
            for (std::size_t w = 0; w < wl.words.size();) {
                std::size_t end = w + 1;
                while (end < wl.words.size() && wl.changed[end] == wl.changed[w])
                    ++end;
                // The piece runs from the start of the first word to the end of the last, so the
                // words of a line must be adjacent views into one buffer.
                const char* start = wl.words[w].data();
                const std::string_view piece(
                    start,
                    static_cast<std::size_t>(wl.words[end - 1].data() + wl.words[end - 1].size() - start));
                paint(piece, wl.changed[w] ? marked : plain);
                last = piece;
                w = end;
            }
            end_line(last);
        }
    }

    const LineDiff& diff_;
    bool colored_;
    std::chrono::milliseconds limit_;
    std::size_t width_;
    std::string out_;
};

} // namespace

std::string unified(const LineDiff& diff) {
    std::string out;
    for (const Hunk& hunk : diff.hunks(kContextLines)) {
        // The header comes before the lines, so the lengths are summed first. Three equal lines,
        // one deleted, two inserted and three equal give 7 old and 8 new lines; when both sides
        // start at index 9, the header reads "@@ -10,7 +10,8 @@".
        std::size_t old_count = 0;
        std::size_t new_count = 0;
        for (const Op& op : hunk) {
            old_count += op.old_len();
            new_count += op.new_len();
        }
        out += fmt::format("@@ -{} +{} @@\n", range(hunk.front().old_index, old_count),
                           range(hunk.front().new_index, new_count));
        for (const Op& op : hunk)
            for (std::size_t k = 0; k < op.len; ++k) {
                switch (op.tag) {
                case Tag::Equal:
                    unified_line(out, ' ', diff.old_lines()[op.old_index + k]);
                    break;
                case Tag::Delete:
                    unified_line(out, '-', diff.old_lines()[op.old_index + k]);
                    break;
                case Tag::Insert:
                    unified_line(out, '+', diff.new_lines()[op.new_index + k]);
                    break;
                }
            }
    }
    return out;
}

// Counts the digits of the largest zero-based index on the longer side, with a minimum of 2: 101
// lines give index 100 and a width of 3. The test for zero keeps the unsigned subtraction from
// wrapping when both texts are empty.
std::size_t number_width(const LineDiff& diff) {
    const std::size_t lines = std::max(diff.old_lines().size(), diff.new_lines().size());
    const std::size_t largest = lines == 0 ? 0 : lines - 1;
    return std::max<std::size_t>(2, fmt::formatted_size("{}", largest));
}

std::string pretty(const LineDiff& diff, bool colored, std::chrono::milliseconds word_time_limit) {
    return Pretty(diff, colored, word_time_limit).run();
}

} // namespace cli::text_diff
