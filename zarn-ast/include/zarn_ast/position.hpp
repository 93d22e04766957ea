// Byte offsets into policy text turned into rows, columns and excerpts.
#pragma once

#include "zarn_ast/sources.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarn_ast::lexer {

// (row, column), both from 0: the row counts the line feeds before `offset`, the column the characters
// between the last of them and `offset`. An offset inside a multi-byte character counts that character
// as passed. Offsets come from spans of the same text; one past the end stops the program with
// "loc is longer than the string.".
std::pair<std::size_t, std::size_t> loc_to_pos(std::string_view text, std::size_t offset);

// The same walk, with no position for an offset past the end of the text.
std::optional<std::pair<std::size_t, std::size_t>> try_loc_to_pos(std::string_view text, std::size_t offset);

} // namespace zarn_ast::lexer

namespace zarn_ast {

// The numbered lines around `offset`: up to `context_lines` lines before and after the line holding it,
// each as its 1-based number (at least three digits), ": " and the line, and a caret under the offset's
// column after its own line. Lines are joined by line feeds, with none at the end.
std::string source_lines(const sources::Source& source, std::size_t offset, std::size_t context_lines);

// The same excerpt for an offset already turned into its (row, column) by `lexer::loc_to_pos`.
std::string source_lines_at(const sources::Source& source, std::pair<std::size_t, std::size_t> position,
                            std::size_t context_lines);

// Lines of more bytes than this are shown in excerpts only around the caret, so that a report of many
// errors on one very long line grows with the number of errors and not with their product.
inline constexpr std::size_t kExcerptLineLimit = 400;
// The characters shown on each side of the caret in such a window.
inline constexpr std::size_t kExcerptWindow = 100;

// A line as an excerpt shows it, and where its caret goes.
struct ExcerptLine {
    std::string text;
    std::size_t column = 0;
};

// `line` with its caret at byte `at` of it, which is character `column` of it: a line of at most
// `kExcerptLineLimit` bytes as it is, a longer one as the `kExcerptWindow` characters before and after the
// caret with "..." on each side where the line was cut (the caret's column moving with the cut).
ExcerptLine excerpt_line(std::string_view line, std::size_t at, std::size_t column);

} // namespace zarn_ast
