// Byte offsets of one text turned into editor positions: (line, character), both from 0, the character
// counting Unicode scalar values since the last line feed. The index is built once per text; a position
// then costs a binary search over the line starts and, on a line holding non-ASCII text, a walk over
// that line only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarn_lsp {

struct LineColumn {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
    friend auto operator<=>(const LineColumn&, const LineColumn&) = default;
};

class LineIndex {
public:
    // Keeps a view of `text`: the text must outlive the index.
    explicit LineIndex(std::string_view text);

    // The position of `offset`; an offset inside a multi-byte character counts that character as
    // passed, and an offset past the end is taken as the end.
    LineColumn position(std::size_t offset) const;

    // The byte offset of a position: nothing when the line does not exist or the character lies past
    // the line's end (before its line feed).
    std::optional<std::size_t> offset(LineColumn position) const;

    std::size_t line_count() const { return starts_.size(); }
    // Line `line` without its line feed (and without a carriage return before it).
    std::string_view line_text(std::size_t line) const;

private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
    // Per line: whether it holds only ASCII, so that a character is a byte.
    std::vector<bool> ascii_;
};

} // namespace zarn_lsp
