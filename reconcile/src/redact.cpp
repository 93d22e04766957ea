/*
 * Finds the sensitive parts of a connection string and blanks them out of other text.
 * connection_secrets() gathers the whole string, the user information of its URLs and the values
 * of its password keywords. Its list is meant to be passed to redact(), which works through it in
 * the given order and puts three asterisks in place of each match.
 */
#include "reconcile/redact.hpp"

#include <algorithm>

namespace reconcile {

namespace {

// The value after `key=` in a keyword/value or query text, up to white space or `&`; a
// single-quoted value up to its closing quote.
void add_keyword_values(std::string_view text, std::string_view key, std::vector<std::string>& out) {
    std::size_t at = 0;
    while ((at = text.find(key, at)) != std::string_view::npos) {
        std::size_t v = at + key.size();
        while (v < text.size() && text[v] == ' ')
            ++v;
        if (v >= text.size() || text[v] != '=') {
            at = v;
            continue;
        }
        ++v;
        while (v < text.size() && text[v] == ' ')
            ++v;
        std::size_t end = v;
        if (v < text.size() && text[v] == '\'') {
            // The search starts after the opening quote, so a quoted value may contain spaces and
            // ampersands. Without a closing quote, the rest of the text counts as the value.
            end = text.find('\'', v + 1);
            ++v;
            if (end == std::string_view::npos)
                end = text.size();
        } else {
            while (end < text.size() && text[end] != ' ' && text[end] != '&' && text[end] != '\t')
                ++end;
        }
        if (end > v)
            out.emplace_back(text.substr(v, end - v));
        at = end;
    }
}

} // namespace

std::vector<std::string> connection_secrets(std::string_view cs) {
    std::vector<std::string> out;
    if (!cs.empty())
        out.emplace_back(cs);
    // Every `scheme://user:password@` of the string (a list may hold several).
    std::size_t at = 0;
    while ((at = cs.find("://", at)) != std::string_view::npos) {
        const std::size_t start = at + 3;
        const std::size_t stop = cs.find_first_of("/?,", start);
        const std::string_view authority =
            cs.substr(start, stop == std::string_view::npos ? cs.npos : stop - start);
        // The last at sign divides user information from host, so u:p@q@host gives u:p@q, and then
        // p@q as the password.
        const std::size_t atsign = authority.rfind('@');
        if (atsign != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, atsign);
            out.emplace_back(userinfo);
            if (const std::size_t colon = userinfo.find(':');
                colon != std::string_view::npos && colon + 1 < userinfo.size())
                out.emplace_back(userinfo.substr(colon + 1));
        }
        at = start;
    }
    add_keyword_values(cs, "password", out);
    // Longest first, so a secret that contains another is replaced whole.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        // An empty string matches at every position, so the loop below would not end.
        if (secret.empty())
            continue;
        std::size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), "***");
            // Steps over the asterisks just written; otherwise a secret of a single asterisk would
            // match its own replacement forever.
            at += 3;
        }
    }
    return text;
}

} // namespace reconcile
