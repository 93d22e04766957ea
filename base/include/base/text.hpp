#pragma once

// UTF-8 decoding and the escaping of text for the places it is written to. Every
// escaper walks the text through the one decoder below and differs only in which
// characters it escapes and how.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::text {

// Bytes of the UTF-8 character whose first byte is `lead`, from the lead byte
// alone; a byte that cannot start a character counts as one.
constexpr std::size_t char_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

struct Utf8Char {
    char32_t code_point; // U+FFFD when not valid
    std::size_t length;  // bytes taken, at least one
    bool valid;
};

// The character that starts at `at` (< text.size()). A byte that starts no
// well-formed character (cut short, a stray continuation byte, an overlong form,
// a surrogate or a value past U+10FFFF) is taken alone and reported not valid.
inline Utf8Char decode_utf8(std::string_view text, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80)
        return {b0, 1, true};
    constexpr Utf8Char kInvalid{0xFFFD, 1, false};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return kInvalid;
    }
    if (text.size() - at < len)
        return kInvalid;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if ((b & 0xC0) != 0x80)
            return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return kInvalid;
    return {cp, len, true};
}

// Whether the whole text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// The UTF-8 form of `code_point` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Walks `text` one character at a time and appends each one either through
// `escape(out, c, bytes)`, which returns false to have the character's own bytes
// appended instead, or as it is.
template <class Escape> void escape_into(std::string& out, std::string_view text, Escape escape) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        const std::string_view bytes = text.substr(i, c.length);
        if (!escape(out, c, bytes))
            out.append(bytes);
        i += c.length;
    }
}

// The backslash escape of a quote, a backslash, \n, \r, \t or \0; empty for
// any other character.
constexpr std::string_view short_escape(char32_t c) {
    switch (c) {
    case U'"':
        return "\\\"";
    case U'\\':
        return "\\\\";
    case U'\n':
        return "\\n";
    case U'\r':
        return "\\r";
    case U'\t':
        return "\\t";
    case U'\0':
        return "\\0";
    default:
        return {};
    }
}

// "\u{1b}": the escape of a character by its code point in hex.
void append_code_point_escape(std::string& out, char32_t code_point);

// The debug form of a text: in double quotes, with quotes, backslashes and
// \n \r \t \0 escaped, and every other ASCII control character as \u{…}.
std::string debug_quoted(std::string_view text);

} // namespace base::text
