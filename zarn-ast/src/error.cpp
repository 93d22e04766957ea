#include "zarn_ast/error.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zarn_ast::error {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Characters written as \u{..} in debug text: control and format characters, separators other
// than the space, surrogates, private use, noncharacters and the large unassigned areas.
constexpr std::array<Range, 40> unprintable = {{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0378, 0x0379},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
    {0x0380, 0x0383},   {0x038B, 0x038B},   {0x038D, 0x038D},   {0x03A2, 0x03A2},   {0x0530, 0x0530},
    {0x0557, 0x0558},   {0x058B, 0x058C},   {0x0590, 0x0590},   {0x05C8, 0x05CF},   {0x05EB, 0x05EE},
}};

// Grapheme-extending (combining) characters: the marks that attach to the character before them.
constexpr std::array<Range, 48> grapheme_extend = {{
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED}, {0x0711, 0x0711},
    {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x082D}, {0x0859, 0x085B},
    {0x0898, 0x089F},   {0x08CA, 0x08E1},   {0x08E3, 0x0902},   {0x093A, 0x093A}, {0x093C, 0x093C},
    {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1AB0, 0x1ACE},   {0x1DC0, 0x1DFF}, {0x200C, 0x200C},
    {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2DE0, 0x2DFF},   {0x302A, 0x302F}, {0x3099, 0x309A},
    {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFF9E, 0xFF9F}, {0x1D165, 0x1D165},
    {0x1D167, 0x1D169}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
}};

template <std::size_t N> bool in_ranges(const std::array<Range, N>& ranges, char32_t c) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool is_printable(char32_t c) {
    return !in_ranges(unprintable, c);
}
bool is_grapheme_extend(char32_t c) {
    return in_ranges(grapheme_extend, c);
}

void append_escaped(std::string& out, char32_t c, bool escape_combining) {
    if (c == U'\'') {
        out += "\\'";
        return;
    }
    if (const auto e = base::text::short_escape(c); !e.empty()) {
        out += e;
        return;
    }
    if (!is_printable(c) || (escape_combining && is_grapheme_extend(c))) {
        base::text::append_code_point_escape(out, c);
        return;
    }
    base::text::append_utf8(out, c);
}

std::string quoted(std::string_view text) {
    return "\"" + escape_debug(text) + "\"";
}

} // namespace

std::string escape_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = base::text::decode_utf8(text, i);
        i += d.length;
        const char32_t c = d.code_point;
        append_escaped(out, c, first);
        first = false;
    }
    return out;
}

std::string escape_debug(char32_t c) {
    std::string out;
    append_escaped(out, c, true);
    return out;
}

std::size_t ParseErrorKind::loc() const {
    return std::visit([](const auto& kind) { return kind.loc; }, value);
}

std::string_view ParseErrorKind::name() const {
    static constexpr std::array<std::string_view, std::variant_size_v<Variant>> names = {
        "IntegerOverflow",
        "InvalidTokenCharacter",
        "InvalidToken",
        "UnrecognizedEOF",
        "UnrecognizedToken",
        "ExtraToken",
        "ReservedWord",
        "DuplicateKey",
        "InvalidResourceBlockKeyword",
        "IncompatibleSpecializer",
        "InvalidLiteralSyntax",
        "AssertionMissingKeyword",
        "InvalidTestValue",
        "AbstractLiteral",
        "GenericTestError",
    };
    return names[value.index()];
}

namespace {

constexpr std::string_view at_note =
    ". Note: '@' is not a valid character in symbols; the only constant supported via @-syntax is "
    "'@current_unix_time'";

struct MessageOf {
    std::string operator()(const ParseErrorKind::IntegerOverflow& e) const {
        return fmt::format("'{}' caused an integer overflow", escape_debug(e.token));
    }
    std::string operator()(const ParseErrorKind::InvalidTokenCharacter& e) const {
        return fmt::format("'{}' is not a valid character. Found in {}", escape_debug(e.c),
                           escape_debug(e.token));
    }
    std::string operator()(const ParseErrorKind::InvalidToken&) const {
        return "found an unexpected sequence of characters";
    }
    std::string operator()(const ParseErrorKind::UnrecognizedEOF&) const {
        return "hit the end of the file unexpectedly. Did you forget a semi-colon";
    }
    std::string operator()(const ParseErrorKind::UnrecognizedToken& e) const {
        std::string msg = fmt::format("did not expect to find the token '{}'", escape_debug(e.token));
        if (e.token.find('@') != std::string::npos) {
            msg += at_note;
        }
        return msg;
    }
    std::string operator()(const ParseErrorKind::ExtraToken& e) const {
        return fmt::format("did not expect to find the token '{}'", escape_debug(e.token));
    }
    std::string operator()(const ParseErrorKind::ReservedWord& e) const {
        return fmt::format("{} is a reserved Zarn word and cannot be used here", escape_debug(e.token));
    }
    std::string operator()(const ParseErrorKind::DuplicateKey& e) const {
        return fmt::format("Duplicate key: {}", e.key);
    }
    std::string operator()(const ParseErrorKind::InvalidResourceBlockKeyword& e) const {
        return fmt::format("Expected 'actor' or 'resource' but found '{}'.", e.token);
    }
    std::string operator()(const ParseErrorKind::IncompatibleSpecializer& e) const {
        return fmt::format("Incompatible specializer: {} cannot be converted to {}", escape_debug(e.source),
                           escape_debug(e.target));
    }
    std::string operator()(const ParseErrorKind::InvalidLiteralSyntax& e) const {
        return fmt::format("Invalid literal syntax: `{}` must be a String", escape_debug(e.token));
    }
    std::string operator()(const ParseErrorKind::AssertionMissingKeyword& e) const {
        return fmt::format("Expected \"assert\" or \"assert_not\" before assertion: `{}`",
                           escape_debug(e.token));
    }
    std::string operator()(const ParseErrorKind::InvalidTestValue& e) const {
        return fmt::format("Not supported in test blocks: `{}`", escape_debug(e.token));
    }
    std::string operator()(const ParseErrorKind::AbstractLiteral& e) const {
        return fmt::format("`{}` is a reserved resource name and cannot be used as a literal tag",
                           escape_debug(e.token));
    }
    std::string operator()(const ParseErrorKind::GenericTestError& e) const { return e.msg; }
};

struct DebugOf {
    std::string operator()(const ParseErrorKind::IntegerOverflow& e) const {
        return fmt::format("IntegerOverflow {{ token: {}, loc: {} }}", quoted(e.token), e.loc);
    }
    std::string operator()(const ParseErrorKind::InvalidTokenCharacter& e) const {
        return fmt::format("InvalidTokenCharacter {{ token: {}, c: '{}', loc: {} }}", quoted(e.token),
                           escape_debug(e.c), e.loc);
    }
    std::string operator()(const ParseErrorKind::InvalidToken& e) const {
        return fmt::format("InvalidToken {{ loc: {} }}", e.loc);
    }
    std::string operator()(const ParseErrorKind::UnrecognizedEOF& e) const {
        return fmt::format("UnrecognizedEOF {{ loc: {} }}", e.loc);
    }
    std::string operator()(const ParseErrorKind::UnrecognizedToken& e) const {
        return fmt::format("UnrecognizedToken {{ token: {}, loc: {} }}", quoted(e.token), e.loc);
    }
    std::string operator()(const ParseErrorKind::ExtraToken& e) const {
        return fmt::format("ExtraToken {{ token: {}, loc: {} }}", quoted(e.token), e.loc);
    }
    std::string operator()(const ParseErrorKind::ReservedWord& e) const {
        return fmt::format("ReservedWord {{ token: {}, loc: {} }}", quoted(e.token), e.loc);
    }
    std::string operator()(const ParseErrorKind::DuplicateKey& e) const {
        return fmt::format("DuplicateKey {{ loc: {}, key: {} }}", e.loc, quoted(e.key));
    }
    std::string operator()(const ParseErrorKind::InvalidResourceBlockKeyword& e) const {
        return fmt::format("InvalidResourceBlockKeyword {{ token: {}, loc: {} }}", quoted(e.token), e.loc);
    }
    std::string operator()(const ParseErrorKind::IncompatibleSpecializer& e) const {
        return fmt::format("IncompatibleSpecializer {{ loc: {}, target: {}, source: {} }}", e.loc,
                           quoted(e.target), quoted(e.source));
    }
    std::string operator()(const ParseErrorKind::InvalidLiteralSyntax& e) const {
        return fmt::format("InvalidLiteralSyntax {{ loc: {}, token: {} }}", e.loc, quoted(e.token));
    }
    std::string operator()(const ParseErrorKind::AssertionMissingKeyword& e) const {
        return fmt::format("AssertionMissingKeyword {{ loc: {}, token: {} }}", e.loc, quoted(e.token));
    }
    std::string operator()(const ParseErrorKind::InvalidTestValue& e) const {
        return fmt::format("InvalidTestValue {{ loc: {}, token: {} }}", e.loc, quoted(e.token));
    }
    std::string operator()(const ParseErrorKind::AbstractLiteral& e) const {
        return fmt::format("AbstractLiteral {{ loc: {}, token: {} }}", e.loc, quoted(e.token));
    }
    std::string operator()(const ParseErrorKind::GenericTestError& e) const {
        return fmt::format("GenericTestError {{ loc: {}, token: {}, msg: {} }}", e.loc, quoted(e.token),
                           quoted(e.msg));
    }
};

} // namespace

std::string ParseErrorKind::message() const {
    return std::visit(MessageOf{}, value);
}

std::string ParseErrorKind::debug() const {
    return std::visit(DebugOf{}, value);
}

sources::Context ParseError::context() const {
    const std::size_t left = kind.loc();
    const std::size_t length = std::visit(
        [](const auto& k) -> std::size_t {
            using K = std::remove_cvref_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ParseErrorKind::DuplicateKey>) {
                return k.key.size();
            } else if constexpr (std::is_same_v<K, ParseErrorKind::InvalidTokenCharacter> ||
                                 std::is_same_v<K, ParseErrorKind::IncompatibleSpecializer>) {
                return 0;
            } else if constexpr (requires { k.token; }) {
                return k.token.size();
            } else {
                return 0;
            }
        },
        kind.value);
    // The carried text may be longer than what it stands for in the source (a head printed back
    // from its parts), so the span never runs past the end of the text.
    std::size_t right = left + length;
    if (source && right > source->src.size()) {
        right = std::max(left, source->src.size());
    }
    return sources::Context{source, left, right};
}

std::string ParseError::debug() const {
    return fmt::format("ParseError {{ kind: {} }}", kind.debug());
}

} // namespace zarn_ast::error
