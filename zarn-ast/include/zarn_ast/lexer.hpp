// Tokens of Zarn policy text and the hand-written lexer that produces them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarn_ast/error.hpp"

namespace zarn_ast::lexer {

// The 49 token kinds, in declaration order. The order is part of the language's
// definition (messages and tables refer to it), so never reorder.
enum class TokenKind : std::uint8_t {
    Integer,
    String,
    Boolean,
    Symbol,
    CurrentUnixTime,
    Colon,
    Comma,
    LeftBracket,
    RightBracket,
    LeftParen,
    RightParen,
    LeftBrace,
    RightBrace,
    Equals,
    Semicolon,
    In,
    If,
    And,
    Or,
    On,
    Global,
    Matches,
    MatchesBang,
    Type,
    Declare,
    Test,
    Fixture,
    Setup,
    Assert,
    AssertNot,
    Extends,
    Iff,
    NonRec,
    NoInline,
    Plus,
    Debug,
    Slash,
    Forall,
    GreaterEqual,
    Greater,
    LessEqual,
    Less,
    Mod,
    Star,
    NotEqual,
    Not,
    Print,
    Rem,
    Minus,
};

inline constexpr std::size_t token_kind_count = 49;

// The kind's name as a grammar terminal: "Integer", "String", "Boolean" and "Symbol" for the
// four kinds with a payload, the written form (e.g. "matches!") for every other kind.
std::string_view terminal_name(TokenKind kind);

// One token. Only the field that belongs to the kind is meaningful: `integer` for Integer,
// `boolean` for Boolean, `text` for String (escapes resolved) and Symbol.
struct Token {
    TokenKind kind = TokenKind::Semicolon;
    std::int64_t integer = 0;
    bool boolean = false;
    std::string text;

    static Token plain(TokenKind kind) { return Token{kind, 0, false, {}}; }
    static Token integer_token(std::int64_t value) { return Token{TokenKind::Integer, value, false, {}}; }
    static Token boolean_token(bool value) { return Token{TokenKind::Boolean, 0, value, {}}; }
    static Token string_token(std::string value) {
        return Token{TokenKind::String, 0, false, std::move(value)};
    }
    static Token symbol_token(std::string value) {
        return Token{TokenKind::Symbol, 0, false, std::move(value)};
    }

    bool operator==(const Token& other) const;
};

// The written form of a token: the value in decimal, a string's content without quotes or
// escaping, "true"/"false", a symbol's text, or the kind's fixed text.
std::string to_string(const Token& token);

// A token with its byte span: `start` is the offset of its first character, `end` the offset
// of its last character plus one.
struct SpannedToken {
    std::size_t start = 0;
    Token token;
    std::size_t end = 0;
};

// What Lexer::next yields: nothing at the end of the text, a token, or an error.
using LexResult = std::expected<std::optional<SpannedToken>, error::ParseErrorKind>;

// A token whose payload text is borrowed rather than owned, for readers that only look at it.
// `text` is a symbol's word in the text, or a string's content: in the text when the literal
// has no escapes, otherwise in the lexer's buffer, valid until the next call.
struct TokenView {
    TokenKind kind = TokenKind::Semicolon;
    bool boolean = false;
    // An integer's value, or a symbol's hash, by which the parser finds names it has met: each is only
    // meaningful for its own kind, and they share their place, which keeps the token small to copy.
    union {
        std::int64_t integer = 0;
        std::uint64_t hash;
    };
    std::string_view text;
    std::size_t start = 0;
    std::size_t end = 0;
};

// What Lexer::scan yields: true with the token filled in, false at the end of the text, or an error.
using ScanResult = std::expected<bool, error::ParseErrorKind>;

// What Lexer::feed yields; after `Error` the error is taken with Lexer::take_error. `Rebuilt` is a
// string token like `Token` whose content, rebuilt from escapes, is in the lexer's buffer rather
// than the text: a reader that keeps the text must copy it before the next call.
enum class Fed : std::uint8_t { Token, Rebuilt, End, Error };

namespace detail {

// What the first byte of a token tells: the token's kind for one-byte tokens, otherwise which
// scanner reads it. One lookup replaces a chain of tests, most of which every token would pass.
enum LeadClass : std::uint8_t {
    LeadWord,    // a symbol or keyword
    LeadSpace,   // white space between tokens
    LeadComment, // `#` up to the end of the line
    LeadQuote,   // a string literal
    LeadDigit,   // an integer
    LeadSingle,  // a one-byte token, whose kind is in `single_kinds`
    LeadCompare, // `<` or `>`, maybe followed by `=`
    LeadBang,    // `!=`
    LeadStray,   // punctuation that starts no token
    LeadWide,    // the first byte of a multi-byte character: a symbol once its encoding is checked
    LeadNul,     // the byte 0: a symbol within the text, the end of the text as its terminator
    LeadAt,      // `@`: the start of a keyword; any other word with it is no token
};

// The class of each byte as the first of a token, and the kind of each ASCII byte that is a token of
// its own.
extern const std::array<LeadClass, 256> lead_classes;
extern const std::array<TokenKind, 128> single_kinds;

} // namespace detail

// Told of the rarer outcomes of `Lexer::feed` as they happen, before `feed` yields them. A reader
// with one need not look at what `feed` yields, so that its call can end where the lexer's readers of
// words and strings return, with nothing left to do after them.
class FeedWatcher {
public:
    // A string token rebuilt from escapes (`Fed::Rebuilt`), whose content is in the lexer's buffer only
    // until the next call.
    virtual void rebuilt(TokenView& token) = 0;
    // The end of the text (`Fed::End`); the token is as the last token left it.
    virtual void ended(TokenView& token) = 0;
    // An error (`Fed::Error`), which `Lexer::take_error` yields.
    virtual void failed() = 0;

protected:
    ~FeedWatcher() = default;
};

// Splits one policy text into tokens, one at a time. The text is borrowed and must outlive the
// lexer. After an error the lexer's position is unspecified and it must not be asked again.
class Lexer {
public:
    // Tokens of `text` from the offset `from` on. The text is a string's because the lexer reads its
    // terminator: that byte stops a run of white space at the end as any token would, so that the
    // run needs no test of the end at every byte.
    // `watcher`, if any, is told of what `feed` yields other than a plain token.
    explicit Lexer(const std::string& text, std::size_t from = 0, FeedWatcher* watcher = nullptr);
    // A temporary text would be gone before its tokens are read.
    explicit Lexer(std::string&& text, std::size_t from = 0, FeedWatcher* watcher = nullptr) = delete;

    LexResult next();
    // The same tokens and errors as `next`, without copying any text.
    ScanResult scan(TokenView& token);
    // The same as `scan`, for a reader that asks for every token: the error is kept in the lexer
    // rather than carried by each result. At the end of the text the token is left as it was, so
    // that it still tells where the last token ended.
    Fed feed(TokenView& token);
    // The error of the last `feed` that yielded `Error`.
    error::ParseErrorKind take_error() { return std::move(error_); }

private:
    // `feed` from `pos` on, for whatever its common path does not read itself.
    Fed feed_rare(TokenView& token, std::size_t pos);
    // `feed`'s common path for a string and for an ASCII word that starts at `start`.
    Fed read_string(TokenView& token, std::size_t start);
    Fed read_word(TokenView& token, std::size_t start);
    // `read_word` once it has found the end of a word that is too long to load at once, or too near
    // the end of the text.
    [[gnu::noinline]] Fed long_word(TokenView& token, std::size_t start, std::size_t end);
    Fed scan_string(TokenView& token, std::size_t start);
    Fed scan_integer(TokenView& token, std::size_t start);
    // `scan_integer` for a run of digits long enough that it may overflow, read again from its start.
    [[gnu::noinline]] Fed long_integer(TokenView& token, std::size_t start);
    Fed scan_word(TokenView& token, std::size_t start);
    Fed fail(error::ParseErrorKind kind) {
        error_ = std::move(kind);
        if (watcher_ != nullptr) {
            watcher_->failed();
        }
        return Fed::Error;
    }
    // Policy text must be UTF-8; a malformed byte sequence cannot be split into characters.
    Fed invalid_encoding(std::size_t pos) { return fail(error::ParseErrorKind::InvalidToken{pos}); }

    std::string_view text_;
    std::size_t pos_ = 0; // offset of the next byte to read
    std::string buffer_;  // content of a string literal with escapes, reused between tokens
    error::ParseErrorKind error_ = error::ParseErrorKind::InvalidToken{0};
    FeedWatcher* watcher_;
};

// The common tokens: one-byte punctuation, strings, integers and plain ASCII names or keywords
// after plain white space. Everything else (comments, multi-byte characters, `@`, `::`, `?`,
// `matches!`, comparisons, errors, the end of the text) goes to feed_rare. Words and strings are read by
// calls of their own, so that this path, which every token takes, needs no stack frame; it is defined here so
// that a reader that asks for every token takes it in line.
inline Fed Lexer::feed(TokenView& out) {
    using namespace detail;
    const char* const data = text_.data();
    std::size_t pos = pos_;
    unsigned char b = 0;
    LeadClass lead = LeadSpace;
    // The terminator past the text's end is no white space.
    for (;;) {
        b = static_cast<unsigned char>(data[pos]);
        lead = lead_classes[b];
        if (lead != LeadSpace) {
            break;
        }
        ++pos;
    }
    const std::size_t start = pos;
    // The classes in the order of how common they are, each one test.
    if (lead == LeadSingle) {
        pos_ = start + 1;
        out.kind = single_kinds[b];
        out.start = start;
        out.end = start + 1;
        return Fed::Token;
    }
    if (lead == LeadWord) {
        return read_word(out, start);
    }
    if (lead == LeadQuote) {
        return read_string(out, start);
    }
    if (lead == LeadDigit) {
        pos_ = start;
        return scan_integer(out, start);
    }
    return feed_rare(out, start);
}

} // namespace zarn_ast::lexer

template <> struct fmt::formatter<zarn_ast::lexer::Token> : fmt::formatter<std::string_view> {
    auto format(const zarn_ast::lexer::Token& token, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zarn_ast::lexer::to_string(token), ctx);
    }
};
