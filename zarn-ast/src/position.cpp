#include "zarn_ast/position.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zarn_ast::lexer {

namespace {

// Bytes of the UTF-8 character that starts with `lead`; stray bytes count as one character each.
std::size_t char_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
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
    while (consumed < offset) {
        if (consumed >= text.size()) {
            return std::nullopt;
        }
        const auto lead = static_cast<unsigned char>(text[consumed]);
        if (lead == '\n') {
            ++row;
            column = 0;
            ++consumed;
        } else {
            ++column;
            consumed += char_length(lead);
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

std::string source_lines(const sources::Source& source, std::size_t offset, std::size_t context_lines) {
    const std::string_view text = source.src;
    const auto [row, column] = lexer::loc_to_pos(text, offset);

    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) {
            end = text.size();
        } else if (end > start && text[end - 1] == '\r') {
            --end;
        }
        lines.push_back(text.substr(start, end - start));
        start = next;
    }

    const std::size_t first = row >= context_lines ? row - context_lines : 0;
    std::string out;
    auto emit = [&](std::size_t index) {
        if (!out.empty()) {
            out += '\n';
        }
        out += fmt::format("{:03}: {}", index + 1, lines[index]);
        if (index == row) {
            out += '\n';
            out.append(5 + column, ' ');
            out += '^';
        }
    };
    for (std::size_t i = first; i < row && i < lines.size(); ++i) {
        emit(i);
    }
    if (row < lines.size()) {
        emit(row);
        for (std::size_t i = row + 1; i <= row + context_lines && i < lines.size(); ++i) {
            emit(i);
        }
    }
    return out;
}

} // namespace zarn_ast
