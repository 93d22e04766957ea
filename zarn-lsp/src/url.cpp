#include "url.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zarn_lsp::url {

namespace {

using Set = bool (*)(unsigned char);

// The upper bound takes in DEL and the bytes of multi-byte UTF-8, so é (C3 A9) becomes %C3%A9.
// This set and those built on it leave out '%', so an escape already in the input is not encoded
// twice.
bool c0_control_set(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}
bool fragment_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) {
    return query_set(c) || c == '\'';
}
bool path_set(unsigned char c) {
    return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Covers the characters that separate parts of an authority, so a stored user name or password
// cannot be mistaken for structure when the URL is read again.
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '|';
}

void percent_encode(std::string& out, std::string_view in, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (set(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// An escape that is cut short or has a non-hex digit is kept as written: `%41b` gives `Ab`, while
// `%4` and `%zz` stay. The result can hold any byte, so callers must check it after decoding.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// No value means there is no port to leave out, so whatever port such a URL names is kept.
std::optional<std::uint32_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// Zero is tested separately because kForbidden, built from a literal, ends before its terminating
// zero.
bool forbidden_host(unsigned char c) {
    static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
    return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
           kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}
// parse_domain applies this after decoding, so a '%' still present is refused: `%2541` decodes to
// `%41`, which is no valid host.
bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// An IPv6 address in brackets: only its characters are checked; the text is kept, lower-cased.
std::optional<std::string> parse_ipv6(std::string_view host) {
    // The caller has seen the opening bracket. Fewer than three characters leaves nothing between
    // the brackets, so `[]` is refused.
    if (host.size() < 3 || host.back() != ']')
        return std::nullopt;
    std::string out;
    for (char c : host.substr(1, host.size() - 2)) {
        if (!(is_digit(c) || hex_value(c) >= 0 || c == ':' || c == '.'))
            return std::nullopt;
        out += lower(c);
    }
    return "[" + out + "]";
}

// The host of a special URL: percent-decoded, lower-cased, ASCII only.
std::optional<std::string> parse_domain(std::string_view input) {
    if (!input.empty() && input.front() == '[')
        return parse_ipv6(input);
    // Decoding comes before the check so that an escaped separator is caught: `a%2Fb` becomes
    // `a/b` and is refused. An empty host passes here; the callers decide whether that is allowed.
    std::string decoded = percent_decode(input);
    std::string out;
    out.reserve(decoded.size());
    for (char ch : decoded) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || forbidden_domain(c))
            return std::nullopt;
        out += lower(ch);
    }
    return out;
}

// The host of another scheme's authority: kept as written, controls percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[')
        return parse_ipv6(input);
    for (char ch : input)
        if (forbidden_host(static_cast<unsigned char>(ch)))
            return std::nullopt;
    std::string out;
    percent_encode(out, input, c0_control_set);
    return out;
}

bool single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// An escaped dot counts as a dot in either case of the hex digit, so `%2E.` also steps up one
// level.
bool double_dot(std::string_view s) {
    if (s == "..")
        return true;
    std::string l;
    for (char c : s)
        l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// An optional that is set but empty differs from one that is absent: an empty host still writes
// `//`, and an empty query still writes `?`. `path` holds encoded segments without their slashes.
struct Parts {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint32_t> port;
    // Selects `opaque` instead of `path` when the URL is written.
    bool opaque_path = false;
    std::string opaque;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Segments of a hierarchical path (the leading separator already consumed or absent).
void parse_path(Parts& url, std::string_view input, bool special) {
    std::size_t i = 0;
    for (;;) {
        std::size_t j = i;
        while (j < input.size() && !(input[j] == '/' || (special && input[j] == '\\')))
            ++j;
        const std::string_view segment = input.substr(i, j - i);
        const bool at_end = j >= input.size();
        // Dot segments are resolved while reading: `a/./b/../c` leaves the segments a and c.
        // Stepping up from an empty path does nothing. At the end of the input an empty segment is
        // added to keep the final slash, so `a/b/..` is written as `/a/`.
        if (double_dot(segment)) {
            if (!url.path.empty())
                url.path.pop_back();
            if (at_end)
                url.path.emplace_back();
        } else if (single_dot(segment)) {
            if (at_end)
                url.path.emplace_back();
        } else {
            std::string encoded;
            percent_encode(encoded, segment, path_set);
            url.path.push_back(std::move(encoded));
        }
        if (at_end)
            return;
        i = j + 1;
    }
}

// "user:password@host:port" of an authority. False when the host or port is not valid.
bool parse_authority(Parts& url, std::string_view authority, bool special) {
    // The last '@' ends the user information, so in `a@b@host` the user name is `a@b`, stored as
    // `a%40b`.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        percent_encode(url.username, userinfo.substr(0, colon), userinfo_set);
        if (colon != std::string_view::npos)
            percent_encode(url.password, userinfo.substr(colon + 1), userinfo_set);
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // Colons inside an IPv6 address are not port separators: in `[::1]` the last colon lies before
    // the bracket, so there is no port, while `[::1]:8080` has one.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    auto parsed = special ? parse_domain(host) : parse_opaque_host(host);
    if (!parsed || (special && parsed->empty()))
        return false;
    url.host = std::move(*parsed);
    if (port && !port->empty()) {
        std::uint32_t value = 0;
        for (char c : *port) {
            if (!is_digit(c))
                return false;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so value stays below 655360 before it is refused and a long
            // run of digits cannot overflow it.
            if (value > 65535)
                return false;
        }
        // The scheme's own port is dropped: 443 goes from an https URL but stays in an http one.
        if (value != default_port(url.scheme))
            url.port = value;
    }
    return true;
}

std::string serialize(const Parts& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty())
                out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port)
            out += ":" + std::to_string(*url.port);
    }
    if (url.opaque_path) {
        out += url.opaque;
    } else {
        // Without a host, a path that starts with an empty segment would be written as `//b` and
        // read back as host b. The `/.` prevents that and vanishes on the next parse, so
        // `foo:/.//b` keeps its form.
        if (!url.host && url.path.size() > 1 && url.path.front().empty())
            out += "/.";
        for (const auto& segment : url.path)
            out += "/" + segment;
    }
    if (url.query)
        out += "?" + *url.query;
    if (url.fragment)
        out += "#" + *url.fragment;
    return out;
}

} // namespace

std::optional<std::string> parse(std::string_view raw) {
    // Leading and trailing controls and spaces go; tabs and line breaks go wherever they are.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    Parts url;
    std::size_t i = 0;
    // There is no base URL to resolve against, so text without a scheme, such as `a/b.txt`, gives
    // nothing.
    if (input.empty() || !is_alpha(input[0]))
        return std::nullopt;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        url.scheme += lower(input[i++]);
    if (i >= input.size() || input[i] != ':')
        return std::nullopt;
    std::string_view rest = std::string_view(input).substr(i + 1);

    // The fragment must be cut before the query, since a '?' after the '#' belongs to the
    // fragment.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment.emplace();
        percent_encode(*url.fragment, rest.substr(hash + 1), fragment_set);
        rest = rest.substr(0, hash);
    }
    const bool special = is_special(url.scheme);
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query.emplace();
        percent_encode(*url.query, rest.substr(question + 1), special ? special_query_set : query_set);
        rest = rest.substr(0, question);
    }

    // For special schemes a backslash separates like a slash. `rest` is captured by reference, so
    // the lambda sees it as it is shortened below.
    auto slash = [&](std::size_t k) {
        return k < rest.size() && (rest[k] == '/' || (special && rest[k] == '\\'));
    };
    auto authority_end = [&](std::size_t from) {
        std::size_t k = from;
        while (k < rest.size() && !slash(k))
            ++k;
        return k;
    };

    if (url.scheme == "file") {
        // Set even when the text has no authority, so a file URL is written with `//`. `localhost`
        // is folded into the empty host below.
        url.host = "";
        if (slash(0) && slash(1)) {
            const std::size_t end = authority_end(2);
            auto host = parse_domain(rest.substr(2, end - 2));
            if (!host && end > 2)
                return std::nullopt;
            if (host && *host != "localhost")
                url.host = *host;
            rest = rest.substr(end);
        }
        if (slash(0))
            rest = rest.substr(1);
        parse_path(url, rest, true);
    } else if (special) {
        std::size_t start = 0;
        while (slash(start))
            ++start;
        const std::size_t end = authority_end(start);
        if (!parse_authority(url, rest.substr(start, end - start), true))
            return std::nullopt;
        rest = rest.substr(end);
        if (slash(0))
            rest = rest.substr(1);
        parse_path(url, rest, true);
    } else if (slash(0) && slash(1)) {
        const std::size_t end = authority_end(2);
        if (!parse_authority(url, rest.substr(2, end - 2), false))
            return std::nullopt;
        rest = rest.substr(end);
        if (slash(0))
            parse_path(url, rest.substr(1), false);
    } else if (slash(0)) {
        parse_path(url, rest.substr(1), false);
    } else {
        // With no slash after the scheme, as in `urn:a:b`, the rest is kept as one piece: dots are
        // not resolved, and just controls and non-ASCII bytes are encoded.
        url.opaque_path = true;
        percent_encode(url.opaque, rest, c0_control_set);
    }
    return serialize(url);
}

} // namespace zarn_lsp::url
