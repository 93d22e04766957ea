/*
 * Reads CSV text one record at a time straight from a stream's buffer. Each call to next() runs a
 * small state machine over single characters, inside or outside quotes, and checks each finished
 * field as UTF-8 before it joins the record. A call ends in one of three ways: a record, an empty
 * optional at the end of input, or an error text that names a line. Between calls only the stream
 * position and the line counter carry over.
 */
#include "data_bindings/csv_reader.hpp"

#include <fmt/core.h>

namespace data_bindings::csv_reader {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        // C0 and C1 could only start overlong two-byte forms, and leads above F4 would go past
        // U+10FFFF. The length test has to come before the reads of s[i + k] below, because a
        // sequence may be cut off at the end of the string.
        if (len == 0 || i + len > s.size() || (len == 2 && c < 0xC2) || (len == 4 && c > 0xF4))
            return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        if (len == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // E0 followed by less than A0 is an overlong form, and ED followed by A0 or more
            // encodes a surrogate (U+D800 to U+DFFF).
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))
                return false;
        }
        if (len == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // F0 followed by less than 90 is overlong, and F4 90 80 80 would be U+110000, one past
            // the last code point.
            if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
                return false;
        }
        i += len;
    }
    return true;
}

} // namespace

std::expected<std::optional<std::vector<std::string>>, std::string> Reader::next() {
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;       // inside a quoted field
    bool any = false;          // read anything of this record
    bool quoted_field = false; // the record's first field was quoted (so "" is a record)
    // Taken on entry, since line_ moves on while line breaks inside quotes are read.
    const std::size_t start_line = line_;
    std::streambuf* buf = in_.rdbuf();
    if (buf == nullptr)
        return std::unexpected(std::string("no input"));
    auto finish_field = [&]() -> std::optional<std::string> {
        if (!valid_utf8(field))
            return fmt::format("stream did not contain valid UTF-8 (record at line {})", start_line);
        record.push_back(std::move(field));
        field.clear();
        return std::nullopt;
    };
    for (;;) {
        const int got = buf->sbumpc();
        if (got == std::char_traits<char>::eof()) {
            if (quoted)
                return std::unexpected(
                    fmt::format("unterminated quoted field (record at line {})", start_line));
            if (!any)
                return std::optional<std::vector<std::string>>{};
            // Input that ends without a line break still yields its last record: `a,b` at the end
            // gives two fields.
            if (auto e = finish_field())
                return std::unexpected(*e);
            return std::optional<std::vector<std::string>>{std::move(record)};
        }
        any = true;
        const char c = static_cast<char>(got);
        if (quoted) {
            if (c == '"') {
                // A doubled quote inside a quoted field stands for one quote, so `"a""b"` reads as
                // a"b. A single quote ends the quoted part.
                if (buf->sgetc() == '"') {
                    buf->sbumpc();
                    field += '"';
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n')
                    ++line_;
                field += c;
            }
            continue;
        }
        // A quote opens a quoted part only while the field is still empty; in `a"b` it is an
        // ordinary character.
        if (c == '"' && field.empty()) {
            quoted = true;
            quoted_field = true;
        } else if (c == ',') {
            quoted_field = true;
            if (auto e = finish_field())
                return std::unexpected(*e);
        } else if (c == '\n' || c == '\r') {
            // A record ends at LF, CR or CRLF; a line with nothing on it is no record.
            if (c == '\r' && buf->sgetc() == '\n')
                buf->sbumpc();
            ++line_;
            // A line holding just `""` also has an empty record and an empty field here, and
            // quoted_field is what tells it from a blank line.
            if (record.empty() && field.empty() && !quoted_field) {
                any = false;
                continue;
            }
            quoted_field = false;
            if (auto e = finish_field())
                return std::unexpected(*e);
            return std::optional<std::vector<std::string>>{std::move(record)};
        } else {
            field += c;
        }
    }
}

} // namespace data_bindings::csv_reader
