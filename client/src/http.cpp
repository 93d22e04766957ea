/*
 * Builds requests, reads response headers and bodies, and words HTTP failures. The Request setters
 * check their input and record the first failure inside the request, so a chain of calls needs no
 * check at each step and later setters leave a failed request alone. On the way back, Response
 * looks up headers without regard to case, decodes its body to UTF-8 and turns an error status
 * into an HttpError. An HttpError carries a kind, an optional URL and a list of causes, and is
 * rendered either as one line or with the causes appended.
 */
#include <charconv>
#include <cstring>

#include <fmt/core.h>
#include <uuid/uuid.h>

#include "cli/client/http.hpp"

namespace cli::client {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The casts matter: std::tolower is undefined for a negative char, which a byte from 0x80 up
    // would be where char is signed.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct Reason {
    std::uint16_t code;
    std::string_view text;
};

// The canonical reason phrases, by code.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A code outside the table still gets a text, so status_text(299) gives "299 <unknown status
// code>".
std::string_view reason_phrase(std::uint16_t status) {
    for (const Reason& r : kReasons)
        if (r.code == status)
            return r.text;
    return "<unknown status code>";
}

// Appends the UTF-8 encoding of a code point.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first estimate: each replaced byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2,
        // 1110xxxx is 3 and 11110xxx is 4. A stray continuation byte or a byte from 0xF8 up gives
        // 0, which is ill-formed.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the input fails here, which also keeps the loop below
        // from reading past the end.
        bool ok = len != 0 && i + len <= bytes.size();
        std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Well-formed bits are not enough. Overlong forms are refused (C0 80 decodes to 0, below
        // the 0x80 a two-byte form must reach), and so are the surrogates D800 to DFFF and values
        // above 10FFFF.
        if (ok)
            ok = (len == 1) || (len == 2 && cp >= 0x80) ||
                 (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
                 (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
        // Only the lead byte is dropped, and the next byte is tried as a new start. E2 82 41 thus
        // becomes two U+FFFD followed by "A", and the valid "A" is not swallowed.
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

} // namespace

// The first match wins when a name is repeated. The returned view points into the list, so it must
// not outlive the list or a change to it.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const Header& h : headers)
        if (iequals(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

// Refuses control characters other than tab, and DEL. This covers CR and LF, which would otherwise
// end the header line and begin another. Bytes from 0x80 up and an empty value pass.
bool valid_header_value(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

bool valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        const bool ok =
            std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        // std::strchr also finds the terminating NUL of its string, so a '\0' in the name passes
        // the test above and has to be refused here.
        if (!ok || c == '\0')
            return false;
    }
    return true;
}

std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, reason_phrase(status));
}

// ---------------------------------------------------------------------------------------------------

HttpError HttpError::builder(std::optional<std::string> url) {
    return HttpError(Kind::Builder, std::move(url));
}
HttpError HttpError::request(std::optional<std::string> url) {
    return HttpError(Kind::Request, std::move(url));
}
HttpError HttpError::redirect(std::optional<std::string> url) {
    return HttpError(Kind::Redirect, std::move(url));
}
HttpError HttpError::body(std::optional<std::string> url) {
    return HttpError(Kind::Body, std::move(url));
}
HttpError HttpError::decode() {
    return HttpError(Kind::Decode, std::nullopt);
}
HttpError HttpError::status(std::uint16_t code, std::string url) {
    HttpError e(Kind::Status, std::move(url));
    e.status_ = code;
    return e;
}

HttpError& HttpError::caused_by(std::string cause) & {
    causes_.push_back(std::move(cause));
    return *this;
}
// Called on a temporary, as in HttpError::builder(url).caused_by(text), this overload hands the
// error on as an rvalue, so it is moved into its destination instead of copied.
HttpError&& HttpError::caused_by(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
}

// Gives the error's own line without its causes. A 404 for URL u reads "HTTP status client error
// (404 Not Found) for url (u)".
std::string HttpError::to_string() const {
    std::string out;
    switch (kind_) {
    case Kind::Builder:
        out = "builder error";
        break;
    case Kind::Request:
        out = "error sending request";
        break;
    case Kind::Redirect:
        out = "error following redirect";
        break;
    case Kind::Body:
        out = "request or response body error";
        break;
    case Kind::Decode:
        out = "error decoding response body";
        break;
    case Kind::Status:
        out = fmt::format("{} ({})", status_ < 500 ? "HTTP status client error" : "HTTP status server error",
                          status_text(status_));
        break;
    }
    if (url_)
        out += fmt::format(" for url ({})", *url_);
    return out;
}

// Causes follow in the order caused_by added them.
std::string HttpError::chain_text() const {
    std::string out = to_string();
    for (const std::string& cause : causes_)
        out += "\n\nCaused by: " + cause;
    return out;
}

// ---------------------------------------------------------------------------------------------------

std::optional<std::uint64_t> Response::content_length() const {
    auto v = header("Content-Length");
    if (!v)
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The number must fill the whole value: an empty value, "12a", a leading blank or a number too
    // large for 64 bits all count as no length.
    if (ec != std::errc() || end != v->data() + v->size())
        return std::nullopt;
    return n;
}

// Only 400 to 599 is an error here; a redirect or an informational status yields nullopt.
std::optional<HttpError> Response::error_for_status() const {
    if (status >= 400 && status <= 599)
        return HttpError::status(status, url);
    return std::nullopt;
}

// Decodes the body by the charset of Content-Type. A missing or unlisted charset falls through to
// lossy UTF-8, so the call gives text for whatever bytes arrive.
std::string Response::text() const {
    std::string_view charset;
    if (auto type = header("Content-Type")) {
        std::string_view t = *type;
        // Each ';' starts a parameter that runs to the next ';' or the end. For text/html;
        // charset="latin1" the blank is skipped, the name matched in any case and the quotes
        // removed, leaving latin1. If charset is repeated, the last one that has a value is used.
        for (std::size_t pos = t.find(';'); pos != std::string_view::npos; pos = t.find(';', pos + 1)) {
            std::string_view param = t.substr(pos + 1);
            param = param.substr(0, param.find(';'));
            while (!param.empty() && param.front() == ' ')
                param.remove_prefix(1);
            if (param.size() > 8 && iequals(param.substr(0, 8), "charset=")) {
                charset = param.substr(8);
                if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
                    charset = charset.substr(1, charset.size() - 2);
            }
        }
    }
    // In ISO-8859-1 each byte is its own code point, so byte E9 becomes the UTF-8 pair C3 A9.
    // ASCII is a subset and takes the same path.
    if (iequals(charset, "iso-8859-1") || iequals(charset, "latin1") || iequals(charset, "us-ascii")) {
        std::string out;
        for (char c : body)
            put_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    return utf8_lossy(body);
}

// ---------------------------------------------------------------------------------------------------

Request& Request::header(std::string_view name, std::string_view value) {
    // The first error stays: once one is recorded, the setters do nothing, so the report names the
    // original cause and not a later effect.
    if (error_)
        return *this;
    if (!valid_header_name(name)) {
        error_ = HttpError::builder(url_).caused_by("invalid HTTP header name");
        return *this;
    }
    if (!valid_header_value(value)) {
        error_ = HttpError::builder(url_).caused_by("failed to parse header value");
        return *this;
    }
    // Headers are appended, not replaced, so setting a name twice keeps both entries, in call
    // order.
    headers_.push_back({std::string(name), std::string(value)});
    return *this;
}

// A request has either bytes or a file path as its body. Each setter clears the other, so the last
// call wins.
Request& Request::body(std::string bytes) {
    if (!error_) {
        body_ = std::move(bytes);
        body_path_.reset();
    }
    return *this;
}

Request& Request::body_file(std::string path) {
    if (!error_) {
        body_path_ = std::move(path);
        body_.reset();
    }
    return *this;
}

// Records a failure found outside the setters, under the same rule that an earlier error is kept.
Request& Request::fail(HttpError error) {
    if (!error_)
        error_ = std::move(error);
    return *this;
}

// Takes the request by value and returns it, so a caller who passes a named request without
// std::move keeps the original unchanged. A bad name or value shows up as the error inside the
// returned request.
Request with_header(Request request, std::string_view name, std::string_view value) {
    request.header(name, value);
    return request;
}

Request with_request_id_header(Request request, std::string_view id) {
    request.header("X-Request-ID", id);
    return request;
}

Request with_sync_fact_type_header(Request request, std::string_view fact_type) {
    request.header("X-Vek-SyncFactType", fact_type);
    return request;
}

Request with_u64_header(Request request, std::string_view name, std::uint64_t value) {
    request.header(name, std::to_string(value));
    return request;
}

std::string new_request_id() {
    uuid_t id;
    uuid_generate_random(id);
    // The text form of a UUID is 36 characters, and uuid_unparse_lower writes a terminating NUL
    // after them.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

} // namespace cli::client
