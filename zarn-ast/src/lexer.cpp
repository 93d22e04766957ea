#include "zarn_ast/lexer.hpp"

#include <array>
#include <limits>

namespace zarn_ast::lexer {
namespace {

using error::ParseErrorKind;

constexpr std::array<std::string_view, token_kind_count> terminal_names = {
    "Integer", "String",  "Boolean",  "Symbol",    "@current_unix_time",
    ":",       ",",       "[",        "]",         "(",
    ")",       "{",       "}",        "=",         ";",
    "in",      "if",      "and",      "or",        "on",
    "global",  "matches", "matches!", "type",      "declare",
    "test",    "fixture", "setup",    "assert",    "assert_not",
    "extends", "iff",     "@nonrec",  "@noinline", "+",
    "debug",   "/",       "forall",   ">=",        ">",
    "<=",      "<",       "mod",      "*",         "!=",
    "not",     "print",   "rem",      "-",
};

struct Keyword {
    std::string_view word;
    TokenKind kind;
};

constexpr std::array<Keyword, 26> keywords = {{
    {"in", TokenKind::In},
    {"if", TokenKind::If},
    {"and", TokenKind::And},
    {"or", TokenKind::Or},
    {"on", TokenKind::On},
    {"global", TokenKind::Global},
    {"matches", TokenKind::Matches},
    {"matches!", TokenKind::MatchesBang},
    {"type", TokenKind::Type},
    {"declare", TokenKind::Declare},
    {"test", TokenKind::Test},
    {"fixture", TokenKind::Fixture},
    {"setup", TokenKind::Setup},
    {"assert", TokenKind::Assert},
    {"assert_not", TokenKind::AssertNot},
    {"extends", TokenKind::Extends},
    {"iff", TokenKind::Iff},
    {"@nonrec", TokenKind::NonRec},
    {"@noinline", TokenKind::NoInline},
    {"debug", TokenKind::Debug},
    {"forall", TokenKind::Forall},
    {"mod", TokenKind::Mod},
    {"not", TokenKind::Not},
    {"print", TokenKind::Print},
    {"rem", TokenKind::Rem},
    {"@current_unix_time", TokenKind::CurrentUnixTime},
}};

// Keywords are short and start with a letter or '@'; anything longer is a plain word.
std::optional<TokenKind> keyword_kind(std::string_view word) {
    if (word.size() < 2 || word.size() > 18) {
        return std::nullopt;
    }
    for (const auto& kw : keywords) {
        if (kw.word == word) {
            return kw.kind;
        }
    }
    return std::nullopt;
}

bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// Characters that end a symbol without being consumed.
bool ends_symbol(char32_t d) {
    switch (d) {
    case U'\n':
    case U'\r':
    case U'\t':
    case U'\f':
    case U' ':
    case U';':
    case U'<':
    case U'=':
    case U'>':
    case U'[':
    case U'\\':
    case U']':
    case U'^':
    case U'`':
    case U'{':
    case U'|':
    case U'}':
    case U'~':
    case U'!':
    case U'"':
    case U'#':
    case U'$':
    case U'%':
    case U'&':
    case U'\'':
    case U'(':
    case U')':
    case U'*':
    case U'+':
    case U',':
    case U'-':
    case U'.':
    case U'/':
        return true;
    default:
        return false;
    }
}

std::optional<TokenKind> single_char_token(char32_t c) {
    switch (c) {
    case U':':
        return TokenKind::Colon;
    case U',':
        return TokenKind::Comma;
    case U'[':
        return TokenKind::LeftBracket;
    case U']':
        return TokenKind::RightBracket;
    case U'(':
        return TokenKind::LeftParen;
    case U')':
        return TokenKind::RightParen;
    case U'{':
        return TokenKind::LeftBrace;
    case U'}':
        return TokenKind::RightBrace;
    case U'=':
        return TokenKind::Equals;
    case U';':
        return TokenKind::Semicolon;
    case U'+':
        return TokenKind::Plus;
    case U'-':
        return TokenKind::Minus;
    case U'*':
        return TokenKind::Star;
    case U'/':
        return TokenKind::Slash;
    default:
        return std::nullopt;
    }
}

// ASCII punctuation that can start no token.
bool is_stray_punctuation(char32_t c) {
    switch (c) {
    case U'$':
    case U'%':
    case U'&':
    case U'\'':
    case U'.':
    case U'?':
    case U'\\':
    case U'^':
    case U'`':
    case U'|':
    case U'~':
        return true;
    default:
        return false;
    }
}

LexResult spanned(std::size_t start, Token token, std::size_t end) {
    return std::optional<SpannedToken>{SpannedToken{start, std::move(token), end}};
}

LexResult fail(ParseErrorKind kind) {
    return std::unexpected(std::move(kind));
}

} // namespace

std::string_view terminal_name(TokenKind kind) {
    return terminal_names[static_cast<std::size_t>(kind)];
}

bool Token::operator==(const Token& other) const {
    if (kind != other.kind) {
        return false;
    }
    switch (kind) {
    case TokenKind::Integer:
        return integer == other.integer;
    case TokenKind::Boolean:
        return boolean == other.boolean;
    case TokenKind::String:
    case TokenKind::Symbol:
        return text == other.text;
    default:
        return true;
    }
}

std::string to_string(const Token& token) {
    switch (token.kind) {
    case TokenKind::Integer:
        return fmt::format("{}", token.integer);
    case TokenKind::Boolean:
        return token.boolean ? "true" : "false";
    case TokenKind::String:
    case TokenKind::Symbol:
        return token.text;
    default:
        return std::string(terminal_name(token.kind));
    }
}

Lexer::Lexer(std::string_view text) : text_(text) {
    decode_current();
}

// Decodes the character at pos_ into c_ and len_. A byte sequence that is not well-formed
// UTF-8 (stray continuation bytes, overlong forms, surrogates, values past U+10FFFF,
// truncated sequences) becomes `invalid_char` of length 1.
void Lexer::decode_current() {
    if (at_end()) {
        len_ = 0;
        c_ = 0;
        return;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        c_ = b0;
        len_ = 1;
        return;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        c_ = invalid_char;
        len_ = 1;
        return;
    }
    if (pos_ + need >= text_.size()) {
        c_ = invalid_char;
        len_ = 1;
        return;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(i);
        if ((b & 0xC0) != 0x80) {
            c_ = invalid_char;
            len_ = 1;
            return;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        c_ = invalid_char;
        len_ = 1;
        return;
    }
    c_ = cp;
    len_ = need + 1;
}

// Policy text must be UTF-8; a malformed byte sequence cannot be split into characters.
LexResult Lexer::invalid_encoding() const {
    return fail(ParseErrorKind::InvalidToken{pos_});
}

LexResult Lexer::next() {
    // Skip whitespace and comments.
    while (!at_end()) {
        if (c_ == U' ' || c_ == U'\t' || c_ == U'\n' || c_ == U'\r') {
            bump();
        } else if (c_ == U'#') {
            while (!at_end() && c_ != U'\n' && c_ != U'\r') {
                if (c_ == invalid_char) {
                    return invalid_encoding();
                }
                bump();
            }
        } else {
            break;
        }
    }
    if (at_end()) {
        return std::optional<SpannedToken>{};
    }

    const std::size_t start = pos_;
    const char32_t c = c_;
    if (c == invalid_char) {
        return invalid_encoding();
    }
    if (c == U'"') {
        return lex_string(start);
    }
    if (is_ascii_digit(c)) {
        return lex_integer(start);
    }
    if (auto kind = single_char_token(c)) {
        bump();
        return spanned(start, Token::plain(*kind), start + 1);
    }
    if (c == U'<' || c == U'>') {
        bump();
        if (!at_end() && c_ == U'=') {
            bump();
            return spanned(start, Token::plain(c == U'<' ? TokenKind::LessEqual : TokenKind::GreaterEqual),
                           start + 2);
        }
        return spanned(start, Token::plain(c == U'<' ? TokenKind::Less : TokenKind::Greater), start + 1);
    }
    if (c == U'!') {
        bump();
        if (at_end()) {
            return fail(ParseErrorKind::InvalidTokenCharacter{"!=", U'\0', start + 1});
        }
        if (c_ == invalid_char) {
            return invalid_encoding();
        }
        if (c_ != U'=') {
            return fail(ParseErrorKind::InvalidTokenCharacter{"!=", c_, pos_});
        }
        bump();
        return spanned(start, Token::plain(TokenKind::NotEqual), start + 2);
    }
    if (is_stray_punctuation(c)) {
        return fail(ParseErrorKind::InvalidTokenCharacter{"", c, start});
    }
    return lex_word(start);
}

LexResult Lexer::lex_string(std::size_t start) {
    buffer_.clear();
    bump(); // the opening quote
    while (true) {
        if (at_end()) {
            return fail(ParseErrorKind::InvalidTokenCharacter{buffer_, U'\0', start});
        }
        const char32_t c = c_;
        if (c == invalid_char) {
            return invalid_encoding();
        }
        if (c == U'"') {
            const std::size_t end = pos_ + 1;
            bump();
            return spanned(start, Token::string_token(std::string(buffer_)), end);
        }
        if (c == U'\n') {
            return fail(ParseErrorKind::InvalidTokenCharacter{buffer_, U'\n', pos_});
        }
        if (c == U'\\') {
            const std::size_t backslash = pos_;
            bump();
            if (at_end()) {
                return fail(ParseErrorKind::InvalidTokenCharacter{buffer_, U'\0', backslash});
            }
            if (c_ == invalid_char) {
                return invalid_encoding();
            }
            switch (c_) {
            case U'n':
                buffer_.push_back('\n');
                break;
            case U'r':
                buffer_.push_back('\r');
                break;
            case U't':
                buffer_.push_back('\t');
                break;
            case U'0':
                buffer_.push_back('\0');
                break;
            default:
                buffer_.append(text_.substr(pos_, len_));
                break;
            }
            bump();
            continue;
        }
        buffer_.append(text_.substr(pos_, len_));
        bump();
    }
}

LexResult Lexer::lex_integer(std::size_t start) {
    constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    bool overflow = false;
    while (!at_end() && is_ascii_digit(c_)) {
        const auto digit = static_cast<std::uint64_t>(c_ - U'0');
        if (!overflow) {
            if (value > (max - digit) / 10) {
                overflow = true;
            } else {
                value = value * 10 + digit;
            }
        }
        bump();
    }
    if (overflow) {
        return fail(ParseErrorKind::IntegerOverflow{std::string(text_.substr(start, pos_ - start)), start});
    }
    return spanned(start, Token::integer_token(static_cast<std::int64_t>(value)), pos_);
}

LexResult Lexer::lex_word(std::size_t start) {
    std::size_t last = pos_; // offset of the last character taken into the word
    bump();
    while (!at_end()) {
        const char32_t d = c_;
        if (d == invalid_char) {
            return invalid_encoding();
        }
        if (d == U'!' && text_.substr(start, pos_ - start) == "matches") {
            last = pos_;
            bump();
            break;
        }
        if (ends_symbol(d)) {
            break;
        }
        if (d == U'?') {
            last = pos_;
            bump();
            break;
        }
        if (d == U':') {
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') {
                last = pos_ + 1;
                bump();
                bump();
                continue;
            }
            break;
        }
        last = pos_;
        bump();
    }
    // The word is every byte consumed; its end is one past the first byte of its last
    // character, which falls inside that character when it is not ASCII.
    const std::string_view word = text_.substr(start, pos_ - start);
    const std::size_t end = last + 1;

    if (word.size() >= 2 && word.ends_with("::")) {
        return fail(ParseErrorKind::InvalidTokenCharacter{std::string(word), U':', last});
    }
    if (auto kind = keyword_kind(word)) {
        return spanned(start, Token::plain(*kind), end);
    }
    if (word == "true" || word == "false") {
        return spanned(start, Token::boolean_token(word == "true"), end);
    }
    if (word.find('@') != std::string_view::npos) {
        return fail(ParseErrorKind::UnrecognizedToken{std::string(word), start});
    }
    return spanned(start, Token::symbol_token(std::string(word)), end);
}

} // namespace zarn_ast::lexer
