/*
 * Drops an event whose level is off for its target; otherwise redacts URL user information in the
 * message and in a copy of the fields, then passes both to the logging facade.
 */
#include "http_log.hpp"

#include <vector>

#include "cli/client/redact.hpp"

namespace cli::client::http_log {

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    if (!enabled(level, target))
        return;
    std::vector<Field> shown;
    shown.reserve(fields.size());
    for (const Field& f : fields)
        shown.push_back(Field{f.name, redact_url_user_info(f.value)});
    base::log::emit(level, target, redact_url_user_info(message), shown);
}

} // namespace cli::client::http_log
