// The JSON text reader: one pass over the bytes, errors positioned where reading stopped.
#include "base/text.hpp"
#include "api/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>

namespace api::json {

namespace {

// These texts carry no position; at() adds line and column when one of them is turned into an
// Error.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that end the fast scan of a string: the quote, the backslash and control characters.
constexpr auto kStringStop = [] {
    // Indexed by unsigned byte value. Entries from 0x80 up stay false, so multi-byte UTF-8 runs
    // straight through the scan and is checked later on the finished string.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Returns -1 for a byte that is not a hex digit, so hex4 can test the sign. For example 'c' gives
// 2 + 10 = 12.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The kind tells which union member is live, so it has to be checked before a member is read.
// parse_number uses U64 for integers without a sign, I64 for negative ones, and F64 for the rest.
struct Number {
    Content::Kind kind;
    union {
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
};

// Discards parsed values: used to skip the values of unknown keys.
struct Discard {
    // The handler names match those of Build, because parse_value is a template that calls either
    // one. The syntax is still checked in full while values are dropped.
    void null() {}
    void boolean(bool) {}
    void u64(std::uint64_t) {}
    void i64(std::int64_t) {}
    void f64(double) {}
    void string(std::string_view) {}
    void key(std::string_view) {}
    void begin_array() {}
    void begin_object() {}
    void end() {}
    // Makes parse_str leave out the UTF-8 check for skipped strings. Escapes and control
    // characters are checked regardless.
    static constexpr bool validate = false;
};

// Passes each parse event on to a ContentBuilder. It holds only a reference, so the builder must
// outlive it.
struct Build {
    ContentBuilder& b;
    void null() { b.null(); }
    void boolean(bool v) { b.boolean(v); }
    void u64(std::uint64_t v) { b.u64(v); }
    void i64(std::int64_t v) { b.i64(v); }
    void f64(double v) { b.f64(v); }
    void string(std::string_view v) { b.string(v); }
    void key(std::string_view k) { b.key(k); }
    void begin_array() { b.begin_array(); }
    void begin_object() { b.begin_object(); }
    void end() { b.end(); }
    static constexpr bool validate = true;
};

class TextSource;

// Steps through the elements of an array whose opening bracket is already consumed. next() hands
// back the shared TextSource standing before the element, so the caller must read that element
// completely before asking for the next one.
class TextSeq final : public SeqAccess {
public:
    explicit TextSeq(TextSource& s) : s_(s) {}
    Result<Source*> next() override;

private:
    TextSource& s_;
    // True until one element has been announced; it decides whether next() requires a comma.
    bool first_ = true;
};

// Steps through the members of an object whose opening brace is already consumed. Calls must
// alternate: next_key(), then value(), then one read of the value, because all of them move the
// same cursor.
class TextMap final : public MapAccess {
public:
    explicit TextMap(TextSource& s) : s_(s) {}
    Result<std::optional<std::string_view>> next_key() override;
    Result<Source*> value() override;

private:
    TextSource& s_;
    bool first_ = true;
};

// A cursor over a borrowed byte buffer that serves every typed read. Typed readers skip white
// space, look at one byte, and then either parse the value or build a type error from it. Nested
// containers work on this same object, so cursor, depth budget and scratch buffers are shared by
// all levels.
class TextSource final : public Source {
public:
    explicit TextSource(std::string_view in) : p_(in.data()), n_(in.size()) {}

    Mode mode() const noexcept override { return Mode::Text; }

    // -- positions and errors
    Error at(std::size_t idx, std::string_view message) const {
        Error e{std::string(message)};
        position(idx, e);
        return e;
    }
    void position(std::size_t idx, Error& e) const {
        std::size_t line = 1, start = 0;
        for (std::size_t k = 0; k < idx; ++k)
            if (p_[k] == '\n') {
                ++line;
                start = k + 1;
            }
        e.line = line;
        e.column = idx - start;
    }
    // For errors about bytes already consumed: the position is the cursor itself.
    Error error(std::string_view m) const { return at(i_, m); }
    // For errors about the byte that was looked at but not consumed: it is counted as read. With
    // the cursor at 3 in a longer one-line text this reports column 4. At the end of input the
    // clamp keeps the position at n_.
    Error peek_error(std::string_view m) const { return at(std::min(n_, i_ + 1), m); }
    // Adds the cursor position only where none is set, so an error raised deeper in the input
    // keeps its own, more exact place.
    Error fix(Error e) const {
        if (!e.has_position())
            position(i_, e);
        return e;
    }
    Status fix(Status st) const {
        if (!st)
            return std::unexpected(fix(std::move(st.error())));
        return st;
    }

    // -- low level
    int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
    // Skips white space and returns the next byte without consuming it, or -1 at the end. The cast
    // to unsigned char keeps byte 0xFF distinct from that -1.
    int ws() {
        while (i_ < n_) {
            char c = p_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }
    // Makes no bounds check; call it only after peek() or ws() has shown that a byte is there.
    void eat() { ++i_; }

    // Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
    // consumed too, so for "nux" the error is at column 3. What follows the literal is not
    // examined: "nullx" passes here and fails when the caller looks for a separator or the end.
    Status ident(std::string_view rest) {
        for (char want : rest) {
            if (i_ >= n_)
                return std::unexpected(error(kEofValue));
            char got = p_[i_++];
            if (got != want)
                return std::unexpected(error(kExpectedIdent));
        }
        return {};
    }

    // Takes one level from the depth budget. Starting from 128, 127 nested containers succeed and
    // the 128th brings the count to 0 and fails. Each container that is closed normally must be
    // matched by leave().
    Status enter() {
        if (--depth_ == 0)
            return std::unexpected(peek_error(kRecursionLimit));
        return {};
    }
    void leave() { ++depth_; }

    // Reads a string after its opening quote. The result is either a view of the input (no escapes) or
    // of `scratch`.
    Result<std::string_view> parse_str(std::string& scratch, bool validate) {
        // Marks the first byte not yet copied to scratch; without escapes it stays at the start of
        // the string.
        std::size_t start = i_;
        bool copied = false;
        for (;;) {
            while (i_ < n_ && !kStringStop[static_cast<unsigned char>(p_[i_])])
                ++i_;
            // The scan stopped because the input ran out, so there is no byte to look at and the
            // closing quote is missing.
            if (i_ == n_)
                return std::unexpected(error(kEofString));
            char c = p_[i_];
            if (c == '"') {
                std::string_view out;
                if (!copied) {
                    // Without escapes nothing is copied, and the result stays valid as long as the
                    // input buffer does.
                    out = std::string_view(p_ + start, i_ - start);
                } else {
                    // Adds the plain run after the last escape. The returned view then points into
                    // scratch, and the next escaped string read with the same buffer overwrites
                    // it.
                    scratch.append(p_ + start, i_ - start);
                    out = scratch;
                }
                // The closing quote is consumed before the checks below, so their errors are
                // placed after the whole string.
                ++i_;
                // Buffered content indexes strings with 32 bits.
                if (out.size() > UINT32_MAX)
                    return std::unexpected(error("string too long"));
                // Checks the unescaped result as a whole, which covers both raw input bytes and
                // decoded escapes.
                if (validate && !base::text::valid_utf8(out))
                    return std::unexpected(error(kInvalidCodePoint));
                return out;
            }
            if (c == '\\') {
                // Only the first escape clears the buffer; later ones append to it. For a\nb the
                // run "a" is copied, the escape adds a newline, start moves to "b", and "b" is
                // appended at the closing quote.
                if (!copied) {
                    scratch.clear();
                    copied = true;
                }
                scratch.append(p_ + start, i_ - start);
                ++i_;
                if (auto st = parse_escape(scratch); !st)
                    return std::unexpected(std::move(st.error()));
                // Plain text resumes after the escape, so the escape's own bytes are not copied.
                start = i_;
                continue;
            }
            // Steps over the control character so that the error position counts it as read.
            ++i_;
            return std::unexpected(error(kControlChar));
        }
    }

    Result<std::uint16_t> hex4() {
        // The subtraction cannot wrap because the cursor never passes n_. With fewer than four
        // bytes left the cursor moves to the end, so the error is placed there.
        if (n_ - i_ < 4) {
            i_ = n_;
            return std::unexpected(error(kEofString));
        }
        int v = 0;
        bool ok = true;
        // Runs through all four bytes even after a bad one, so an invalid escape is reported after
        // the whole group. "00e9" gives 14 * 16 + 9 = 233.
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(p_[i_ + static_cast<std::size_t>(k)]);
            ok &= h >= 0;
            v = v * 16 + (h < 0 ? 0 : h);
        }
        i_ += 4;
        if (!ok)
            return std::unexpected(error(kInvalidEscape));
        // Four hex digits give at most 0xFFFF, so the cast loses nothing.
        return static_cast<std::uint16_t>(v);
    }

    Status parse_escape(std::string& out) {
        if (i_ >= n_)
            return std::unexpected(error(kEofString));
        char c = p_[i_++];
        switch (c) {
        case '"':
            out.push_back('"');
            return {};
        case '\\':
            out.push_back('\\');
            return {};
        case '/':
            out.push_back('/');
            return {};
        case 'b':
            out.push_back('\b');
            return {};
        case 'f':
            out.push_back('\f');
            return {};
        case 'n':
            out.push_back('\n');
            return {};
        case 'r':
            out.push_back('\r');
            return {};
        case 't':
            out.push_back('\t');
            return {};
        case 'u':
            break;
        default:
            return std::unexpected(error(kInvalidEscape));
        }
        auto n = hex4();
        if (!n)
            return std::unexpected(std::move(n.error()));
        std::uint32_t cp = *n;
        // A trailing surrogate cannot come first, as there is no leading half to join it with.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::unexpected(error(kLoneSurrogate));
        // Outside the surrogate ranges one escape is a complete code point.
        if (cp < 0xD800 || cp > 0xDBFF) {
            base::text::append_utf8(out, cp);
            return {};
        }
        // A leading surrogate: a trailing one must follow as a second escape.
        if (i_ >= n_)
            return std::unexpected(error(kEofString));
        // The byte in place of the backslash is consumed before the error, so the position
        // includes it.
        if (p_[i_] != '\\') {
            ++i_;
            return std::unexpected(error(kEndOfHexEscape));
        }
        ++i_;
        if (i_ >= n_)
            return std::unexpected(error(kEofString));
        if (p_[i_] != 'u') {
            ++i_;
            return std::unexpected(error(kEndOfHexEscape));
        }
        ++i_;
        auto n2 = hex4();
        if (!n2)
            return std::unexpected(std::move(n2.error()));
        // Here the second escape is well formed but is not a trailing surrogate, so the pair
        // cannot be joined.
        if (*n2 < 0xDC00 || *n2 > 0xDFFF)
            return std::unexpected(error(kLoneSurrogate));
        // Each half supplies ten bits. For D83D and DE00: 0x3D shifted by 10 is 0xF400, joined
        // with 0x200 is 0xF600, and adding 0x10000 gives U+1F600.
        base::text::append_utf8(out, (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000);
        return {};
    }

    // A number; the sign (if any) has been consumed when `positive` is false.
    Result<Number> parse_number(bool positive) {
        // Looks back one byte to include the minus sign, since from_chars below reads the number
        // again from here. The caller must therefore have consumed exactly that sign.
        const std::size_t start = positive ? i_ : i_ - 1;
        if (i_ >= n_)
            return std::unexpected(error(kEofValue));
        char c = p_[i_++];
        std::uint64_t significand = 0;
        bool is_float = false;
        bool overflow = false;
        if (c == '0') {
            // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails. The second digit is
            // not consumed, hence peek_error.
            if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9')
                return std::unexpected(peek_error(kInvalidNumber));
        } else if (c >= '1' && c <= '9') {
            significand = static_cast<std::uint64_t>(c - '0');
            while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
                auto digit = static_cast<std::uint64_t>(p_[i_] - '0');
                // Tests before multiplying, so the product cannot wrap. For 18446744073709551615
                // the last digit 5 leaves a limit of 1844674407370955161, which the significand
                // just meets; a last digit 6 lowers the limit by one and sets overflow.
                if (!overflow && (significand > (UINT64_MAX - digit) / 10))
                    overflow = true;
                // After an overflow the digits are still consumed but no longer added; the value
                // then comes from the text by way of from_chars.
                if (!overflow)
                    significand = significand * 10 + digit;
                ++i_;
            }
        } else {
            return std::unexpected(error(kInvalidNumber));
        }
        if (i_ < n_ && p_[i_] == '.') {
            ++i_;
            is_float = true;
            if (i_ >= n_)
                return std::unexpected(peek_error(kEofValue));
            // At least one digit must follow the point, so "1." and "1.e5" are rejected.
            if (!(p_[i_] >= '0' && p_[i_] <= '9'))
                return std::unexpected(peek_error(kInvalidNumber));
            while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9')
                ++i_;
        }
        if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
            ++i_;
            is_float = true;
            if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-'))
                ++i_;
            if (i_ >= n_)
                return std::unexpected(error(kEofValue));
            // Likewise an exponent needs a digit after its optional sign; "1e+" fails.
            char d = p_[i_++];
            if (!(d >= '0' && d <= '9'))
                return std::unexpected(error(kInvalidNumber));
            while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9')
                ++i_;
        }
        Number num;
        if (!is_float && !overflow) {
            if (positive) {
                num.kind = Content::Kind::U64;
                num.u = significand;
                return num;
            }
            // Zero is left out so that "-0" becomes a float and keeps its sign. The upper bound is
            // 2^63, the magnitude of INT64_MIN; anything larger also becomes a float.
            if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
                num.kind = Content::Kind::I64;
                // 2^63 does not fit a signed 64-bit integer, so it cannot be cast and then negated
                // like the other values.
                num.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                                : -static_cast<std::int64_t>(significand);
                return num;
            }
        }
        // Floats, negative zero and integers beyond 64 bits.
        double v = 0;
        // The text has already passed the JSON grammar above, which matters because from_chars by
        // itself accepts forms that JSON does not. It also ignores the locale.
        auto r = std::from_chars(p_ + start, p_ + i_, v);
        // from_chars uses this one code for too large and too small and leaves v unchanged, so the
        // text has to be examined to tell them apart.
        if (r.ec == std::errc::result_out_of_range) {
            if (overflows(start))
                return std::unexpected(error(kNumberOutOfRange));
            // Numbers too small for a double become zero with their sign kept: "-1e-400" gives
            // -0.0.
            v = p_[start] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || std::isinf(v)) {
            return std::unexpected(error(kNumberOutOfRange));
        }
        num.kind = Content::Kind::F64;
        num.f = v;
        return num;
    }

    // Whether a number that does not fit a double is too large (rather than too small).
    bool overflows(std::size_t start) const {
        std::string_view s(p_ + start, i_ - start);
        long long exp = 0;
        auto e = s.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::size_t k = e + 1;
            bool neg = false;
            if (k < s.size() && (s[k] == '+' || s[k] == '-'))
                neg = s[k++] == '-';
            // The cap keeps a very long exponent from overflowing long long, and is far beyond the
            // range of a double anyway.
            for (; k < s.size(); ++k)
                exp = std::min<long long>(exp * 10 + (s[k] - '0'), 1'000'000'000);
            if (neg)
                exp = -exp;
        }
        std::string_view mant = s.substr(0, e);
        long long int_digits = 0;
        bool leading = true;
        long long frac_zeros = 0;
        bool in_frac = false;
        for (char c : mant) {
            if (c == '.') {
                in_frac = true;
                continue;
            }
            if (c < '0' || c > '9')
                continue;
            if (!in_frac) {
                // Counts integer digits from the first nonzero one; zeros after it count, zeros
                // before it do not.
                if (c != '0' || !leading) {
                    leading = false;
                    ++int_digits;
                }
            } else if (leading) {
                // Only zeros between the point and the first nonzero digit matter, and only if the
                // integer part was zero.
                if (c == '0')
                    ++frac_zeros;
                else
                    leading = false;
            }
        }
        // Estimates the power of ten from the place of the first nonzero digit. "1e400" gives 1 +
        // 400 = 401, too large; "0.001e-400" gives -2 - 400 = -402, too small. This is a usable
        // test only because the number is already known not to fit.
        long long magnitude = (int_digits > 0 ? int_digits : -frac_zeros) + exp;
        return magnitude > 0;
    }

    // Called with the cursor on the value's first byte, after white space. If the value is itself
    // malformed, that syntax error is returned in place of the type mismatch.
    Error describe_invalid(std::string_view expecting) {
        // Reads the offending value (scalars are consumed) to describe it.
        int c = peek();
        switch (c) {
        case 'n':
            eat();
            if (auto st = ident("ull"); !st)
                return st.error();
            return fix(msg::invalid_type(msg::unexpected_null(), expecting));
        case 't':
            eat();
            if (auto st = ident("rue"); !st)
                return st.error();
            return fix(msg::invalid_type(msg::unexpected_bool(true), expecting));
        case 'f':
            eat();
            if (auto st = ident("alse"); !st)
                return st.error();
            return fix(msg::invalid_type(msg::unexpected_bool(false), expecting));
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            bool positive = c != '-';
            // parse_number(false) looks back for the sign, so the sign must be consumed first.
            if (!positive)
                eat();
            auto n = parse_number(positive);
            if (!n)
                return n.error();
            return fix(msg::invalid_type(describe(*n), expecting));
        }
        case '"': {
            eat();
            auto s = parse_str(scratch_, true);
            if (!s)
                return s.error();
            return fix(msg::invalid_type(msg::unexpected_string(*s), expecting));
        }
        case '[':
            // Containers are not read; the cursor stays on the bracket and only the kind of
            // container is named.
            return fix(msg::invalid_type(msg::unexpected_seq(), expecting));
        case '{':
            return fix(msg::invalid_type(msg::unexpected_map(), expecting));
        default:
            return peek_error(kExpectedValue);
        }
    }

    static std::string describe(const Number& n) {
        switch (n.kind) {
        case Content::Kind::U64:
            return msg::unexpected_unsigned(n.u);
        case Content::Kind::I64:
            return msg::unexpected_signed(n.i);
        default:
            return msg::unexpected_float(n.f);
        }
    }

    // Reads a number for an integer or float field.
    Result<Number> number_for(std::string_view expecting) {
        // Everything that starts with a minus or a digit goes to parse_number, and range checks
        // are left to the callers. Other values become a type error that names what was expected.
        int c = ws();
        if (c < 0)
            return std::unexpected(peek_error(kEofValue));
        if (c == '-') {
            eat();
            return parse_number(false);
        }
        if (c >= '0' && c <= '9')
            return parse_number(true);
        return std::unexpected(describe_invalid(expecting));
    }

    // -- Source
    Status read_string(std::string& out, std::string_view expecting) override {
        int c = ws();
        if (c < 0)
            return std::unexpected(peek_error(kEofValue));
        if (c != '"')
            return std::unexpected(describe_invalid(expecting));
        eat();
        auto s = parse_str(scratch_, true);
        if (!s)
            return std::unexpected(std::move(s.error()));
        // Copies the text, since the view may point into scratch_, which later reads reuse.
        out.assign(*s);
        return {};
    }

    Status read_bool(bool& out) override {
        int c = ws();
        if (c < 0)
            return std::unexpected(peek_error(kEofValue));
        if (c == 't') {
            eat();
            // Set before the rest of the word is checked, so out means something only when the
            // call succeeds.
            out = true;
            return ident("rue");
        }
        if (c == 'f') {
            eat();
            out = false;
            return ident("alse");
        }
        return std::unexpected(describe_invalid("a boolean"));
    }

    // The caller supplies both the largest value its type holds and the text that names the type
    // in messages. Integers that do not fit are invalid values, while floats are an invalid type,
    // even "1.0".
    Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view width) override {
        auto n = number_for(width);
        if (!n)
            return std::unexpected(std::move(n.error()));
        switch (n->kind) {
        case Content::Kind::U64:
            if (n->u > max)
                return std::unexpected(fix(msg::invalid_value(describe(*n), width)));
            out = n->u;
            return {};
        case Content::Kind::I64:
            // parse_number gives this kind only to negative integers, so no comparison is needed
            // to refuse them.
            return std::unexpected(fix(msg::invalid_value(describe(*n), width)));
        default:
            return std::unexpected(fix(msg::invalid_type(describe(*n), width)));
        }
    }

    Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                       std::string_view width) override {
        auto n = number_for(width);
        if (!n)
            return std::unexpected(std::move(n.error()));
        switch (n->kind) {
        case Content::Kind::U64:
            // Compares as unsigned, so values above INT64_MAX are refused before the cast below
            // could change them. With a max of 127, an input of 200 stops here.
            if (n->u > static_cast<std::uint64_t>(max))
                return std::unexpected(fix(msg::invalid_value(describe(*n), width)));
            out = static_cast<std::int64_t>(n->u);
            return {};
        case Content::Kind::I64:
            if (n->i < min || n->i > max)
                return std::unexpected(fix(msg::invalid_value(describe(*n), width)));
            out = n->i;
            return {};
        default:
            return std::unexpected(fix(msg::invalid_type(describe(*n), width)));
        }
    }

    Status read_float(double& out, std::string_view expecting) override {
        auto n = number_for(expecting);
        if (!n)
            return std::unexpected(std::move(n.error()));
        // Integers are accepted for float fields. Magnitudes above 2^53 may be rounded by the
        // conversion.
        out = n->kind == Content::Kind::U64   ? static_cast<double>(n->u)
              : n->kind == Content::Kind::I64 ? static_cast<double>(n->i)
                                              : n->f;
        return {};
    }

    // False means that only white space was consumed, so the value can still be read by another
    // call. End of input also gives false and is left for the next read to report. A leading 'n'
    // commits to null, and any other word is then an error.
    Result<bool> read_null() override {
        if (ws() == 'n') {
            eat();
            if (auto st = ident("ull"); !st)
                return std::unexpected(std::move(st.error()));
            return true;
        }
        return false;
    }

    Status read_content(ContentBuilder& into) override {
        Build b{into};
        return parse_value(b);
    }

    Status skip() override {
        Discard d;
        return parse_value(d);
    }

    // One complete value, iteratively (any depth up to the recursion limit).
    template <class H> Status parse_value(H& h) {
        // One entry per open container: true for an object.
        std::vector<bool> stack;
        // Each pass reads one scalar or opening bracket; the inner loop then closes containers
        // until another value is due. For [[],1] the inner array opens and closes, the comma leads
        // back here for 1, and the last bracket empties the stack. Keeping the nesting in a vector
        // means deep input does not use up the call stack.
        for (;;) {
            // -- a value starts here
            int c = ws();
            if (c < 0)
                return std::unexpected(peek_error(kEofValue));
            // Tells the inner loop that a bracket has just been opened, where neither a comma nor
            // a previous element exists.
            bool opened = false;
            switch (c) {
            case 'n':
                eat();
                if (auto st = ident("ull"); !st)
                    return st;
                h.null();
                break;
            case 't':
                eat();
                if (auto st = ident("rue"); !st)
                    return st;
                h.boolean(true);
                break;
            case 'f':
                eat();
                if (auto st = ident("alse"); !st)
                    return st;
                h.boolean(false);
                break;
            case '"': {
                eat();
                auto s = parse_str(scratch_, H::validate);
                if (!s)
                    return std::unexpected(std::move(s.error()));
                h.string(*s);
                break;
            }
            case '[':
            case '{':
                // The limit is tested while the cursor is still on the bracket. The same budget
                // covers containers opened through read_container and read_enum.
                if (auto st = enter(); !st)
                    return st;
                eat();
                stack.push_back(c == '{');
                c == '{' ? h.begin_object() : h.begin_array();
                opened = true;
                break;
            default: {
                bool positive = c != '-';
                // No value starts with this byte, so it is refused before parse_number is called.
                if (c != '-' && !(c >= '0' && c <= '9'))
                    return std::unexpected(peek_error(kExpectedValue));
                if (!positive)
                    eat();
                auto n = parse_number(positive);
                if (!n)
                    return std::unexpected(std::move(n.error()));
                if (n->kind == Content::Kind::U64)
                    h.u64(n->u);
                else if (n->kind == Content::Kind::I64)
                    h.i64(n->i);
                else
                    h.f64(n->f);
            }
            }
            // -- after a value (or just after an opening bracket): close containers or find the next value
            for (;;) {
                // The outermost value is complete. Whatever follows is left unread for the caller
                // to judge.
                if (stack.empty())
                    return {};
                const bool object = stack.back();
                int d = ws();
                bool more;
                if (d < 0)
                    return std::unexpected(peek_error(object ? kEofObject : kEofList));
                // Accepts a close after a value as well as directly after the opening, which
                // allows empty containers.
                if (d == (object ? '}' : ']')) {
                    more = false;
                } else if (opened) {
                    more = true;
                } else if (d == ',') {
                    eat();
                    int e = ws();
                    // Looks past the comma for a closing bracket, so "[1,]" is reported as a
                    // trailing comma and not as a missing value.
                    if (e == (object ? '}' : ']'))
                        return std::unexpected(peek_error(kTrailingComma));
                    if (e < 0)
                        return std::unexpected(peek_error(kEofValue));
                    more = true;
                } else {
                    return std::unexpected(peek_error(object ? kExpectedObjectEnd : kExpectedListEnd));
                }
                if (!more) {
                    eat();
                    leave();
                    stack.pop_back();
                    h.end();
                    // The closed container now counts as a finished value of its parent, so a
                    // comma or another close must come next.
                    opened = false;
                    continue;
                }
                // In an object the key and colon are read here, so the outer loop only ever meets
                // the start of a value.
                if (object) {
                    int k = ws();
                    if (k != '"')
                        return std::unexpected(peek_error(kKeyMustBeString));
                    eat();
                    auto key = parse_str(key_, H::validate);
                    if (!key)
                        return std::unexpected(std::move(key.error()));
                    h.key(*key);
                    if (auto st = colon(); !st)
                        return st;
                }
                break;
            }
        }
    }

    // End of input is reported as an unfinished object, since a colon is only wanted between a key
    // and its value.
    Status colon() {
        int c = ws();
        if (c == ':') {
            eat();
            return {};
        }
        if (c < 0)
            return std::unexpected(peek_error(kEofObject));
        return std::unexpected(peek_error(kExpectedColon));
    }

    // Closes an array after its body has run. A body may stop before the last element, so a comma
    // can still be waiting: if two elements are taken from [1,2,3], the result is "trailing
    // characters", while "[1,2,]" gives "trailing comma".
    Status end_seq() {
        int c = ws();
        if (c == ']') {
            eat();
            return {};
        }
        if (c == ',') {
            eat();
            if (ws() == ']')
                return std::unexpected(peek_error(kTrailingComma));
            return std::unexpected(peek_error(kTrailingCharacters));
        }
        if (c < 0)
            return std::unexpected(peek_error(kEofList));
        return std::unexpected(peek_error(kExpectedListEnd));
    }

    // Closes an object after its body has run. A comma left here is an error at once, so a body
    // has to call next_key() until it returns no key.
    Status end_map() {
        int c = ws();
        if (c == '}') {
            eat();
            return {};
        }
        if (c == ',')
            return std::unexpected(peek_error(kTrailingComma));
        if (c < 0)
            return std::unexpected(peek_error(kEofObject));
        return std::unexpected(peek_error(kTrailingCharacters));
    }

    // A null seq or map means that the caller does not accept that shape; such a container is then
    // described as a type mismatch. The callbacks are run before this call returns.
    Status read_container(std::string_view expecting, const SeqBody* seq, const MapBody* map) override {
        int c = ws();
        if (c < 0)
            return std::unexpected(peek_error(kEofValue));
        if ((c == '[' && seq) || (c == '{' && map)) {
            if (auto st = enter(); !st)
                return st;
            eat();
            Status ret;
            Status end;
            if (c == '[') {
                TextSeq access(*this);
                ret = (*seq)(access);
                // Gives the level back before the closing bracket is read, whether or not the body
                // succeeded.
                leave();
                end = end_seq();
            } else {
                TextMap access(*this);
                ret = (*map)(access);
                leave();
                end = end_map();
            }
            // The closing step has run even if the body failed, but the body's error takes
            // precedence. If that error has no position yet, it gets the cursor after the closing
            // step, usually just past the bracket.
            if (!ret)
                return fix(std::move(ret));
            return fix(std::move(end));
        }
        return std::unexpected(describe_invalid(expecting));
    }

    // Reads a string and sets index to its place in names, so callers depend on the order of that
    // list. index is unchanged on failure.
    Status read_variant_identifier(std::span<const std::string_view> names, std::size_t& index) override {
        int c = ws();
        if (c < 0)
            return std::unexpected(peek_error(kEofValue));
        if (c != '"')
            return std::unexpected(describe_invalid("variant identifier"));
        eat();
        auto s = parse_str(scratch_, true);
        if (!s)
            return std::unexpected(std::move(s.error()));
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == *s) {
                index = k;
                return {};
            }
        return std::unexpected(fix(msg::unknown_variant(*s, names)));
    }

    Status read_enum(std::span<const std::string_view> names,
                     FnRef<Status(std::size_t, VariantAccess&)> variant) override;

    // Top level: after the value only white space may follow.
    Status finish() {
        // Anything but white space after the value is an error, as in "[1] x".
        if (ws() >= 0)
            return std::unexpected(peek_error(kTrailingCharacters));
        return {};
    }

    friend class TextSeq;
    friend class TextMap;

private:
    // Borrowed from the caller and never freed here. Reads are bounded by n_, so no terminating
    // zero is needed.
    const char* p_;
    std::size_t n_;
    // Index of the next unread byte; it stays between 0 and n_, which the end checks rely on.
    std::size_t i_ = 0;
    // Container levels still available, lowered by enter() and raised by leave().
    int depth_ = 128;
    // Holds unescaped string values, and is reused by each read that meets an escape.
    std::string scratch_;
    // Separate from scratch_, so reading a string value does not disturb a key view still in use.
    // An escaped key inside a nested object does overwrite it.
    std::string key_;
};

// Returns null at the closing bracket and leaves that bracket unread, because end_seq expects to
// consume it.
Result<Source*> TextSeq::next() {
    int c = s_.ws();
    if (c == ']')
        return nullptr;
    if (c < 0)
        return std::unexpected(s_.peek_error(kEofList));
    // Each element but the first needs a comma before it, and after that comma a closing bracket
    // is refused.
    if (!first_) {
        if (c != ',')
            return std::unexpected(s_.peek_error(kExpectedListEnd));
        s_.eat();
        c = s_.ws();
        if (c == ']')
            return std::unexpected(s_.peek_error(kTrailingComma));
        if (c < 0)
            return std::unexpected(s_.peek_error(kEofValue));
    }
    first_ = false;
    // The same source is returned each time, with its cursor on the first byte of the element.
    return &s_;
}

// An empty optional marks the end of the object; the brace stays unread for end_map. A returned
// key may point into key_, so copy it if it must survive the reading of nested objects.
Result<std::optional<std::string_view>> TextMap::next_key() {
    int c = s_.ws();
    if (c == '}')
        return std::optional<std::string_view>{};
    if (c < 0)
        return std::unexpected(s_.peek_error(kEofObject));
    if (!first_) {
        if (c != ',')
            return std::unexpected(s_.peek_error(kExpectedObjectEnd));
        s_.eat();
        c = s_.ws();
        if (c == '}')
            return std::unexpected(s_.peek_error(kTrailingComma));
        if (c < 0)
            return std::unexpected(s_.peek_error(kEofValue));
    }
    first_ = false;
    if (c != '"')
        return std::unexpected(s_.peek_error(kKeyMustBeString));
    s_.eat();
    auto key = s_.parse_str(s_.key_, true);
    if (!key)
        return std::unexpected(std::move(key.error()));
    return std::optional<std::string_view>{*key};
}

// Consumes the colon, so it must be called once per key, before anything of the value is read.
Result<Source*> TextMap::value() {
    if (auto st = s_.colon(); !st)
        return std::unexpected(std::move(st.error()));
    return &s_;
}

// A variant written as {"name": content}.
class TextVariant final : public VariantAccess {
public:
    explicit TextVariant(TextSource& s) : s_(s) {}
    // Accepts only null as the content, as in {"name": null}. read_null has already skipped white
    // space when it returns false, so peek() sees the offending value directly.
    Status unit() override {
        auto is_null = s_.read_null();
        if (!is_null)
            return std::unexpected(std::move(is_null.error()));
        if (*is_null)
            return {};
        if (s_.peek() < 0)
            return std::unexpected(s_.peek_error(kEofValue));
        return std::unexpected(s_.describe_invalid("unit"));
    }
    // read_enum has consumed the name and the colon, so the source already stands before the
    // content.
    Result<Source*> newtype() override { return &s_; }
    Status struct_variant(std::string_view expecting, const SeqBody* seq, const MapBody* map) override {
        return s_.read_container(expecting, seq, map);
    }

private:
    TextSource& s_;
};

// A variant written as its bare name.
class TextUnitVariant final : public VariantAccess {
public:
    Status unit() override { return {}; }
    Result<Source*> newtype() override {
        // This class holds no source, so no position is attached here.
        return std::unexpected(msg::invalid_type(msg::unexpected_unit_variant(), "newtype variant"));
    }
    Status struct_variant(std::string_view, const SeqBody*, const MapBody*) override {
        return std::unexpected(msg::invalid_type(msg::unexpected_unit_variant(), "struct variant"));
    }
};

// Accepts a bare string or an object with a single member, and runs the callback with the matching
// access object. The callback must read the whole content in the object form, since the closing
// brace is looked for right after it.
Status TextSource::read_enum(std::span<const std::string_view> names,
                             FnRef<Status(std::size_t, VariantAccess&)> variant) {
    int c = ws();
    std::size_t index = 0;
    if (c == '"') {
        if (auto st = read_variant_identifier(names, index); !st)
            return st;
        TextUnitVariant va;
        return variant(index, va);
    }
    if (c == '{') {
        if (auto st = enter(); !st)
            return st;
        eat();
        // The key is read by the same routine as a bare name, so both forms share the name lookup
        // and its errors.
        if (auto st = read_variant_identifier(names, index); !st)
            return st;
        if (auto st = colon(); !st)
            return st;
        TextVariant va(*this);
        if (auto st = variant(index, va); !st)
            return st;
        leave();
        int d = ws();
        // Only one member is allowed: in {"A":1,"B":2} the comma after 1 ends in an error.
        if (d == '}') {
            eat();
            return {};
        }
        if (d < 0)
            return std::unexpected(error(kEofObject));
        return std::unexpected(error(kExpectedValue));
    }
    if (c < 0)
        return std::unexpected(peek_error(kEofValue));
    return std::unexpected(peek_error(kExpectedValue));
}

} // namespace

bool valid_utf8(std::string_view bytes) noexcept {
    return base::text::valid_utf8(bytes);
}

namespace detail {
// The body must read exactly one value; finish() then refuses anything after it. The source lives
// only for this call, so the body must not keep it or any view into its buffers.
Status decode_text(std::string_view text, bool, FnRef<Status(Source&)> body) {
    TextSource s(text);
    if (auto st = body(s); !st)
        return st;
    return s.finish();
}
} // namespace detail

// Strings are checked for UTF-8 here because read_content uses Build. The builder is finished only
// after the whole text, including its end, has been accepted.
Result<Content> parse(std::string_view text, bool merge_duplicate_keys) {
    ContentBuilder b(merge_duplicate_keys);
    auto st = detail::decode_text(text, true, [&](Source& s) { return s.read_content(b); });
    if (!st)
        return std::unexpected(std::move(st.error()));
    return b.finish();
}

// Returns at most limit bytes and gives no sign that more were waiting, so a result of exactly
// that length may be incomplete. A limit of 0 reads nothing.
Result<std::string> read_limited(std::istream& in, std::size_t limit) {
    std::string bytes;
    char buf[8192];
    while (bytes.size() < limit) {
        // Asks for no more than the remaining allowance: a limit of 10000 means one request for
        // 8192 bytes and one for 1808.
        in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - bytes.size())));
        // Appended before the state is tested, because the last short read sets eof and still
        // delivers bytes.
        bytes.append(buf, static_cast<std::size_t>(in.gcount()));
        if (in.bad())
            return std::unexpected(Error{"failed to read input"});
        // The zero count also ends the loop for a stream that has failed without reporting bad or
        // eof, which would otherwise repeat forever.
        if (in.eof() || in.gcount() == 0)
            break;
    }
    return bytes;
}

// Parses with merging of duplicate keys switched on, then converts the buffered content to a tree;
// a parse error is passed on with its position.
Result<Tree> parse_tree(std::string_view text) {
    auto c = parse(text, true);
    if (!c)
        return std::unexpected(std::move(c.error()));
    return c->to_tree();
}

} // namespace api::json
