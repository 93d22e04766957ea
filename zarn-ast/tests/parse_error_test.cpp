/*
 * Checks which error the parser reports for broken policy text, where it places it and how it
 * words it. The table tests hand their cases to check, which parses each text through parse_error
 * and compares the kind with its byte offset, the message and the source kept in the error.
 * Another test covers the message joined with its position and excerpt. The last one feeds
 * generated text to the parser and requires that each failure lies within the text and can be
 * displayed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"

namespace zarn_ast::parser {
namespace {

using error::ParseErrorKind;
using E = ParseErrorKind;

// Returns the error of a text that is expected to fail. The text is taken by value, so the
// caller's copy stays whole for later comparison.
error::ParseError parse_error(std::string text, std::optional<std::string> filename = std::nullopt) {
    auto result = parse_lines(Source{std::move(text), std::move(filename)});
    if (result.has_value()) {
        // Records the failure without leaving the function, since the fatal assertions of
        // GoogleTest need a void return type.
        ADD_FAILURE() << "parsed without error";
        // The null source is what stops check at its source assertion, before it would read
        // through the pointer.
        return error::ParseError{E::InvalidToken{0}, nullptr};
    }
    return std::move(result.error());
}

// One text with its expected error. The kind carries the byte offset and the token as read, while
// the message is the wording without any position.
struct Case {
    std::string text;
    ParseErrorKind kind;
    std::string message;
};

// A void function, so the fatal assertion in it can return. When that happens the remaining cases
// of the table are not run.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto error = parse_error(c.text);
        EXPECT_EQ(error.kind, c.kind) << c.text << "\n  got " << error.kind.debug();
        EXPECT_EQ(error.message(), c.message) << c.text;
        // Must come before the next line, which dereferences the source.
        ASSERT_TRUE(error.source) << c.text;
        // The error has to carry the complete text, not just the part read so far, because the
        // excerpt is cut from it later.
        EXPECT_EQ(error.source->src, c.text);
    }
}

// Syntax errors: the first token that cannot continue, or the end of the text.
TEST(ParseErrors, Syntax) {
    const std::string eof = "hit the end of the file unexpectedly. Did you forget a semi-colon";
    // Takes the token as the message shows it, which can differ from the token in the kind: a
    // string read as say "hi" appears in the message with a backslash before each quote.
    const auto unexpected = [](std::string token) {
        return "did not expect to find the token '" + token + "'";
    };
    // An unexpected end is placed after the last token, not at the end of the text: in "f(x) # the
    // end" it is 4, since the blank and the comment are skipped. Other errors carry the offset
    // where the rejected token starts, so the second = of "f(x) if x = 1 = 2;" gives 14. Words of
    // the language differ in kind: a misplaced if is an unrecognized token, while in and debug are
    // reported as reserved words.
    check({
        {"allow(x", E::UnrecognizedEOF{7}, eof},
        {"f(x) # the end", E::UnrecognizedEOF{4}, eof},
        {"f(x);\ng(y)\n# trailing\n", E::UnrecognizedEOF{10}, eof},
        {"f(x); extra", E::UnrecognizedEOF{11}, eof},
        {"f(\"a\\tb\"  ", E::UnrecognizedEOF{8}, eof},
        {"(", E::UnrecognizedToken{"(", 0}, unexpected("(")},
        {"if", E::UnrecognizedToken{"if", 0}, unexpected("if")},
        {"in", E::ReservedWord{"in", 0}, "in is a reserved Zarn word and cannot be used here"},
        {"f(x) if debug;", E::ReservedWord{"debug", 8},
         "debug is a reserved Zarn word and cannot be used here"},
        {"\"abc\"", E::UnrecognizedToken{"abc", 0}, unexpected("abc")},
        {"\"say \\\"hi\\\"\"", E::UnrecognizedToken{"say \"hi\"", 0}, unexpected("say \\\"hi\\\"")},
        {"_ ;", E::UnrecognizedToken{";", 2}, unexpected(";")},
        {"role ;", E::UnrecognizedToken{";", 5}, unexpected(";")},
        {"Repo {}", E::UnrecognizedToken{"{", 5}, unexpected("{")},
        {"global Org {}", E::UnrecognizedToken{"Org", 7}, unexpected("Org")},
        {"f(x) if not not g(x);", E::UnrecognizedToken{"not", 12}, unexpected("not")},
        {"f(x) if x = 1 = 2;", E::UnrecognizedToken{"=", 14}, unexpected("=")},
        {"f(x) if (x = 1) = y;", E::UnrecognizedToken{"=", 16}, unexpected("=")},
        {"f(x) if g(h(x));", E::UnrecognizedToken{"(", 11}, unexpected("(")},
        {"f(x) if x;", E::UnrecognizedToken{";", 9}, unexpected(";")},
        {"f(1,);", E::UnrecognizedToken{")", 4}, unexpected(")")},
        {"f(x) if x in [,];", E::UnrecognizedToken{",", 14}, unexpected(",")},
        {"f(x) if x matches \"User\";", E::UnrecognizedToken{"User", 18}, unexpected("User")},
        {"f(x) if x matches! Y;", E::UnrecognizedToken{"matches!", 10}, unexpected("matches!")},
        {"f(x) if x * 2;", E::UnrecognizedToken{"*", 10}, unexpected("*")},
        {"f(x) if a mod b;", E::UnrecognizedToken{"mod", 10}, unexpected("mod")},
        {"declare f(User,);", E::UnrecognizedToken{")", 15}, unexpected(")")},
        {"test \"t\" { }", E::UnrecognizedToken{"}", 11}, unexpected("}")},
        {"resource R { \"r\" if \"a\" on \"b\" on \"c\"; }", E::UnrecognizedToken{"on", 31},
         unexpected("on")},
        {"resource R { \"r\" if not \"a\"; }", E::UnrecognizedToken{"not", 20}, unexpected("not")},
        {"@current_unix_time(x);", E::UnrecognizedToken{"@current_unix_time", 0},
         unexpected("@current_unix_time") +
             ". Note: '@' is not a valid character in symbols; the only constant supported via @-syntax is "
             "'@current_unix_time'"},
        // NUL is a word character: a lone one is a name that needs more after it.
        {std::string("f(x);\0", 6), E::UnrecognizedEOF{6}, eof},
        // A complete first line does not survive a broken second one.
        {"f(x);\ng(", E::UnrecognizedEOF{8}, eof},
    });
}

// Lexer errors end the parse where the lexer meets them.
TEST(ParseErrors, Lexer) {
    // A string without its closing quote is placed at the opening quote, byte 2, with the text
    // read so far and a NUL as the offending character. The twenty nines exceed the largest signed
    // 64-bit integer, 9223372036854775807. The name user@home is read as one token, so the error
    // names it whole. The last case shows that tokens are judged in order: g at byte 5 is refused
    // before the $ at byte 7 matters.
    check({
        {"f(1) if $;", E::InvalidTokenCharacter{"", U'$', 8}, "'$' is not a valid character. Found in "},
        {"f(\"abc", E::InvalidTokenCharacter{"abc", U'\0', 2},
         "'\\0' is not a valid character. Found in abc"},
        {"f(x) if x = 99999999999999999999;", E::IntegerOverflow{"99999999999999999999", 12},
         "'99999999999999999999' caused an integer overflow"},
        {"f(user@home);", E::UnrecognizedToken{"user@home", 2},
         "did not expect to find the token 'user@home'. Note: '@' is not a valid character in symbols; the "
         "only "
         "constant supported via @-syntax is '@current_unix_time'"},
        {"f(\xFF);", E::InvalidToken{2}, "found an unexpected sequence of characters"},
        // The syntax error comes first in the text, so it wins over the bad character after it.
        {"f(x) g $", E::UnrecognizedToken{"g", 5}, "did not expect to find the token 'g'"},
    });
}

// Constructs the grammar accepts but the language rejects.
TEST(ParseErrors, Actions) {
    // The duplicate key is reported at byte 27, which is the first a in the braces; the second one
    // stands at byte 33.
    const std::string relations = "resource R { relations = { a: B, a: C }; }";
    // The literal cases also fix the order of the checks. The tag _ is refused first, even with a
    // number inside. Next comes the type of the value, so Actor{true} is an incompatible
    // specializer at the value, byte 8. Last comes the reserved tag, so Actor{"a"} fails at the
    // tag, byte 2. Errors about if and iff in assertions point at that keyword, not at the start
    // of the assertion.
    check({
        {"_(x);", E::ReservedWord{"_", 0}, "_ is a reserved Zarn word and cannot be used here"},
        {"f(x) if _(x);", E::ReservedWord{"_", 8}, "_ is a reserved Zarn word and cannot be used here"},
        {"declare _(A);", E::ReservedWord{"_", 8}, "_ is a reserved Zarn word and cannot be used here"},
        {"f(_{\"a\"});", E::ReservedWord{"_", 2}, "_ is a reserved Zarn word and cannot be used here"},
        {"f(_{1});", E::ReservedWord{"_", 2}, "_ is a reserved Zarn word and cannot be used here"},
        {"f(Integer{\"1\"});", E::IncompatibleSpecializer{10, "Integer", "String"},
         "Incompatible specializer: String cannot be converted to Integer"},
        {"f(Boolean{\"t\"});", E::IncompatibleSpecializer{10, "Boolean", "String"},
         "Incompatible specializer: String cannot be converted to Boolean"},
        {"f(User{1});", E::IncompatibleSpecializer{7, "String", "Integer"},
         "Incompatible specializer: Integer cannot be converted to String"},
        {"f(User{-1});", E::IncompatibleSpecializer{7, "String", "Integer"},
         "Incompatible specializer: Integer cannot be converted to String"},
        {"f(Actor{true});", E::IncompatibleSpecializer{8, "String", "Boolean"},
         "Incompatible specializer: Boolean cannot be converted to String"},
        {"f(Actor{\"a\"});", E::AbstractLiteral{2, "Actor"},
         "`Actor` is a reserved resource name and cannot be used as a literal tag"},
        {"f(x) if x = Global{\"g\"};", E::AbstractLiteral{12, "Global"},
         "`Global` is a reserved resource name and cannot be used as a literal tag"},
        {"f(User{x});", E::InvalidLiteralSyntax{7, "x"}, "Invalid literal syntax: `x` must be a String"},
        {"role Org {}", E::InvalidResourceBlockKeyword{"role", 0},
         "Expected 'actor' or 'resource' but found 'role'."},
        {"Actor Org {}", E::InvalidResourceBlockKeyword{"Actor", 0},
         "Expected 'actor' or 'resource' but found 'Actor'."},
        {relations, E::DuplicateKey{27, "a"}, "Duplicate key: a"},
        {"resource R { relations = { b: X, _: Y }; }", E::ReservedWord{"_", 33},
         "_ is a reserved Zarn word and cannot be used here"},
        {"test \"t\" { f(1, \"a\"); }", E::AssertionMissingKeyword{11, "f(1, \"a\")"},
         "Expected \"assert\" or \"assert_not\" before assertion: `f(1, \\\"a\\\")`"},
        {"test \"t\" { assert f(1) if g(1); }",
         E::GenericTestError{23, "if",
                             "`if` is not valid in assertions (hint: did "
                             "you mean `iff`?)"},
         "`if` is not valid in assertions (hint: did you mean `iff`?)"},
        {"test \"t\" { assert_not f(1) iff g(1); }",
         E::GenericTestError{27, "iff", "`iff` clauses are not supported in `assert_not`"},
         "`iff` clauses are not supported in `assert_not`"},
        {"test fixture users { user(x); }", E::InvalidTestValue{26, "x"},
         "Not supported in test blocks: `x`"},
        {"test \"t\" { setup { f(@current_unix_time); } assert g(1); }",
         E::InvalidTestValue{21, "@current_unix_time"}, "Not supported in test blocks: `@current_unix_time`"},
        {"test fixture _ { }", E::ReservedWord{"_", 13}, "_ is a reserved Zarn word and cannot be used here"},
    });
}

// A check of a finished construct waits for the token after it. A token that may follow such a
// construct somewhere in the language lets the check run first, even where it cannot follow here;
// any other token, or a lexer error there, is reported instead of the check.
TEST(ParseErrors, ChecksAndTheTokenAfter) {
    const std::string reserved = "_ is a reserved Zarn word and cannot be used here";
    const std::string abstract = "`Actor` is a reserved resource name and cannot be used as a literal tag";
    // Ends right after "Found in " because the kind holds an empty text for a stray character
    // outside a string.
    const std::string dollar = "'$' is not a valid character. Found in ";
    // Most cases come in groups that differ in the last token. After "declare _" a semicolon lets
    // the name check run, giving the reserved word at byte 8, while x is itself reported at byte
    // 10. After the literal Actor{"a"} the word if lets the check run although it cannot stand
    // there inside the parentheses; g and $ are reported at byte 13 instead. In the same way a
    // lone semicolon at byte 17 hides the missing assert keyword that a following g would bring
    // out.
    check({
        {"declare _ ;", E::ReservedWord{"_", 8}, reserved},
        {"declare _ x", E::UnrecognizedToken{"x", 10}, "did not expect to find the token 'x'"},
        {"test fixture _ ;", E::ReservedWord{"_", 13}, reserved},
        {"_ $", E::InvalidTokenCharacter{"", U'$', 2}, dollar},
        {"f(Actor{\"a\"} if", E::AbstractLiteral{2, "Actor"}, abstract},
        {"f(Actor{\"a\"} g", E::UnrecognizedToken{"g", 13}, "did not expect to find the token 'g'"},
        {"f(Actor{\"a\"} $", E::InvalidTokenCharacter{"", U'$', 13}, dollar},
        {"resource R { d = {a: B, a: C ; }", E::UnrecognizedToken{";", 29},
         "did not expect to find the token ';'"},
        {"test \"t\" { f(1); g", E::AssertionMissingKeyword{11, "f(1)"},
         "Expected \"assert\" or \"assert_not\" before assertion: `f(1)`"},
        {"test \"t\" { f(1); ;", E::UnrecognizedToken{";", 17}, "did not expect to find the token ';'"},
        {"test \"t\" { assert f(1) if g(1); 1", E::UnrecognizedToken{"1", 32},
         "did not expect to find the token '1'"},
        {"test \"t\" { setup { f(x ; } }", E::UnrecognizedToken{";", 23},
         "did not expect to find the token ';'"},
    });
}

// The message followed by the error's context: position, excerpt and caret.
TEST(ParseErrors, ContextText) {
    // The shown text is the full output, with the message, the position, the excerpt and the caret
    // line.
    struct ContextCase {
        std::string text;
        std::optional<std::string> filename;
        std::string shown;
    };
    // Lines and columns count from 1, and columns count characters. In the last case the $ is at
    // byte 20, but two letters before it take two bytes each, so 18 characters precede it and the
    // column is 19. The caret line has 23 spaces: five for the "001: " prefix and 18 for those
    // characters.
    const std::vector<ContextCase> cases = {
        {"allow(actor, action) if foo(;", std::nullopt,
         "did not expect to find the token ';' at line 1, column 29:\n"
         "\t001: allow(actor, action) if foo(;\n"
         "\t" +
             std::string(33, ' ') + "^\n"},
        {"f(x);\n  g(", "a.zarn",
         "hit the end of the file unexpectedly. Did you forget a semi-colon at line 2, column 5 of file "
         "a.zarn:\n"
         "\t002:   g(\n"
         "\t         ^\n"},
        {"in", std::nullopt,
         "in is a reserved Zarn word and cannot be used here at line 1, column 1:\n"
         "\t001: in\n"
         "\t     ^\n"},
        {"f(x) if \"\xC3\xA9t\xC3\xA9\" = 1 $", std::nullopt,
         "'$' is not a valid character. Found in  at line 1, column 19:\n"
         "\t001: f(x) if \"\xC3\xA9t\xC3\xA9\" = 1 $\n"
         "\t" +
             std::string(23, ' ') + "^\n"},
    };
    for (const auto& c : cases) {
        const auto error = parse_error(c.text, c.filename);
        // The single space in the format joins message and position. A message that already ends
        // in a space, as the one for $ does, therefore shows two.
        EXPECT_EQ(fmt::format("{} {}", error, error.context()), c.shown) << c.text;
    }
}

} // namespace
} // namespace zarn_ast::parser

namespace zarn_ast::parser {
namespace {

// Random runs of policy fragments and stray bytes: every text either parses or fails with an
// error located inside the text, whose context can be shown.
TEST(ParseErrors, ArbitraryInputNeverEscapes) {
    // The pieces are joined without separators, so neighbours can merge into other tokens, such as
    // ! and = into !=. Several are broken by themselves: a string opened and left on a backslash,
    // which then meets the first character of the next piece, a byte that is not valid UTF-8, a
    // NUL, and a number too large for an integer.
    const std::vector<std::string> pieces = {"f",
                                             "(",
                                             ")",
                                             "x",
                                             ",",
                                             ";",
                                             " if ",
                                             " and ",
                                             " or ",
                                             "not ",
                                             "=",
                                             "!=",
                                             "<",
                                             ">=",
                                             "1",
                                             "-",
                                             "+",
                                             "\"s\"",
                                             "\"a\\",
                                             "true",
                                             "[",
                                             "]",
                                             "{",
                                             "}",
                                             ":",
                                             "::",
                                             "resource ",
                                             "actor ",
                                             "global ",
                                             "declare ",
                                             "test ",
                                             "fixture ",
                                             "setup ",
                                             "assert ",
                                             "assert_not ",
                                             " iff ",
                                             " in ",
                                             " matches ",
                                             "_",
                                             "@nonrec ",
                                             "@current_unix_time",
                                             "User{",
                                             "#c\n",
                                             "\n",
                                             "$",
                                             "!",
                                             "\xC3\xA9",
                                             "\xFF",
                                             std::string(1, '\0'),
                                             "on ",
                                             "extends ",
                                             "99999999999999999999",
                                             "matches!",
                                             "*",
                                             "debug"};
    // A fixed seed makes each run produce the same texts, so a failure can be repeated. It must
    // not be zero: shifts and exclusive ors of zero give zero again, and each text would then be
    // empty.
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    // The seed is captured by reference, so each call continues from the state the last one left.
    const auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Gives 0 to 23 pieces, so the empty text is covered too.
        const std::size_t length = next() % 24;
        for (std::size_t i = 0; i < length; ++i) {
            text += pieces[next() % pieces.size()];
        }
        // The text is copied into the source because its size is needed below.
        const auto result = parse_lines(Source{text, std::nullopt});
        // A text that happens to parse is an accepted outcome; the checks concern errors.
        if (!result) {
            const auto& error = result.error();
            // An offset equal to the size is allowed, as an unexpected end can lie right behind
            // the last byte. The assertion is fatal because turning an offset beyond the end into
            // a line and column aborts the program, which would hide the error kind printed here.
            ASSERT_LE(error.kind.loc(), text.size()) << error.kind.debug();
            EXPECT_FALSE(error.message().empty());
            EXPECT_FALSE(error.context().to_string().empty());
        }
    }
    // A default-constructed source reference has to give a result, not an error.
    EXPECT_TRUE(parse_lines(SourceRef{}).has_value());
}

} // namespace
} // namespace zarn_ast::parser
