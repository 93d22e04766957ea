// The shared UTF-8 decoder and the escapers built on it.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/overloaded.hpp"
#include "base/text.hpp"

namespace {

using base::text::decode_utf8;

// Each case is decoded at offset 0 and then checked as a whole text. All are shorter than eight
// bytes, so valid_utf8 takes them through the decoder and not the block loop.
TEST(Utf8, DecodesOneCharacterOrOneInvalidByte) {
    struct Case {
        std::string text;
        char32_t code_point;
        std::size_t length;
        bool valid;
    };
    // The rejected multi-byte forms decode to values that the final range check refuses: C0 AF and
    // E0 80 AF both give 0x2F, below the minimum for their length, ED A0 80 gives 0xD800 and F4 90
    // 80 80 gives 0x110000. A real U+FFFD in the text is told apart from a failure by its valid
    // flag and its length of 3.
    const std::vector<Case> cases = {
        {"a", U'a', 1, true},
        {"\xc3\xa9", 0xE9, 2, true},
        {"\xe2\x80\xa8", 0x2028, 3, true},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
        {"\xef\xbf\xbd", 0xFFFD, 3, true},
        {"\x80", 0xFFFD, 1, false},             // stray continuation byte
        {"\xc3", 0xFFFD, 1, false},             // cut short
        {"\xe2\x80", 0xFFFD, 1, false},         // cut short
        {"\xc3(", 0xFFFD, 1, false},            // no continuation
        {"\xc0\xaf", 0xFFFD, 1, false},         // overlong
        {"\xe0\x80\xaf", 0xFFFD, 1, false},     // overlong
        {"\xed\xa0\x80", 0xFFFD, 1, false},     // surrogate
        {"\xf4\x90\x80\x80", 0xFFFD, 1, false}, // past U+10FFFF
        {"\xff", 0xFFFD, 1, false},
    };
    for (const Case& c : cases) {
        const auto d = decode_utf8(c.text, 0);
        EXPECT_EQ(d.code_point, c.code_point) << c.text;
        EXPECT_EQ(d.length, c.length) << c.text;
        EXPECT_EQ(d.valid, c.valid) << c.text;
        EXPECT_EQ(base::text::valid_utf8(c.text), c.valid) << c.text;
    }
    // The ASCII fast path hands over to the decoder mid-text.
    EXPECT_TRUE(base::text::valid_utf8("0123456789abcdef\xc3\xa9xyz"));
    // Two blocks of eight are skipped, then the lone lead byte is found cut short.
    EXPECT_FALSE(base::text::valid_utf8("0123456789abcdef\xc3"));
    EXPECT_EQ(base::text::char_length(0xF0), 4u);
    // A continuation byte counts as one, so a walk by lead byte still moves forward.
    EXPECT_EQ(base::text::char_length(0x80), 1u);
}

// One code point for each encoded length from one to four bytes.
TEST(Utf8, EncodesWhatItDecodes) {
    for (char32_t cp : {U'a', char32_t{0xE9}, char32_t{0x2028}, char32_t{0x1F600}}) {
        std::string out;
        base::text::append_utf8(out, cp);
        const auto d = decode_utf8(out, 0);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.code_point, cp);
        // Equal lengths mean the encoder wrote no bytes beyond the character.
        EXPECT_EQ(d.length, out.size());
    }
}

TEST(Escape, DebugQuotedForm) {
    // The zero byte needs an explicit length, as a string built from the bare literal would stop
    // before it and be empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x1b[31m\x7f", "\"\\u{1b}[31m\\u{7f}\""},
        {"\xc3\xa9 \xff", "\"\xc3\xa9 \xff\""}, // other bytes pass unchanged
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base::text::debug_quoted(in), out);
}

// The callback sees three characters in four bytes, and the recorded lengths 1, 2, 1 show that the
// two bytes of the accented letter arrive together.
TEST(Escape, EachCharacterOnceThroughTheCallback) {
    std::string out;
    std::vector<std::size_t> lengths;
    base::text::escape_into(out, "a\xc3\xa9\x80",
                            [&](std::string& o, const base::text::Utf8Char& c, std::string_view) {
                                lengths.push_back(c.length);
                                if (!c.valid) {
                                    o += "?";
                                    // True means the callback has written its own replacement, so
                                    // the stray byte is not copied as well.
                                    return true;
                                }
                                // False leaves the copying to escape_into, which is how the first
                                // two characters reach the output unchanged.
                                return false;
                            });
    EXPECT_EQ(out, "a\xc3\xa9?");
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 1}));
}

TEST(Overloaded, PicksTheAlternative) {
    std::variant<int, std::string> v = std::string("x");
    // The variant holds a string, so the second lambda answers with 2; the int one would give 1.
    EXPECT_EQ(std::visit(base::overloaded{[](int) { return 1; }, [](const std::string&) { return 2; }}, v),
              2);
}

} // namespace
