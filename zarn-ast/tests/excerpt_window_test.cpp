// Excerpts of very long lines: a window around the caret, cut with "..." where the line goes on.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn_ast/position.hpp"

namespace {

using zarn_ast::excerpt_line;
using zarn_ast::kExcerptLineLimit;
using zarn_ast::kExcerptWindow;

TEST(ExcerptWindow, ShortLinesStayWholeAndLongOnesAreCut) {
    const std::string at_limit(kExcerptLineLimit, 'a');
    std::string digits;
    for (std::size_t i = 0; i < 1000; ++i)
        digits += static_cast<char>('0' + i % 10);
    struct Case {
        std::string line;
        std::size_t at;
        std::string text;
        std::size_t column;
    };
    const std::vector<Case> cases = {
        // Lines up to the limit are shown whole, the caret where it was, even past the end.
        {"f(x);", 2, "f(x);", 2},
        {at_limit, 399, at_limit, 399},
        {at_limit, 401, at_limit, 401},
        // Near the start: cut on the right only.
        {digits, 0, digits.substr(0, kExcerptWindow) + "...", 0},
        {digits, 50, digits.substr(0, 50 + kExcerptWindow) + "...", 50},
        // In the middle: cut on both sides, the caret after the left ellipsis and the window.
        {digits, 500, "..." + digits.substr(400, 2 * kExcerptWindow) + "...", 3 + kExcerptWindow},
        // Near the end: cut on the left only; a caret past the end stays past it.
        {digits, 950, "..." + digits.substr(850), 3 + kExcerptWindow},
        {digits, 1000, "..." + digits.substr(900), 3 + kExcerptWindow},
        {digits, 1001, "..." + digits.substr(900), 4 + kExcerptWindow},
    };
    for (const auto& c : cases) {
        const auto shown = excerpt_line(c.line, c.at, c.at);
        EXPECT_EQ(shown.text, c.text) << c.line.size() << " at " << c.at;
        EXPECT_EQ(shown.column, c.column) << c.line.size() << " at " << c.at;
    }
}

TEST(ExcerptWindow, CutsFallBetweenCharacters) {
    // 300 two-byte characters, then the caret on an ASCII letter, then 300 more.
    std::string line;
    for (int i = 0; i < 300; ++i)
        line += "\xc3\xa9";
    line += "x";
    for (int i = 0; i < 300; ++i)
        line += "\xc3\xa9";
    const auto shown = excerpt_line(line, 600, 300);
    std::string side;
    for (std::size_t i = 0; i < kExcerptWindow; ++i)
        side += "\xc3\xa9";
    EXPECT_EQ(shown.text, "..." + side + "x" + side.substr(0, 2 * (kExcerptWindow - 1)) + "...");
    EXPECT_EQ(shown.column, 3 + kExcerptWindow);
}

// The excerpt of a context on a long line holds the window, with the caret under the same character.
TEST(ExcerptWindow, SourceLinesShowTheWindow) {
    std::string line(1000, 'a');
    line[700] = 'X';
    auto source = zarn_ast::sources::Source::new_from(line + "\nnext\n");
    EXPECT_EQ(zarn_ast::source_lines(*source, 700, 0), "001: ..." + std::string(100, 'a') + "X" +
                                                           std::string(99, 'a') + "...\n" +
                                                           std::string(5 + 3 + 100, ' ') + "^");
    // A long line around the caret's line is cut at the same column.
    EXPECT_EQ(zarn_ast::source_lines(*source, 1002, 1),
              "001: " + std::string(101, 'a') + "...\n002: next\n" + std::string(6, ' ') + "^");
}

} // namespace
