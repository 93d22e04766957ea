#include "plans_log.hpp"

#include "base/text.hpp"

namespace zarn_core::plans_log {

std::string field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    base::text::escape_into(out, text, [](std::string& o, const base::text::Utf8Char& c, std::string_view) {
        if (!c.valid) {
            return false;
        }
        // Quotes and backslashes stay: the value is not quoted.
        const char32_t cp = c.code_point;
        if (cp == U'\n' || cp == U'\r' || cp == U'\t') {
            o += base::text::short_escape(cp);
            return true;
        }
        // C0 and C1 controls (NEL among them), and the line and paragraph separators.
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
            base::text::append_code_point_escape(o, cp);
            return true;
        }
        return false;
    });
    return out;
}

} // namespace zarn_core::plans_log
