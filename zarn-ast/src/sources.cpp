/*
 * Holds source texts, orders them and the spans that point into them, and turns a span into text
 * for messages. Ordering looks at contents, not at object identity. For messages, a `Context`
 * converts its byte offset to a row and column through the lexer's position code, then adds the
 * file name and an excerpt. Other `Context` methods widen a span towards its line or fetch the
 * whitespace before it.
 */
#include "zarn_ast/sources.hpp"
#include "base/text.hpp"

#include "zarn_ast/position.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zarn_ast::sources {

// The text is copied, so the view passed in need not outlive the call.
SourceRef Source::new_from(std::string_view src, std::optional<std::string_view> filename) {
    Source source;
    source.src.assign(src);
    if (filename) {
        source.filename.emplace(*filename);
    }
    return SourceRef::make(std::move(source));
}

void SourceRef::release_held() noexcept {
    // The source is deleted when `drop` returns true; nothing may touch it after that.
    if (get()->holders_.drop()) {
        delete get();
    }
}

// Sources without a filename come before those with one; then the filename decides, and the text
// only between equal filenames.
std::strong_ordering operator<=>(const Source& a, const Source& b) {
    if (a.filename.has_value() != b.filename.has_value()) {
        return a.filename.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (a.filename) {
        if (auto c = *a.filename <=> *b.filename; c != 0) {
            return c;
        }
    }
    return a.src <=> b.src;
}

namespace {

std::strong_ordering compare_sources(const SourceRef& a, const SourceRef& b) {
    if (a == b) {
        return std::strong_ordering::equal;
    }
    // A null reference sorts before any source. Past this check neither side is null, so both can
    // be dereferenced.
    if (!a || !b) {
        return a ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return *a <=> *b;
}

} // namespace

// Built on the ordering so that the two agree: equal offsets in two separate sources with the same
// filename and text compare equal.
bool operator==(const SourceInfo& a, const SourceInfo& b) {
    return (a <=> b) == 0;
}

std::strong_ordering operator<=>(const SourceInfo& a, const SourceInfo& b) {
    if (auto c = a.kind() <=> b.kind(); c != 0) {
        return c;
    }
    const auto* pa = a.span();
    const auto* pb = b.span();
    // The kinds are equal by now, so testing one side relies on `span()` being null for the same
    // kinds on both.
    if (!pa) {
        return std::strong_ordering::equal;
    }
    if (auto c = compare_sources(pa->source, pb->source); c != 0) {
        return c;
    }
    if (auto c = pa->left <=> pb->left; c != 0) {
        return c;
    }
    return pa->right <=> pb->right;
}

std::string_view SourceInfo::debug_name() const {
    switch (kind()) {
    case Kind::Parser:
        return "SourceInfo::Parser";
    case Kind::TemporaryVariable:
        return "SourceInfo::TemporaryVariable";
    case Kind::Ffi:
        return "SourceInfo::Ffi";
    case Kind::Test:
        return "SourceInfo::Test";
    }
    return "SourceInfo::Parser";
}

namespace {

std::string position_text(const Context& c, std::pair<std::size_t, std::size_t> at) {
    std::string out = fmt::format("at line {}, column {}", at.first + 1, at.second + 1);
    if (c.source->filename) {
        out += fmt::format(" of file {}", *c.source->filename);
    }
    return out;
}

} // namespace

// `left` must not exceed the text's size, because `loc_to_pos` aborts the process when it runs out
// of text.
std::string Context::source_position() const {
    return position_text(*this, lexer::loc_to_pos(source->src, left));
}

std::string Context::to_string() const {
    // One walk to the offset serves both the position and the excerpt.
    const auto at = lexer::loc_to_pos(source->src, left);
    std::string out = position_text(*this, at);
    const std::string excerpt = source_lines_at(*source, at, 0);
    out += ":\n\t";
    // The excerpt holds the source line and a caret line; a tab after each line feed indents both
    // alike, which keeps the caret under its column.
    for (char c : excerpt) {
        out += c;
        if (c == '\n') {
            out += '\t';
        }
    }
    out += '\n';
    return out;
}

Context Context::expand_to_line() const {
    const std::string& text = source->src;
    Context out = *this;
    // With an empty text, `size() - 1` below would wrap around to a huge index.
    if (text.empty()) {
        return out;
    }
    // Spans always lie within their text; clamp rather than read past the end if one does not.
    if (out.left >= text.size()) {
        out.left = text.size() - 1;
    }
    while (out.left > 1 && text[out.left] != '\n') {
        --out.left;
    }
    // `right` stops on the line feed itself, or on the last byte when no line feed follows.
    while (out.right < text.size() - 1 && text[out.right] != '\n') {
        ++out.right;
    }
    return out;
}

namespace {

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters.
bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

// Collects the unbroken run of whitespace that ends at `left`, walking backwards. Line feeds
// count, so the run can span several lines.
std::string Context::leading_whitespace() const {
    const std::string& text = source->src;
    std::size_t end = std::min(left, text.size());
    std::size_t start = end;
    while (start > 0) {
        // Step back over one UTF-8 character.
        std::size_t begin = start - 1;
        while (begin > 0 && start - begin < 4 && is_continuation(static_cast<unsigned char>(text[begin]))) {
            --begin;
        }
        const auto c = base::text::decode_utf8(text, begin);
        // The character must fill exactly the bytes stepped over. For `A` followed by a stray
        // 0x80, `begin` lands on `A`, whose length is 1 and not 2, so the walk stops there.
        if (!c.valid || c.length != start - begin) {
            break;
        }
        if (!is_white_space(c.code_point)) {
            break;
        }
        start = begin;
    }
    return text.substr(start, end - start);
}

} // namespace zarn_ast::sources
