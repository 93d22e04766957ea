/*
 * Compares and lower-cases names by code point instead of by byte. Both the edit distance and the
 * non-ASCII lower-casing first run their input through one tolerant UTF-8 decoder, while pure
 * ASCII input to the lower-casing skips it. The only shared state is a locale handle, made on
 * first use and kept for the life of the process.
 */
#include "zarn_core/text.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <numeric>
#include <vector>

namespace zarn_core::text {
namespace {

// Decodes UTF-8 into scalar values; a byte that does not start a valid sequence stands for itself.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = base::text::decode_utf8(s, i);
        out.push_back(c.valid ? c.code_point : static_cast<unsigned char>(s[i]));
        i += c.length;
    }
    return out;
}

// The static is initialised once, even with concurrent callers. It is null when the locale cannot
// be created, and `to_lower` then copies non-ASCII characters unchanged.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

} // namespace

std::size_t levenshtein(std::string_view a, std::string_view b) {
    const auto x = decode(a);
    const auto y = decode(b);
    if (x.empty()) {
        return y.size();
    }
    if (y.empty()) {
        return x.size();
    }
    // One row replaces the full table: after round i, `row[j]` is the distance between the first i
    // characters of `x` and the first j of `y`. "cat" and "cut" give 1.
    std::vector<std::size_t> row(y.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            // Saved before the overwrite, because the next column needs the previous round's value
            // as its diagonal.
            const std::size_t up = row[j];
            const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[y.size()];
}

std::string to_lower(std::string_view s) {
    // Names are mostly ASCII: those need no decoding.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return ascii_lower(s);
    }
    std::string out;
    out.reserve(s.size());
    const locale_t loc = utf8_locale();
    for (char32_t cp : decode(s)) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        } else if (loc != static_cast<locale_t>(nullptr) && cp <= 0x10FFFF) {
            base::text::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
        } else {
            base::text::append_utf8(out, cp);
        }
    }
    return out;
}

// Bytes of multi-byte characters lie outside A to Z, so they pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

} // namespace zarn_core::text
