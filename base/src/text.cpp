/*
 * Checks, encodes and escapes UTF-8 on top of the header's decoder. Validation skips plain ASCII
 * in blocks and decodes the rest, while debug_quoted supplies the escaping choices to escape_into.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace base::text {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII runs eight bytes at a time.
        while (text.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            // The mask picks the top bit of each of the eight bytes, so one non-ASCII byte sends
            // the block to the decoder, whatever the byte order.
            if (w & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        // A text whose ASCII blocks end exactly at its end has no byte left, and decode_utf8 needs
        // one.
        if (i == text.size())
            break;
        const Utf8Char c = decode_utf8(text, i);
        if (!c.valid)
            return false;
        i += c.length;
    }
    return true;
}

// Each trailing byte carries six bits: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_code_point_escape(std::string& out, char32_t code_point) {
    // Doubled braces print as literal ones around the hex number.
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    escape_into(out, text, [](std::string& o, const Utf8Char& c, std::string_view) {
        // Keeps the original byte instead of writing the decoder's U+FFFD.
        if (!c.valid)
            return false;
        if (const auto e = short_escape(c.code_point); !e.empty()) {
            o += e;
            return true;
        }
        if (c.code_point < 0x20 || c.code_point == 0x7F) {
            append_code_point_escape(o, c.code_point);
            return true;
        }
        return false;
    });
    out += '"';
    return out;
}

} // namespace base::text
