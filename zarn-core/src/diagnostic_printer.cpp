/*
 * Renders errors and warnings as a message followed by the position and, where there is one, the
 * source line with a caret under the column. The to_string overloads fetch the context and pass it
 * to context_text, which looks up the line through index_of. Line starts and the last column count
 * stay cached per source, so printing changes the printer's state and later diagnostics for the
 * same source reuse the work.
 */
#include "base/text.hpp"
#include "builders.hpp"
#include "zarn_ast/position.hpp"
#include "zarn_core/diagnostic.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zarn_core::zarn {
namespace {} // namespace

DiagnosticPrinter::LineIndex& DiagnosticPrinter::index_of(const zarn_ast::SourceRef& source) {
    auto [it, inserted] = indexes_.try_emplace(source.get());
    if (inserted) {
        it->second.source = source;
        const std::string& text = source->src;
        it->second.starts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A line feed that ends the text opens no entry: "a\nb\n" gives the starts 0 and 2.
            if (text[i] == '\n' && i + 1 < text.size()) {
                it->second.starts.push_back(i + 1);
            }
        }
        if (text.empty()) {
            it->second.starts.clear();
        }
    }
    return it->second;
}

std::string DiagnosticPrinter::context_text(const error::Context& ctx) {
    const std::string& text = ctx.source->src;
    LineIndex& index = index_of(ctx.source);
    const std::size_t offset = std::min(ctx.left, text.size());

    // The line holding the offset: the last line start at or before it. An offset just past a final
    // line feed lies on a line of its own that has no text.
    std::size_t row = 0;
    std::size_t line_start = 0;
    if (!index.starts.empty()) {
        // The first start is 0, so the search never returns the beginning and the subtraction is
        // valid. With starts 0 and 4, offset 5 gives row 1.
        auto it = std::upper_bound(index.starts.begin(), index.starts.end(), offset);
        row = static_cast<std::size_t>(it - index.starts.begin()) - 1;
        line_start = index.starts[row];
        if (offset > 0 && offset == text.size() && text.back() == '\n') {
            row = index.starts.size();
            line_start = offset;
        }
    }
    std::size_t column = 0;
    std::size_t i = line_start;
    const bool same_line = index.counted_row == row && index.counted_start == line_start;
    // Counting resumes where the last call on this line stopped, unless the new offset lies before
    // that point; then it starts again from the line start.
    if (same_line && index.counted_to <= offset) {
        i = index.counted_to;
        column = index.counted_column;
    }
    for (; i < offset; i += base::text::char_length(static_cast<unsigned char>(text[i]))) {
        ++column;
    }
    if (!same_line) {
        index.counted_line_end = text.find('\n', line_start);
    }
    index.counted_row = row;
    index.counted_start = line_start;
    index.counted_to = i;
    index.counted_column = column;

    std::string out = ctx.left == 0 ? std::string("at line 1, column 1")
                                    : fmt::format("at line {}, column {}", row + 1, column + 1);
    if (ctx.source->filename) {
        out += fmt::format(" of file {}", *ctx.source->filename);
    }
    out += ":\n\t";
    // Empty text and the position after a final line feed have no line to show, so only the
    // position is printed.
    if (row < index.starts.size()) {
        std::size_t end = index.counted_line_end;
        if (end == std::string::npos) {
            end = text.size();
        } else if (end > line_start && text[end - 1] == '\r') {
            --end;
        }
        const std::string_view line = std::string_view(text).substr(line_start, end - line_start);
        const zarn_ast::ExcerptLine shown = zarn_ast::excerpt_line(line, i - line_start, column);
        out += fmt::format("{:03}: ", row + 1);
        out += shown.text;
        out += "\n\t";
        // The caret follows the column within the excerpt, not the one within the full line.
        out.append(5 + shown.column, ' ');
        out += '^';
    }
    out += '\n';
    return out;
}

std::string DiagnosticPrinter::to_string(const error::ZarnError& e) {
    std::string out = e.message();
    if (auto ctx = e.get_context()) {
        out += ' ';
        out += context_text(*ctx);
    }
    return out;
}

std::string DiagnosticPrinter::to_string(const warning::ZarnWarning& w) {
    std::string out = w.message();
    if (auto ctx = w.get_context()) {
        out += ' ';
        out += context_text(*ctx);
    }
    return out;
}

std::string DiagnosticPrinter::to_string(const Diagnostic& d) {
    return std::visit([this](const auto& v) { return to_string(v); }, d.value());
}

} // namespace zarn_core::zarn
