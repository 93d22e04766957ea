#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn_ast/lexer.hpp"

namespace zarn_ast::lexer {
namespace {

using error::ParseErrorKind;
using K = TokenKind;

// Lexes the whole text: the tokens, then the error if one ended the text.
struct Lexed {
    std::vector<SpannedToken> tokens;
    std::optional<ParseErrorKind> error;
};

Lexed lex_all(const std::string& text) {
    Lexed out;
    Lexer lexer(text);
    while (true) {
        auto item = lexer.next();
        if (!item) {
            out.error = item.error();
            return out;
        }
        if (!*item) {
            return out;
        }
        out.tokens.push_back(std::move(**item));
    }
}

std::vector<TokenKind> kinds(const Lexed& lexed) {
    std::vector<TokenKind> out;
    for (const auto& t : lexed.tokens) {
        out.push_back(t.token.kind);
    }
    return out;
}

TEST(Lexer, WrittenFormsMatchTheTerminalNames) {
    EXPECT_EQ(to_string(Token::integer_token(-12)), "-12");
    EXPECT_EQ(to_string(Token::string_token("a\"b")), "a\"b");
    EXPECT_EQ(to_string(Token::boolean_token(false)), "false");
    EXPECT_EQ(to_string(Token::symbol_token("Org::Team")), "Org::Team");
    EXPECT_EQ(to_string(Token::plain(K::MatchesBang)), "matches!");
    EXPECT_EQ(to_string(Token::plain(K::CurrentUnixTime)), "@current_unix_time");
    EXPECT_EQ(terminal_name(K::Symbol), "Symbol");
    EXPECT_EQ(terminal_name(K::Minus), "-");
    EXPECT_EQ(terminal_name(K::AssertNot), "assert_not");
}

// Every keyword and punctuation token lexes to its own kind and prints back as written.
TEST(Lexer, EveryFixedTokenRoundTrips) {
    for (std::size_t i = 4; i < token_kind_count; ++i) {
        const auto kind = static_cast<TokenKind>(i);
        const std::string text(terminal_name(kind));
        const auto lexed = lex_all(text);
        ASSERT_FALSE(lexed.error) << text;
        ASSERT_EQ(lexed.tokens.size(), 1u) << text;
        EXPECT_EQ(lexed.tokens[0].token.kind, kind) << text;
        EXPECT_EQ(lexed.tokens[0].start, 0u);
        EXPECT_EQ(lexed.tokens[0].end, text.size()) << text;
    }
}

TEST(Lexer, TokenSequences) {
    struct Case {
        std::string text;
        std::vector<TokenKind> kinds;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"  \t\r\n # only a comment\n# another", {}},
        {"a#comment\nb", {K::Symbol, K::Symbol}},
        {"x>=1", {K::Symbol, K::GreaterEqual, K::Integer}},
        {"x> =1", {K::Symbol, K::Greater, K::Equals, K::Integer}},
        {"a<b<=c!=d", {K::Symbol, K::Less, K::Symbol, K::LessEqual, K::Symbol, K::NotEqual, K::Symbol}},
        {"x matches! Y", {K::Symbol, K::MatchesBang, K::Symbol}},
        {"Org::Team", {K::Symbol}},
        {"Org:Team", {K::Symbol, K::Colon, K::Symbol}},
        // A lone colon ends a word wherever it stands, up to the end of the text.
        {"r: x:", {K::Symbol, K::Colon, K::Symbol, K::Colon}},
        {"in: if:x", {K::In, K::Colon, K::If, K::Colon, K::Symbol}},
        {"a::b:c", {K::Symbol, K::Colon, K::Symbol}},
        {"in::x type?", {K::Symbol, K::Symbol}},
        {"a?b", {K::Symbol, K::Symbol}},
        {"True true", {K::Symbol, K::Boolean}},
        {"_ _x", {K::Symbol, K::Symbol}},
        {"-5", {K::Minus, K::Integer}},
        {"12ab", {K::Integer, K::Symbol}},
        {"f(x,y);{}[]",
         {K::Symbol, K::LeftParen, K::Symbol, K::Comma, K::Symbol, K::RightParen, K::Semicolon, K::LeftBrace,
          K::RightBrace, K::LeftBracket, K::RightBracket}},
        {"a*b/c+d", {K::Symbol, K::Star, K::Symbol, K::Slash, K::Symbol, K::Plus, K::Symbol}},
        // A form feed ends a word but is not whitespace: it starts the next word.
        {"a\fb", {K::Symbol, K::Symbol}},
        // NUL and other control characters are word characters.
        {std::string("a\0b c", 5), {K::Symbol, K::Symbol}},
        {"And and", {K::Symbol, K::And}},
        // Words one byte away from a keyword, or a keyword and a NUL, are names.
        {"i ifx iff tru truex falsey fals matchesx assert_no assert_nots extend",
         {K::Symbol, K::Symbol, K::Iff, K::Symbol, K::Symbol, K::Symbol, K::Symbol, K::Symbol, K::Symbol,
          K::Symbol, K::Symbol}},
        {std::string("in\0 true\0 matches\0", 18), {K::Symbol, K::Symbol, K::Symbol}},
        // Long words are matched to keywords eight bytes at a time, with more text after them.
        {"assert_not assert_nou assert_not_ xassert_not assert_not(\"tail\")",
         {K::AssertNot, K::Symbol, K::Symbol, K::Symbol, K::AssertNot, K::LeftParen, K::String,
          K::RightParen}},
    };
    for (const auto& c : cases) {
        const auto lexed = lex_all(c.text);
        EXPECT_FALSE(lexed.error) << c.text << ": " << lexed.error->debug();
        EXPECT_EQ(kinds(lexed), c.kinds) << c.text;
    }
}

// Every keyword of up to eight plain bytes, and every word one byte away from it, is told apart by all
// of its bytes and its length, both where the text goes on past the word and where it ends right after it.
TEST(Lexer, ShortKeywordsAndWordsOneByteAway) {
    std::vector<std::pair<std::string, TokenKind>> keywords = {{"true", K::Boolean}, {"false", K::Boolean}};
    for (std::size_t i = 4; i < token_kind_count; ++i) {
        const std::string word(terminal_name(static_cast<TokenKind>(i)));
        if (word.size() <= 8 && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) {
            keywords.emplace_back(word, static_cast<TokenKind>(i));
        }
    }
    const auto kind_of = [&](const std::string& word) {
        for (const auto& [keyword, kind] : keywords) {
            if (keyword == word) {
                return kind;
            }
        }
        return K::Symbol;
    };
    for (const auto& [keyword, kind] : keywords) {
        std::vector<std::string> words = {keyword, keyword + "s", keyword.substr(1),
                                          keyword.substr(0, keyword.size() - 1)};
        for (std::size_t at = 0; at < keyword.size(); ++at) {
            for (const char replaced : std::string("aeinrstz_9A")) {
                std::string word = keyword;
                word[at] = replaced;
                words.push_back(word);
            }
        }
        for (const std::string& word : words) {
            const TokenKind expected = word[0] == '9' ? K::Integer : kind_of(word);
            for (const std::string& text : {word, word + " x" + std::string(20, ' ')}) {
                const auto lexed = lex_all(text);
                ASSERT_FALSE(lexed.error) << text;
                ASSERT_FALSE(lexed.tokens.empty()) << text;
                EXPECT_EQ(lexed.tokens[0].token.kind, expected) << '"' << text << '"';
                if (expected == K::Boolean) {
                    EXPECT_EQ(lexed.tokens[0].token.boolean, word == "true") << text;
                }
            }
        }
    }
}

TEST(Lexer, BooleanPayloads) {
    const auto lexed = lex_all("true false");
    ASSERT_EQ(lexed.tokens.size(), 2u);
    EXPECT_EQ(lexed.tokens[0].token, Token::boolean_token(true));
    EXPECT_EQ(lexed.tokens[1].token, Token::boolean_token(false));
}

// Integers of any number of digits, leading zeros included, up to the largest signed 64-bit value.
TEST(Lexer, IntegerValues) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {"0", 0},
        {"999999999999999999", 999999999999999999},
        {"1000000000000000000", 1000000000000000000},
        {"9223372036854775807", 9223372036854775807},
        {"000000000000000000000000009223372036854775807", 9223372036854775807},
        {"0000000000000000000000000042", 42},
    };
    for (const auto& [text, value] : cases) {
        const auto lexed = lex_all(text + ")");
        ASSERT_FALSE(lexed.error) << text;
        ASSERT_EQ(lexed.tokens.size(), 2u) << text;
        EXPECT_EQ(lexed.tokens[0].token, Token::integer_token(value)) << text;
        EXPECT_EQ(lexed.tokens[0].end, text.size()) << text;
    }
}

TEST(Lexer, PayloadsAndSpans) {
    auto lexed = lex_all("a\fb");
    ASSERT_EQ(lexed.tokens.size(), 2u);
    EXPECT_EQ(lexed.tokens[0].token.text, "a");
    EXPECT_EQ(lexed.tokens[1].token.text, "\fb");

    lexed = lex_all("9223372036854775807 007");
    ASSERT_EQ(lexed.tokens.size(), 2u);
    EXPECT_EQ(lexed.tokens[0].token.integer, 9223372036854775807);
    EXPECT_EQ(lexed.tokens[1].token.integer, 7);
    EXPECT_EQ(lexed.tokens[1].start, 20u);
    EXPECT_EQ(lexed.tokens[1].end, 23u);

    // a, quote, b with an escaped quote: six bytes of text, all covered by the span.
    lexed = lex_all(R"("a\"b")");
    ASSERT_EQ(lexed.tokens.size(), 1u);
    EXPECT_EQ(lexed.tokens[0].token.text, "a\"b");
    EXPECT_EQ(lexed.tokens[0].end, 6u);

    lexed = lex_all(R"("\n\r\t\0\\\q#x")");
    ASSERT_EQ(lexed.tokens.size(), 1u);
    EXPECT_EQ(lexed.tokens[0].token.text, std::string("\n\r\t\0\\q#x", 8));

    // A word ending in a two-byte character ends one byte into that character.
    lexed = lex_all("0123456789caf\xC3\xA9 x");
    ASSERT_EQ(lexed.tokens.size(), 3u);
    EXPECT_EQ(lexed.tokens[1].token.text, "caf\xC3\xA9");
    EXPECT_EQ(lexed.tokens[1].start, 10u);
    EXPECT_EQ(lexed.tokens[1].end, 14u);
    EXPECT_EQ(lexed.tokens[2].start, 16u);

    lexed = lex_all("declare matches!");
    ASSERT_EQ(lexed.tokens.size(), 2u);
    EXPECT_EQ(lexed.tokens[1].end, 16u);
}

TEST(Lexer, Errors) {
    struct Case {
        std::string text;
        std::size_t tokens_before;
        ParseErrorKind error;
    };
    using E = ParseErrorKind;
    const std::vector<Case> cases = {
        {"f(1) if $;", 5, E::InvalidTokenCharacter{"", U'$', 8}},
        {"a.b", 1, E::InvalidTokenCharacter{"", U'.', 1}},
        {"1.5", 1, E::InvalidTokenCharacter{"", U'.', 1}},
        {"x matches !Y", 2, E::InvalidTokenCharacter{"!=", U'Y', 11}},
        {"declare!", 1, E::InvalidTokenCharacter{"!=", U'\0', 8}},
        {"a !", 1, E::InvalidTokenCharacter{"!=", U'\0', 3}},
        {"Org:: x", 0, E::InvalidTokenCharacter{"Org::", U':', 4}},
        {"Org::", 0, E::InvalidTokenCharacter{"Org::", U':', 4}},
        {"@now", 0, E::UnrecognizedToken{"@now", 0}},
        {"x user@home", 1, E::UnrecognizedToken{"user@home", 2}},
        {"9223372036854775808", 0, E::IntegerOverflow{"9223372036854775808", 0}},
        {"1 99999999999999999999999", 1, E::IntegerOverflow{"99999999999999999999999", 2}},
        {"00000000000000000009223372036854775808;", 0,
         E::IntegerOverflow{"00000000000000000009223372036854775808", 0}},
        {"\"abc\ndef\"", 0, E::InvalidTokenCharacter{"abc", U'\n', 4}},
        {"x \"abc", 1, E::InvalidTokenCharacter{"abc", U'\0', 2}},
        {"x \"abc\\", 1, E::InvalidTokenCharacter{"abc", U'\0', 6}},
        // Input that is not UTF-8 cannot be split into characters.
        {"ab\xFF", 0, E::InvalidToken{2}},
        {"f \xC3", 1, E::InvalidToken{2}},
        {"\"a\xED\xA0\x80\"", 0, E::InvalidToken{2}},
        {"x # \xC0\xAF\n", 1, E::InvalidToken{4}},
    };
    for (const auto& c : cases) {
        const auto lexed = lex_all(c.text);
        ASSERT_TRUE(lexed.error) << c.text;
        EXPECT_EQ(*lexed.error, c.error) << c.text << ": " << lexed.error->debug();
        EXPECT_EQ(lexed.tokens.size(), c.tokens_before) << c.text;
    }
}

} // namespace
} // namespace zarn_ast::lexer
