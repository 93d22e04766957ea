#include "zarn_ast/position.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zarn_ast::lexer {

namespace {

constexpr std::size_t kBlock = 64;

struct AsciiBlock {
    bool ascii;
    std::size_t line_feeds;
    std::size_t last_line_feed; // index within the block; meaningful when line_feeds > 0
};

// Branch-free over the block so the compiler can widen it.
AsciiBlock scan_block(const unsigned char* p) {
    unsigned char high = 0;
    unsigned line_feeds = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        high |= p[i];
        line_feeds += p[i] == '\n';
    }
    std::size_t last = 0;
    if (line_feeds) {
        for (std::size_t i = kBlock; i-- > 0;) {
            if (p[i] == '\n') {
                last = i;
                break;
            }
        }
    }
    return AsciiBlock{(high & 0x80) == 0, line_feeds, last};
}

// Where line `n` (from 0) starts when the text is split at every line feed byte; npos when the text
// has no such line.
std::size_t line_start(std::string_view text, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t pos = 0;
    std::size_t seen = 0;
    while (seen < n) {
        if (pos + kBlock <= text.size()) {
            unsigned in_block = 0;
            for (std::size_t i = 0; i < kBlock; ++i) {
                in_block += bytes[pos + i] == '\n';
            }
            if (seen + in_block < n) {
                seen += in_block;
                pos += kBlock;
                continue;
            }
        }
        const std::size_t next = text.find('\n', pos);
        if (next == std::string_view::npos) {
            return std::string_view::npos;
        }
        pos = next + 1;
        ++seen;
    }
    return pos < text.size() ? pos : std::string_view::npos;
}

[[noreturn]] void loc_too_long() {
    std::fputs("loc is longer than the string.\n", stderr);
    std::abort();
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> try_loc_to_pos(std::string_view text, std::size_t offset) {
    std::size_t row = 0;
    std::size_t column = 0;
    std::size_t consumed = 0;
    // Messages locate many spans of large policies, so plain ASCII runs are taken a block at a time;
    // the walk from a character start over ASCII bytes gives the same row and column as one by one.
    const std::size_t limit = std::min(offset, text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    while (consumed < offset) {
        if (consumed + kBlock <= limit) {
            const AsciiBlock block = scan_block(bytes + consumed);
            if (block.ascii) {
                row += block.line_feeds;
                column = block.line_feeds ? kBlock - 1 - block.last_line_feed : column + kBlock;
                consumed += kBlock;
                continue;
            }
        }
        // Character by character to the end of the block, which may end inside a character.
        const std::size_t stop = consumed + kBlock;
        while (consumed < offset && consumed < stop) {
            if (consumed >= text.size()) {
                return std::nullopt;
            }
            const auto lead = bytes[consumed];
            if (lead == '\n') {
                ++row;
                column = 0;
                ++consumed;
            } else {
                ++column;
                consumed += base::text::char_length(lead);
            }
        }
    }
    return std::pair{row, column};
}

std::pair<std::size_t, std::size_t> loc_to_pos(std::string_view text, std::size_t offset) {
    auto pos = try_loc_to_pos(text, offset);
    if (!pos) {
        loc_too_long();
    }
    return *pos;
}

} // namespace zarn_ast::lexer

namespace zarn_ast {

ExcerptLine excerpt_line(std::string_view line, std::size_t at, std::size_t column) {
    if (line.size() <= kExcerptLineLimit)
        return ExcerptLine{std::string(line), column};
    // A caret past the line's end (on a carriage return) stays that far past it.
    const std::size_t beyond = at > line.size() ? at - line.size() : 0;
    at -= beyond;
    const auto continuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80;
    };
    std::size_t start = at;
    for (std::size_t n = 0; n < kExcerptWindow && start > 0; ++n) {
        --start;
        while (start > 0 && continuation(start))
            --start;
    }
    std::size_t end = at;
    for (std::size_t n = 0; n < kExcerptWindow && end < line.size(); ++n)
        end = std::min(line.size(), end + base::text::char_length(static_cast<unsigned char>(line[end])));
    ExcerptLine out;
    if (start > 0) {
        out.text = "...";
        out.column = 3;
    }
    for (std::size_t i = start; i < at; i += base::text::char_length(static_cast<unsigned char>(line[i])))
        ++out.column;
    out.column += beyond;
    out.text.append(line.substr(start, end - start));
    if (end < line.size())
        out.text += "...";
    return out;
}

std::string source_lines(const sources::Source& source, std::size_t offset, std::size_t context_lines) {
    return source_lines_at(source, lexer::loc_to_pos(source.src, offset), context_lines);
}

std::string source_lines_at(const sources::Source& source, std::pair<std::size_t, std::size_t> position,
                            std::size_t context_lines) {
    const std::string_view text = source.src;
    const auto [row, column] = position;

    // Only the lines shown are looked up, not the whole text split.
    const std::size_t first = row >= context_lines ? row - context_lines : 0;
    std::vector<std::string_view> shown;
    for (std::size_t start = lexer::line_start(text, first);
         start != std::string_view::npos && shown.size() <= row + context_lines - first;) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) {
            end = text.size();
        } else if (end > start && text[end - 1] == '\r') {
            --end;
        }
        shown.push_back(text.substr(start, end - start));
        start = next < text.size() ? next : std::string_view::npos;
    }
    const std::size_t line_count = first + shown.size();
    auto line = [&](std::size_t index) { return shown[index - first]; };

    std::string out;
    auto emit = [&](std::size_t index) {
        if (!out.empty()) {
            out += '\n';
        }
        // A long line is cut around the caret's column, on its own line and on the lines around it.
        const std::string_view text = line(index);
        std::size_t at = 0;
        std::size_t passed = 0;
        if (text.size() > kExcerptLineLimit) {
            for (; at < text.size() && passed < column; ++passed)
                at += base::text::char_length(static_cast<unsigned char>(text[at]));
        }
        const ExcerptLine shown = excerpt_line(text, at, passed);
        out += fmt::format("{:03}: {}", index + 1, shown.text);
        if (index == row) {
            out += '\n';
            out.append(5 + (text.size() > kExcerptLineLimit ? shown.column + (column - passed) : column),
                       ' ');
            out += '^';
        }
    };
    for (std::size_t i = first; i < row && i < line_count; ++i) {
        emit(i);
    }
    if (row < line_count) {
        emit(row);
        for (std::size_t i = row + 1; i <= row + context_lines && i < line_count; ++i) {
            emit(i);
        }
    }
    return out;
}

} // namespace zarn_ast
