#include <gtest/gtest.h>

#include "line_index.hpp"

namespace {

using zarn_lsp::LineColumn;
using zarn_lsp::LineIndex;

TEST(LineIndex, PositionsCountCharacters) {
    // "\xF0\x9F\x98\x80" lies outside the Basic Multilingual Plane: one character, four bytes, two UTF-16
    // units.
    const std::string text = "ab\n\xF0\x9F\x98\x80 x\r\n\xC3\xA9\n";
    const LineIndex index(text);
    struct Case {
        std::size_t offset;
        LineColumn want;
    };
    const Case cases[] = {
        {0, {0, 0}},  {2, {0, 2}},  {3, {1, 0}},  {7, {1, 1}}, // just after the wide character
        {8, {1, 2}},  // after it and a space: 2, not 3 (UTF-16) or 5 (bytes)
        {5, {1, 1}},  // inside the character: counted as passed
        {10, {1, 4}}, // the carriage return counts
        {11, {2, 0}}, {13, {2, 1}}, {14, {3, 0}}, {99, {3, 0}}, // past the end: the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(index.position(c.offset), c.want) << c.offset;
    EXPECT_EQ(LineIndex("").position(0), (LineColumn{0, 0}));
}

TEST(LineIndex, LinesWithoutTheirBreaks) {
    const std::string text = "a\r\nbc\n\nd";
    const LineIndex index(text);
    ASSERT_EQ(index.line_count(), 4u);
    EXPECT_EQ(index.line_text(0), "a");
    EXPECT_EQ(index.line_text(1), "bc");
    EXPECT_EQ(index.line_text(2), "");
    EXPECT_EQ(index.line_text(3), "d");
    EXPECT_EQ(index.offset({1, 2}), 5u);
    EXPECT_FALSE(index.offset({1, 3}));
    EXPECT_FALSE(index.offset({4, 0}));
}

} // namespace
