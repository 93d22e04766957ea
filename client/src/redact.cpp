#include "cli/client/redact.hpp"

#include <cctype>

namespace cli::client {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Replaces the user information of every URL: from "://" to the authority's last '@'. The authority
// ends where a URL parser ends it (at '/', '?' or '#'), or at white space. A backslash does not end it
// here: in a quoted YAML or JSON text it escapes a quote that may be part of the password.
std::string hide_url_user_info(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t sep = text.find("://", from);
        if (sep == std::string_view::npos)
            break;
        const std::size_t start = sep + 3;
        std::size_t end = start;
        std::size_t at = std::string_view::npos;
        while (end < text.size()) {
            const char c = text[end];
            if (c == '/' || c == '?' || c == '#' || is_space(c))
                break;
            if (c == '@')
                at = end;
            ++end;
        }
        if (at != std::string_view::npos) {
            out.append(text.substr(copied, start - copied));
            out.append(kRedacted);
            copied = at;
        }
        from = end > start ? end : start;
    }
    out.append(text.substr(copied));
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Replaces the value after every "...password=" or "...password:" (a quote may close the key, and
// blanks may surround the sign). An unquoted value ends at white space; a quoted one at the end of
// the line, since its closing quote may be escaped in ways that depend on where the text came from.
std::string hide_password_values(std::string_view text) {
    constexpr std::string_view kKey = "password";
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i + kKey.size() <= text.size()) {
        if (!equals_ignoring_case(text.substr(i, kKey.size()), kKey)) {
            ++i;
            continue;
        }
        std::size_t j = i + kKey.size();
        if (j < text.size() && (text[j] == '"' || text[j] == '\''))
            ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
            ++j;
        if (j >= text.size() || (text[j] != '=' && text[j] != ':')) {
            i += kKey.size();
            continue;
        }
        ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
            ++j;
        std::size_t end = j;
        if (end < text.size() && (text[end] == '"' || text[end] == '\'')) {
            while (end < text.size() && text[end] != '\n' && text[end] != '\r')
                ++end;
        } else {
            while (end < text.size() && !is_space(text[end]))
                ++end;
        }
        if (end > j) {
            out.append(text.substr(copied, j - copied));
            out.append(kRedacted);
            copied = end;
        }
        i = end > j ? end : j;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace

std::string redact_url_user_info(std::string_view text) {
    if (text.find("://") == std::string_view::npos)
        return std::string(text);
    return hide_url_user_info(text);
}

std::string redact_connection_secrets(std::string_view text) {
    return hide_password_values(hide_url_user_info(text));
}

} // namespace cli::client
