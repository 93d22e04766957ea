/*
 * Pins down what a parse error shows to users and to developers: its message, its kind's name, its
 * location, its debug form, and the span of source text it points at. The kinds are checked on
 * their own first, then wrapped in a `ParseError` together with a source, which is what turns a
 * location into a context with a left and a right end. The escaping helper is tested directly as
 * well, since several messages and the debug forms expect its style of output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn_ast/error.hpp"

namespace zarn_ast::error {
namespace {

using E = ParseErrorKind;

TEST(ParseErrorKind, MessagesNamesAndLocations) {
    struct Case {
        ParseErrorKind kind;
        std::string_view name;
        std::string message;
    };
    // Initializers follow each kind's own field order, so the location comes first in some and
    // last in others. Quotes tell the kinds apart: an unrecognized token `say "hi"` is expected
    // with backslashes before its quotes, while a duplicate key `a"b` appears as it is. The note
    // about '@' belongs to `UnrecognizedToken` alone; `ExtraToken` with the same text goes without
    // it.
    const std::vector<Case> cases = {
        {E::IntegerOverflow{"99999999999999999999", 3}, "IntegerOverflow",
         "'99999999999999999999' caused an integer overflow"},
        {E::InvalidTokenCharacter{"", U'$', 3}, "InvalidTokenCharacter",
         "'$' is not a valid character. Found in "},
        {E::InvalidTokenCharacter{"abc", U'\0', 3}, "InvalidTokenCharacter",
         "'\\0' is not a valid character. Found in abc"},
        {E::InvalidTokenCharacter{"a\"b", U'\n', 3}, "InvalidTokenCharacter",
         "'\\n' is not a valid character. Found in a\\\"b"},
        {E::InvalidToken{3}, "InvalidToken", "found an unexpected sequence of characters"},
        {E::UnrecognizedEOF{3}, "UnrecognizedEOF",
         "hit the end of the file unexpectedly. Did you forget a semi-colon"},
        {E::UnrecognizedToken{"(", 3}, "UnrecognizedToken", "did not expect to find the token '('"},
        {E::UnrecognizedToken{"say \"hi\"", 3}, "UnrecognizedToken",
         "did not expect to find the token 'say \\\"hi\\\"'"},
        {E::UnrecognizedToken{"@current_unix_time", 3}, "UnrecognizedToken",
         "did not expect to find the token '@current_unix_time'. Note: '@' is not a valid character in "
         "symbols; "
         "the only constant supported via @-syntax is '@current_unix_time'"},
        {E::ExtraToken{"@current_unix_time", 3}, "ExtraToken",
         "did not expect to find the token '@current_unix_time'"},
        {E::ReservedWord{"in", 3}, "ReservedWord", "in is a reserved Zarn word and cannot be used here"},
        {E::DuplicateKey{3, "a\"b"}, "DuplicateKey", "Duplicate key: a\"b"},
        {E::InvalidResourceBlockKeyword{"ro'le", 3}, "InvalidResourceBlockKeyword",
         "Expected 'actor' or 'resource' but found 'ro'le'."},
        {E::IncompatibleSpecializer{3, "Integer", "String"}, "IncompatibleSpecializer",
         "Incompatible specializer: String cannot be converted to Integer"},
        {E::InvalidLiteralSyntax{3, "x"}, "InvalidLiteralSyntax",
         "Invalid literal syntax: `x` must be a String"},
        {E::AssertionMissingKeyword{3, "f(1, \"a\")"}, "AssertionMissingKeyword",
         "Expected \"assert\" or \"assert_not\" before assertion: `f(1, \\\"a\\\")`"},
        {E::InvalidTestValue{3, "x"}, "InvalidTestValue", "Not supported in test blocks: `x`"},
        {E::AbstractLiteral{3, "Actor"}, "AbstractLiteral",
         "`Actor` is a reserved resource name and cannot be used as a literal tag"},
        {E::GenericTestError{3, "iff", "`iff` clauses are not supported in `assert_not`"}, "GenericTestError",
         "`iff` clauses are not supported in `assert_not`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.kind.message(), c.message);
        EXPECT_EQ(c.kind.name(), c.name);
        // Every case above is placed at 3, whichever field holds the location, so one constant
        // serves them all.
        EXPECT_EQ(c.kind.loc(), 3u) << c.name;
        EXPECT_EQ(fmt::format("{}", c.kind), c.message);
    }
}

TEST(ParseErrorKind, DebugForms) {
    EXPECT_EQ(ParseErrorKind(E::UnrecognizedToken{"(", 0}).debug(),
              R"(UnrecognizedToken { token: "(", loc: 0 })");
    // Inside the raw string `\t` is a backslash and a letter: the debug form must show the tab
    // escaped, not print it.
    EXPECT_EQ(ParseErrorKind(E::InvalidTokenCharacter{"a\tb", U'\'', 7}).debug(),
              R"(InvalidTokenCharacter { token: "a\tb", c: '\'', loc: 7 })");
    EXPECT_EQ(ParseErrorKind(E::InvalidToken{2}).debug(), "InvalidToken { loc: 2 }");
    EXPECT_EQ(ParseErrorKind(E::IncompatibleSpecializer{4, "String", "Integer"}).debug(),
              R"(IncompatibleSpecializer { loc: 4, target: "String", source: "Integer" })");
    EXPECT_EQ(ParseErrorKind(E::GenericTestError{1, "if", "m"}).debug(),
              R"(GenericTestError { loc: 1, token: "if", msg: "m" })");
    const ParseError error{E::DuplicateKey{5, "a"}, SourceRef::make(Source{"text", std::nullopt})};
    // The debug form of the whole error shows the kind and leaves the source out.
    EXPECT_EQ(error.debug(), R"(ParseError { kind: DuplicateKey { loc: 5, key: "a" } })");
    EXPECT_EQ(fmt::format("{}", error), "Duplicate key: a");
}

TEST(ParseErrorKind, DebugEscape) {
    EXPECT_EQ(escape_debug(std::string_view("\t\r\n\\'\"", 6)), R"(\t\r\n\\\'\")");
    // The explicit length keeps the zero byte in the view; built from the pointer alone, it would
    // end after `a`.
    EXPECT_EQ(escape_debug(std::string_view("a\0b", 3)), R"(a\0b)");
    // Control characters without a short escape are written as their code point in hex, with no
    // leading zeros.
    EXPECT_EQ(escape_debug("\x01\x7f"), R"(\u{1}\u{7f})");
    // The accented letter is printable and stays as its two bytes, while the invisible U+200B is
    // escaped.
    EXPECT_EQ(escape_debug("caf\xC3\xA9 \xE2\x80\x8B"), "caf\xC3\xA9 \\u{200b}");
    // A combining acute accent is escaped only where it cannot attach to a character before it.
    EXPECT_EQ(escape_debug("\xCC\x81"
                           "e\xCC\x81"),
              "\\u{301}e\xCC\x81");
    // A character passed alone has nothing before it to attach to, so the combining accent is
    // escaped.
    EXPECT_EQ(escape_debug(U'\u0301'), "\\u{301}");
    EXPECT_EQ(escape_debug(U'\u00e9'), "\xC3\xA9");
}

// The context of a parse error spans the text that the kind carries.
TEST(ParseError, ContextSpansTheCarriedText) {
    const auto source = SourceRef::make(Source{"f(x) if in;", std::nullopt});
    const ParseError reserved{E::ReservedWord{"in", 8}, source};
    const ParseError eof{E::UnrecognizedEOF{4}, source};
    const ParseError character{E::InvalidTokenCharacter{"abc", U'\0', 2}, source};
    const ParseError key{E::DuplicateKey{1, "abc"}, source};
    // The right end is the location plus the length of the carried text: 8 + 2 = 10 for `in`.
    EXPECT_EQ(reserved.context().left, 8u);
    EXPECT_EQ(reserved.context().right, 10u);
    // With no carried text the span is empty, so it ends where it starts.
    EXPECT_EQ(eof.context().right, 4u);
    // The token `abc` does not widen the span here: it stays empty at the character's own
    // location.
    EXPECT_EQ(character.context().right, 2u);
    // Only the length of the key counts, 1 + 3 = 4; the source holds `(x)` at that place, not
    // `abc`.
    EXPECT_EQ(key.context().right, 4u);
    EXPECT_EQ(key.context().source, source);
    // A carried text longer than the rest of the source stops at the end of the text.
    const ParseError missing{E::AssertionMissingKeyword{5, "f(1, 2, 3)"}, source};
    // Unclamped, the end would be 5 + 10 = 15, but the source has only 11 bytes.
    EXPECT_EQ(missing.context().right, source->src.size());
}

} // namespace
} // namespace zarn_ast::error
