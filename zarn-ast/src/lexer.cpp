#include "zarn_ast/lexer.hpp"
#include "base/text.hpp"
#include "name_hash.hpp"
#include "name_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarn_ast::lexer {
namespace {

using enum detail::LeadClass;
using detail::lead_classes;
using detail::LeadClass;
using detail::single_kinds;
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

// A word of at most eight bytes as one number, its first byte lowest. Words of one length differ
// exactly when their numbers do.
constexpr std::uint64_t packed(std::string_view word) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < word.size() && i < 8; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
    }
    return value;
}

// `packed(word)` for a word of one to eight bytes followed by at least `8 - word.size()` more
// readable bytes: one load, the bytes past the word masked off.
std::uint64_t packed_at(std::string_view word) {
    if constexpr (std::endian::native != std::endian::little) {
        return packed(word);
    }
    std::uint64_t value = 0;
    std::memcpy(&value, word.data(), 8);
    return value & (~std::uint64_t{0} >> (64 - 8 * word.size()));
}

// A keyword, `true` or `false` of at most eight bytes, in the slot of the table below where its
// bytes taken as one number (`packed`) land.
struct ShortKeyword {
    std::uint64_t key = 0;
    std::uint8_t size = 0; // 0 in a free slot, which no word matches
    TokenKind kind = TokenKind::Semicolon;
    bool boolean = false; // the value, for `true` and `false`
};

// Words are found by a hash of their bytes into a table where each keyword has a slot of its own, and
// one comparison: a search by length and then by bytes takes a branch (or a jump through a table) on
// each, and the lengths of the words that follow one another are hard to predict. The multiplier was
// picked so that the keywords land in distinct slots; the table below does not compile otherwise.
constexpr unsigned short_keyword_bits = 5;
constexpr std::uint64_t short_keyword_multiplier = 0xc3ef98b79efb2991ULL;

constexpr std::size_t short_keyword_slot(std::uint64_t key) {
    return static_cast<std::size_t>((key * short_keyword_multiplier) >> (64 - short_keyword_bits));
}

constexpr std::array<ShortKeyword, std::size_t{1} << short_keyword_bits> short_keywords = [] {
    using K = TokenKind;
    constexpr std::pair<std::string_view, TokenKind> words[] = {
        {"in", K::In},           {"if", K::If},           {"or", K::Or},
        {"on", K::On},           {"and", K::And},         {"not", K::Not},
        {"iff", K::Iff},         {"mod", K::Mod},         {"rem", K::Rem},
        {"type", K::Type},       {"test", K::Test},       {"true", K::Boolean},
        {"setup", K::Setup},     {"debug", K::Debug},     {"print", K::Print},
        {"false", K::Boolean},   {"global", K::Global},   {"assert", K::Assert},
        {"forall", K::Forall},   {"matches", K::Matches}, {"declare", K::Declare},
        {"fixture", K::Fixture}, {"extends", K::Extends}, {"@nonrec", K::NonRec},
        {"matches!", K::MatchesBang}
    };
    std::array<ShortKeyword, std::size_t{1} << short_keyword_bits> table{};
    for (const auto& [word, kind] : words) {
        ShortKeyword& slot = table[short_keyword_slot(packed(word))];
        if (slot.size != 0) {
            throw "two keywords share a slot: pick another multiplier";
        }
        slot = ShortKeyword{packed(word), static_cast<std::uint8_t>(word.size()), kind, word == "true"};
    }
    return table;
}();

// The keyword, `true` or `false` of `size` bytes, at most eight, that are `key` taken as one number
// (`packed`), or null.
[[gnu::always_inline]] inline const ShortKeyword* short_keyword(std::size_t size, std::uint64_t key) {
    const ShortKeyword& slot = short_keywords[short_keyword_slot(key)];
    // One test for both: the bytes alone do not tell a word from the same word followed by zero bytes.
    return ((slot.key ^ key) | (slot.size ^ size)) == 0 ? &slot : nullptr;
}

// Keywords, `true` and `false`: the few longer than eight bytes one by one, the others in the table.
// `readable` bytes may be read from the word's start.
[[gnu::always_inline]] inline std::optional<TokenKind> keyword_kind(std::string_view word,
                                                                    std::size_t readable) {
    using K = TokenKind;
    if (word.size() > 8) {
        if (word == "@noinline") {
            return K::NoInline;
        }
        if (word == "assert_not") {
            return K::AssertNot;
        }
        if (word == "@current_unix_time") {
            return K::CurrentUnixTime;
        }
        return std::nullopt;
    }
    const ShortKeyword* keyword = short_keyword(word.size(), readable >= 8 ? packed_at(word) : packed(word));
    return keyword != nullptr ? std::optional(keyword->kind) : std::nullopt;
}

// What an ASCII byte means to the lexer, looked up once per byte.
enum ByteClass : std::uint8_t {
    WordByte,  // continues a symbol
    EndsWord,  // ends a symbol without being consumed
    Question,  // `?`: taken into a symbol and ends it
    ColonByte, // `:`: one ends a symbol, two join names
    BangByte,  // `!`: ends a symbol, except right after `matches`
    AtByte,    // `@`: continues a symbol, which then is no name
    WideByte,  // starts or continues a multi-byte character, which is decoded to check it
};

constexpr std::array<ByteClass, 256> byte_classes = [] {
    std::array<ByteClass, 256> t{};
    for (std::size_t b = 0; b < 256; ++b) {
        t[b] = b < 0x80 ? WordByte : WideByte;
    }
    for (unsigned char c : std::string_view("\n\r\t\f ;<=>[\\]^`{|}~\"#$%&'()*+,-./")) {
        t[c] = EndsWord;
    }
    t['?'] = Question;
    t[':'] = ColonByte;
    t['!'] = BangByte;
    t['@'] = AtByte;
    return t;
}();

// Bytes that a string literal takes as they are.
constexpr std::array<bool, 256> plain_string_bytes = [] {
    std::array<bool, 256> t{};
    for (std::size_t b = 0; b < 0x80; ++b) {
        t[b] = b != '"' && b != '\n' && b != '\\';
    }
    return t;
}();

// Runs of word bytes and of plain string bytes, which make up most of a text, are skipped sixteen
// bytes at a time where the machine compares bytes in parallel. A vector test only takes bytes that
// the byte loop after it would take as well, and stops at or before the first byte that ends the
// run; the byte loop then decides exactly where the run ends.
#if defined(__SSE2__)
// How many of the 16 bytes at `p`, from the first on, are ASCII letters, digits or `_`.
unsigned common_word_bytes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Each range is moved to the bottom of the signed bytes, where one comparison tests it; the
    // addition wraps around, and only the bytes of the range land there.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                          _mm_set1_epi8(static_cast<char>(-128 + 26)));
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                         _mm_set1_epi8(static_cast<char>(-128 + 10)));
    const __m128i taken = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    // The bit past the sixteen tells the compiler that the count is at most 16.
    return static_cast<unsigned>(
        std::countr_zero(~static_cast<unsigned>(_mm_movemask_epi8(taken)) | 0x10000U));
}
#endif

// The run of plain string bytes at the start of 16 bytes, and whether the closing quote follows it
// within them, told from the same load rather than from a load of the byte after the run.
struct StringRun {
    unsigned taken;
    bool closed;
};

#if defined(__SSE2__)
StringRun common_string_run(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    const __m128i stops =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    // The sign bits of `v` mark the bytes past ASCII.
    const auto ends = quotes | static_cast<unsigned>(_mm_movemask_epi8(stops) | _mm_movemask_epi8(v));
    const auto taken = static_cast<unsigned>(std::countr_zero(ends | 0x10000U));
    // Past the sixteen bytes the shift leaves no quote.
    return StringRun{taken, ((quotes >> taken) & 1U) != 0};
}
#else
StringRun common_string_run(const char* p) {
    unsigned taken = 0;
    while (taken < 16 && plain_string_bytes[static_cast<unsigned char>(p[taken])]) {
        ++taken;
    }
    return StringRun{taken, taken < 16 && p[taken] == '"'};
}
#endif

// The offset of the first byte from `pos` on that a string literal does not take as it is, or the
// text's size.
std::size_t string_run_end(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
    while (pos + 16 <= text.size()) {
        const unsigned taken = common_string_run(text.data() + pos).taken;
        pos += taken;
        if (taken < 16) {
            return pos;
        }
    }
#endif
    while (pos < text.size() && plain_string_bytes[static_cast<unsigned char>(text[pos])]) {
        ++pos;
    }
    return pos;
}

constexpr std::optional<TokenKind> single_char_token(unsigned char c) {
    switch (c) {
    case ':':
        return TokenKind::Colon;
    case ',':
        return TokenKind::Comma;
    case '[':
        return TokenKind::LeftBracket;
    case ']':
        return TokenKind::RightBracket;
    case '(':
        return TokenKind::LeftParen;
    case ')':
        return TokenKind::RightParen;
    case '{':
        return TokenKind::LeftBrace;
    case '}':
        return TokenKind::RightBrace;
    case '=':
        return TokenKind::Equals;
    case ';':
        return TokenKind::Semicolon;
    case '+':
        return TokenKind::Plus;
    case '-':
        return TokenKind::Minus;
    case '*':
        return TokenKind::Star;
    case '/':
        return TokenKind::Slash;
    default:
        return std::nullopt;
    }
}

// ASCII punctuation that can start no token.
constexpr bool is_stray_punctuation(unsigned char c) {
    switch (c) {
    case '$':
    case '%':
    case '&':
    case '\'':
    case '.':
    case '?':
    case '\\':
    case '^':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

constexpr bool is_ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The byte length of the UTF-8 character at `pos` (not at the end), and its scalar value; 0 when
// the bytes there are no well-formed character (stray continuation bytes, overlong forms,
// surrogates, values past U+10FFFF, truncated sequences).
std::size_t char_at(std::string_view text, std::size_t pos, char32_t& c) {
    const auto d = base::text::decode_utf8(text, pos);
    if (!d.valid) {
        return 0;
    }
    c = d.code_point;
    return d.length;
}

// The end of the comment whose text starts at `pos`: its line break or the end of the text. Sets
// `malformed` and returns the offset of the first byte that is no well-formed character, if any.
std::size_t comment_end(std::string_view text, std::size_t pos, bool& malformed) {
    while (pos < text.size()) {
        const auto d = static_cast<unsigned char>(text[pos]);
        if (d == '\n' || d == '\r') {
            break;
        }
        if (d < 0x80) {
            ++pos;
            continue;
        }
        char32_t c = 0;
        const std::size_t len = char_at(text, pos, c);
        if (len == 0) {
            malformed = true;
            return pos;
        }
        pos += len;
    }
    return pos;
}

Fed token(TokenView& out, TokenKind kind, std::size_t start, std::size_t end) {
    out.kind = kind;
    out.start = start;
    out.end = end;
    return Fed::Token;
}

} // namespace

namespace detail {

constexpr std::array<LeadClass, 256> lead_classes = [] {
    std::array<LeadClass, 256> t{};
    for (std::size_t b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        if (c == 0) {
            t[b] = LeadNul;
        } else if (c >= 0x80) {
            t[b] = LeadWide;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            t[b] = LeadSpace;
        } else if (c == '#') {
            t[b] = LeadComment;
        } else if (c == '"') {
            t[b] = LeadQuote;
        } else if (is_ascii_digit(c)) {
            t[b] = LeadDigit;
        } else if (single_char_token(c)) {
            t[b] = LeadSingle;
        } else if (c == '<' || c == '>') {
            t[b] = LeadCompare;
        } else if (c == '!') {
            t[b] = LeadBang;
        } else if (c == '@') {
            t[b] = LeadAt;
        } else if (is_stray_punctuation(c)) {
            t[b] = LeadStray;
        } else {
            t[b] = LeadWord;
        }
    }
    return t;
}();

constexpr std::array<TokenKind, 128> single_kinds = [] {
    std::array<TokenKind, 128> t{};
    for (std::size_t b = 0; b < 128; ++b) {
        t[b] = single_char_token(static_cast<unsigned char>(b)).value_or(TokenKind::Semicolon);
    }
    return t;
}();

} // namespace detail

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

Lexer::Lexer(const std::string& text, std::size_t from, FeedWatcher* watcher)
    : text_(text), pos_(from), watcher_(watcher) {}

LexResult Lexer::next() {
    TokenView view;
    auto scanned = scan(view);
    if (!scanned) {
        return std::unexpected(std::move(scanned.error()));
    }
    if (!*scanned) {
        return std::optional<SpannedToken>{};
    }
    Token token{view.kind, view.kind == TokenKind::Integer ? view.integer : 0, view.boolean, {}};
    if (view.kind == TokenKind::String || view.kind == TokenKind::Symbol) {
        token.text.assign(view.text);
    }
    return std::optional<SpannedToken>{SpannedToken{view.start, std::move(token), view.end}};
}

ScanResult Lexer::scan(TokenView& out) {
    switch (feed(out)) {
    case Fed::Token:
    case Fed::Rebuilt:
        return true;
    case Fed::End:
        return false;
    case Fed::Error:
        break;
    }
    return std::unexpected(take_error());
}

Fed Lexer::read_string(TokenView& out, std::size_t start) {
    const char* const data = text_.data();
    // Most strings are short: ASCII content without escapes up to a closing quote within the sixteen
    // bytes after the opening one is a view of the text. Any other string, and one too near the end
    // to load those bytes, is read by the general scanner, which yields the same token.
    if (start + 17 <= text_.size()) {
        const StringRun run = common_string_run(data + start + 1);
        if (run.closed) {
            const std::size_t close = start + 1 + run.taken;
            pos_ = close + 1;
            out.text = std::string_view(data + start + 1, run.taken);
            return token(out, TokenKind::String, start, close + 1);
        }
    }
    pos_ = start;
    return scan_string(out, start);
}

Fed Lexer::read_word(TokenView& out, std::size_t start) {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    std::size_t end = start + 1;
    // The class of the byte at `end`, once it is known; most words end at a byte that ends any word.
    ByteClass cls = WordByte;
#if defined(__SSE2__)
    if (end + 16 <= size) {
        const unsigned taken = common_word_bytes(data + end);
        if (taken == 16) {
            // Longer than any word the loads below read at once: the general scanner reads it again.
            return scan_word(out, start);
        }
        end += taken;
        cls = byte_classes[static_cast<unsigned char>(data[end])];
    }
#endif
    if (cls != EndsWord) {
        while (end < size) {
            cls = byte_classes[static_cast<unsigned char>(data[end])];
            if (cls != WordByte) {
                break;
            }
            ++end;
        }
        // A lone `:` ends the word as any other end does; `::` joins names.
        if (end < size && cls != EndsWord &&
            !(cls == ColonByte && (end + 1 == size || data[end + 1] != ':'))) {
            return feed_rare(out, start);
        }
    }
    // ASCII word bytes only: the word ends after its last byte and holds no `::`.
    pos_ = end;
    const std::size_t length = end - start;
    if (std::endian::native != std::endian::little || length > 8 || size - start < 8) {
        return long_word(out, start, end);
    }
    // Most words are short: one load of their bytes serves both the keyword match and the hash.
    const std::uint64_t key = packed_at(std::string_view(data + start, length));
    if (const ShortKeyword* keyword = short_keyword(length, key)) {
        out.boolean = keyword->boolean;
        return token(out, keyword->kind, start, end);
    }
    out.text = std::string_view(data + start, length);
    out.hash = zarn_ast::detail::short_name_hash(length, key);
    terms::detail::prefetch_name(out.hash);
    return token(out, TokenKind::Symbol, start, end);
}

// Out of line, so that the common path of short words keeps all it needs in scratch registers.
Fed Lexer::long_word(TokenView& out, std::size_t start, std::size_t end) {
    const char* const data = text_.data() + start;
    const std::size_t length = end - start;
    if (std::endian::native != std::endian::little || length <= 8 || length > 16 ||
        text_.size() - start < 16) {
        // The word again, from its start, where its bytes cannot be loaded as two words.
        return scan_word(out, start);
    }
    // Most long words: two loads serve both the keyword match and the hash. The words read here hold
    // no `@`, so the one keyword of these lengths they can be is `assert_not`.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::memcpy(&first, data, 8);
    std::memcpy(&second, data + 8, 8);
    second &= ~std::uint64_t{0} >> (8 * (16 - length));
    if (length == 10 && first == packed("assert_n") && second == packed("ot")) {
        return token(out, TokenKind::AssertNot, start, end);
    }
    out.text = std::string_view(data, length);
    out.hash = zarn_ast::detail::two_word_name_hash(length, first, second);
    terms::detail::prefetch_name(out.hash);
    return token(out, TokenKind::Symbol, start, end);
}

// Works on bytes: every token starts with an ASCII byte or is a symbol, so only symbols,
// strings and comments ever decode a multi-byte character, and then only to check it.
Fed Lexer::feed_rare(TokenView& out, std::size_t pos) {
    const std::string_view text = text_;
    // Skip whitespace and comments.
    LeadClass lead;
    bool commented = false;
    for (;;) {
        if (pos >= text.size()) {
            pos_ = pos;
            if (watcher_ != nullptr) {
                watcher_->ended(out);
            }
            return Fed::End;
        }
        lead = lead_classes[static_cast<unsigned char>(text[pos])];
        if (lead == LeadSpace) {
            ++pos;
            continue;
        }
        if (lead != LeadComment) {
            break;
        }
        bool malformed = false;
        pos = comment_end(text, pos + 1, malformed);
        if (malformed) {
            pos_ = pos;
            return invalid_encoding(pos);
        }
        commented = true;
    }
    pos_ = pos;
    if (commented) {
        // The token after comments is as common as any other: the common path reads it, and comes
        // back here, with no comment left to skip, only for what it does not read itself.
        return feed(out);
    }

    const std::size_t start = pos;
    const auto b = static_cast<unsigned char>(text[start]);
    switch (lead) {
    case LeadWord:
    case LeadNul:
    case LeadAt:
        return scan_word(out, start);
    case LeadQuote:
        return scan_string(out, start);
    case LeadDigit:
        return scan_integer(out, start);
    case LeadSingle:
        pos_ = start + 1;
        return token(out, single_kinds[b], start, start + 1);
    case LeadCompare:
        if (start + 1 < text.size() && text[start + 1] == '=') {
            pos_ = start + 2;
            return token(out, b == '<' ? TokenKind::LessEqual : TokenKind::GreaterEqual, start, start + 2);
        }
        pos_ = start + 1;
        return token(out, b == '<' ? TokenKind::Less : TokenKind::Greater, start, start + 1);
    case LeadBang: {
        const std::size_t next = start + 1;
        if (next >= text.size()) {
            return fail(ParseErrorKind::InvalidTokenCharacter{"!=", U'\0', next});
        }
        char32_t c = 0;
        if (char_at(text, next, c) == 0) {
            return invalid_encoding(next);
        }
        if (c != U'=') {
            return fail(ParseErrorKind::InvalidTokenCharacter{"!=", c, next});
        }
        pos_ = start + 2;
        return token(out, TokenKind::NotEqual, start, start + 2);
    }
    case LeadStray:
        return fail(ParseErrorKind::InvalidTokenCharacter{"", b, start});
    case LeadWide: {
        char32_t c = 0;
        if (char_at(text, start, c) == 0) {
            return invalid_encoding(start);
        }
        return scan_word(out, start);
    }
    case LeadSpace:
    case LeadComment:
        break;
    }
    return scan_word(out, start);
}

Fed Lexer::scan_string(TokenView& out, std::size_t start) {
    const std::string_view text = text_;
    // The content stays a view of the text until the first escape; from there on it is built
    // in the buffer.
    bool buffered = false;
    std::size_t pos = start + 1;
    auto content = [&] {
        return buffered ? std::string(buffer_) : std::string(text.substr(start + 1, pos - start - 1));
    };
    while (true) {
        // A run of ASCII bytes other than the quote, a line break and the backslash needs no look
        // at each byte on its own.
        const std::size_t run = string_run_end(text, pos);
        if (buffered) {
            buffer_.append(text.substr(pos, run - pos));
        }
        pos = run;
        if (pos >= text.size()) {
            return fail(ParseErrorKind::InvalidTokenCharacter{content(), U'\0', start});
        }
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b == '"') {
            pos_ = pos + 1;
            if (buffered) {
                out.text = buffer_;
                token(out, TokenKind::String, start, pos + 1);
                if (watcher_ != nullptr) {
                    watcher_->rebuilt(out);
                }
                return Fed::Rebuilt;
            }
            out.text = text.substr(start + 1, pos - start - 1);
            return token(out, TokenKind::String, start, pos + 1);
        }
        if (b == '\n') {
            return fail(ParseErrorKind::InvalidTokenCharacter{content(), U'\n', pos});
        }
        if (b == '\\') {
            if (!buffered) {
                buffer_.assign(text.substr(start + 1, pos - start - 1));
                buffered = true;
            }
            const std::size_t backslash = pos++;
            if (pos >= text.size()) {
                return fail(ParseErrorKind::InvalidTokenCharacter{content(), U'\0', backslash});
            }
            char32_t c = 0;
            const std::size_t len = char_at(text, pos, c);
            if (len == 0) {
                return invalid_encoding(pos);
            }
            switch (c) {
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
                buffer_.append(text.substr(pos, len));
                break;
            }
            pos += len;
            continue;
        }
        std::size_t len = 1;
        if (b >= 0x80) {
            char32_t c = 0;
            len = char_at(text, pos, c);
            if (len == 0) {
                return invalid_encoding(pos);
            }
        }
        if (buffered) {
            buffer_.append(text.substr(pos, len));
        }
        pos += len;
    }
}

Fed Lexer::scan_integer(TokenView& out, std::size_t start) {
    // Eighteen digits stay below the largest value, whatever they are: only a longer run needs each
    // digit checked.
    constexpr std::size_t unchecked_digits = 18;
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    const std::size_t unchecked_end = std::min(size, start + unchecked_digits);
    std::uint64_t value = 0;
    std::size_t pos = start;
    while (pos < unchecked_end && is_ascii_digit(static_cast<unsigned char>(data[pos]))) {
        value = value * 10 + static_cast<std::uint64_t>(data[pos] - '0');
        ++pos;
    }
    if (pos < size && is_ascii_digit(static_cast<unsigned char>(data[pos]))) {
        return long_integer(out, start);
    }
    pos_ = pos;
    out.integer = static_cast<std::int64_t>(value);
    return token(out, TokenKind::Integer, start, pos);
}

Fed Lexer::long_integer(TokenView& out, std::size_t start) {
    constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::string_view text = text_;
    std::uint64_t value = 0;
    bool overflow = false;
    std::size_t pos = start;
    while (pos < text.size() && is_ascii_digit(static_cast<unsigned char>(text[pos]))) {
        const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
        if (!overflow) {
            if (value > (max - digit) / 10) {
                overflow = true;
            } else {
                value = value * 10 + digit;
            }
        }
        ++pos;
    }
    if (overflow) {
        return fail(ParseErrorKind::IntegerOverflow{std::string(text.substr(start, pos - start)), start});
    }
    pos_ = pos;
    out.integer = static_cast<std::int64_t>(value);
    return token(out, TokenKind::Integer, start, pos);
}

Fed Lexer::scan_word(TokenView& out, std::size_t start) {
    const std::string_view text = text_;
    // The first character is taken whatever it is; the caller has checked its encoding.
    std::size_t last = start; // offset of the last character taken into the word
    std::size_t pos = start;
    bool at_sign = text[start] == '@';
    if (static_cast<unsigned char>(text[start]) < 0x80) {
        ++pos;
    } else {
        char32_t c = 0;
        pos += char_at(text, start, c);
    }
    while (pos < text.size()) {
        const ByteClass cls = byte_classes[static_cast<unsigned char>(text[pos])];
        if (cls == WordByte) {
            last = pos++;
            continue;
        }
        if (cls == WideByte) {
            char32_t c = 0;
            const std::size_t len = char_at(text, pos, c);
            if (len == 0) {
                return invalid_encoding(pos);
            }
            last = pos;
            pos += len;
            continue;
        }
        if (cls == AtByte) {
            at_sign = true;
            last = pos++;
            continue;
        }
        if (cls == BangByte && text.substr(start, pos - start) == "matches") {
            last = pos++;
            break;
        }
        if (cls == Question) {
            last = pos++;
            break;
        }
        if (cls == ColonByte && pos + 1 < text.size() && text[pos + 1] == ':') {
            last = pos + 1;
            pos += 2;
            continue;
        }
        break;
    }
    pos_ = pos;
    // The word is every byte consumed; its end is one past the first byte of its last
    // character, which falls inside that character when it is not ASCII.
    const std::string_view word = text.substr(start, pos - start);
    const std::size_t end = last + 1;

    if (word.size() >= 2 && word.ends_with("::")) {
        return fail(ParseErrorKind::InvalidTokenCharacter{std::string(word), U':', last});
    }
    if (auto kind = keyword_kind(word, text.size() - start)) {
        if (*kind == TokenKind::Boolean) {
            out.boolean = word.size() == 4;
        }
        return token(out, *kind, start, end);
    }
    if (at_sign) {
        return fail(ParseErrorKind::UnrecognizedToken{std::string(word), start});
    }
    out.text = word;
    out.hash = zarn_ast::detail::name_hash(word.data(), word.size(), text.size() - start);
    terms::detail::prefetch_name(out.hash);
    return token(out, TokenKind::Symbol, start, end);
}

} // namespace zarn_ast::lexer
