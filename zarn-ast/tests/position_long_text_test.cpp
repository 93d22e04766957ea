// Positions and excerpts in texts long enough that the walk takes whole ASCII runs at once: every
// offset must land where a plain character-by-character walk and a full line split put it, including
// multi-byte and stray bytes on run boundaries and line feeds hidden behind a stray lead byte.
#include "base/text.hpp"
#include "zarn_ast/position.hpp"
#include "zarn_ast/sources.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace zarn_ast;

namespace {

std::optional<std::pair<std::size_t, std::size_t>> walk(std::string_view text, std::size_t offset) {
    std::size_t row = 0, column = 0, consumed = 0;
    while (consumed < offset) {
        if (consumed >= text.size())
            return std::nullopt;
        const auto lead = static_cast<unsigned char>(text[consumed]);
        if (lead == '\n') {
            ++row;
            column = 0;
            ++consumed;
        } else {
            ++column;
            consumed += base::text::char_length(lead);
        }
    }
    return std::pair{row, column};
}

std::string excerpt(std::string_view text, std::size_t offset, std::size_t context) {
    const auto [row, column] = *walk(text, offset);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        else if (end > start && text[end - 1] == '\r')
            --end;
        lines.push_back(text.substr(start, end - start));
        start = next;
    }
    std::string out;
    const std::size_t first = row >= context ? row - context : 0;
    for (std::size_t i = first; i <= row + context && i < lines.size(); ++i) {
        if (!out.empty())
            out += '\n';
        out += fmt::format("{:03}: {}", i + 1, lines[i]);
        if (i == row)
            out += '\n' + std::string(5 + column, ' ') + '^';
    }
    return out;
}

// Long ASCII runs broken by the given pieces at uneven spacing, so pieces straddle every block edge.
std::string text_with(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < 300; ++i) {
        out += std::string(i % 71, static_cast<char>('a' + i % 26));
        out += pieces[i % pieces.size()];
    }
    return out;
}

} // namespace

TEST(LongTextPositions, MatchCharacterWalkAndLineSplit) {
    const std::vector<std::vector<std::string>> texts = {
        {"\n"},
        {"\r\n", "é", "\n\n"},
        {"日本", "\n", "😀"},
        {"\xC3\n", "\x80", "\n"}, // a stray lead byte swallows the line feed after it
        {"\xF0\n\n\n", "x"},
    };
    for (const auto& pieces : texts) {
        const std::string text = text_with(pieces);
        const auto source = sources::Source::new_from(text);
        for (std::size_t offset = 0; offset <= text.size() + 70; ++offset) {
            ASSERT_EQ(lexer::try_loc_to_pos(text, offset), walk(text, offset)) << offset;
            if (offset <= text.size() && offset % 7 == 0) {
                for (std::size_t context : {0, 2}) {
                    ASSERT_EQ(source_lines(*source, offset, context), excerpt(text, offset, context))
                        << offset << " context " << context;
                }
            }
        }
    }
}
