/*
 * Records where each line of a text starts and whether the line is pure ASCII, in one pass, then
 * converts in both directions between byte offsets and line and character pairs. The two tables
 * run in parallel, one entry per line, and every text has at least one line, even an empty one.
 * Only lines with non-ASCII bytes need their bytes counted when an offset is turned into a
 * position.
 */
#include "line_index.hpp"

#include <algorithm>
#include <optional>

namespace zarn_lsp {

namespace {
// UTF-8 continuation bytes have the form 10xxxxxx: é is C3 A9, and A9 & C0 gives 80, while C3 & C0
// gives C0.
bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
} // namespace

LineIndex::LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    bool ascii = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ascii_.push_back(ascii);
            starts_.push_back(i + 1);
            ascii = true;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
        }
    }
    // The last line has no line feed to close it, so its flag is added here.
    ascii_.push_back(ascii);
}

LineColumn LineIndex::position(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const auto line = static_cast<std::size_t>(it - starts_.begin()) - 1;
    const std::size_t start = starts_[line];
    std::size_t character = offset - start;
    if (!ascii_[line]) {
        character = 0;
        for (std::size_t i = start; i < offset; ++i)
            character += continuation(text_[i]) ? 0 : 1;
    }
    return {static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(character)};
}

std::string_view LineIndex::line_text(std::size_t line) const {
    if (line >= starts_.size())
        return {};
    const std::size_t start = starts_[line];
    std::size_t end = line + 1 < starts_.size() ? starts_[line + 1] - 1 : text_.size();
    if (end > start && text_[end - 1] == '\r')
        --end;
    return text_.substr(start, end - start);
}

std::optional<std::size_t> LineIndex::offset(LineColumn position) const {
    if (position.line >= starts_.size())
        return std::nullopt;
    const std::size_t start = starts_[position.line];
    const std::size_t end =
        position.line + 1 < starts_.size() ? starts_[position.line + 1] - 1 : text_.size();
    std::size_t i = start;
    for (std::uint32_t k = 0; k < position.character; ++k) {
        // Checked before each step, so a character equal to the line's length still yields the
        // line's end.
        if (i >= end)
            return std::nullopt;
        ++i;
        while (i < end && continuation(text_[i]))
            ++i;
    }
    return i;
}

} // namespace zarn_lsp
