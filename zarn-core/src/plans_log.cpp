#include "plans_log.hpp"

#include <fmt/format.h>

namespace zarn_core::plans_log {

std::string field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        switch (c) {
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
            // C1 controls (NEL among them) in UTF-8.
            out += fmt::format("\\u{{{:x}}}", next(1));
            i += 1;
        } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
            // Line and paragraph separators.
            out += fmt::format("\\u{{20{:x}}}", next(2) - 0x80);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace zarn_core::plans_log
