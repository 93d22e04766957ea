#pragma once

// The one HTTP layer under the service clients: requests under construction, responses read whole,
// the transport's error, and the transport itself (libcurl, kept-alive connections shared by every
// thread that uses the same transport).
//
// Secrets: the transport never turns on libcurl's verbose or header-dumping output, and no error or
// log text is built from request headers, so the `Authorization` value appears nowhere.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <api/json.hpp>

namespace cli::client {

class CustomDnsResolver;
class TrustAnchors;

struct Header {
    std::string name;
    std::string value;
};
using HeaderList = std::vector<Header>;

// The first value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// Whether the text may stand as a header value: no control character but horizontal tab, no DEL.
bool valid_header_value(std::string_view value);
// Whether the text is a header name (an HTTP token).
bool valid_header_name(std::string_view name);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// What went wrong with one request: its kind, the URL when known, and the chain of causes.
class HttpError {
public:
    enum class Kind {
        Builder,  // the request could not be built (bad header, bad URL, unusable body)
        Request,  // sending failed or no response came (connect, TLS, DNS, time-out, protocol)
        Redirect, // too many redirects or a redirect that cannot be followed
        Body,     // the response body could not be read whole (lost connection, over the size limit)
        Decode,   // the body was read but is not the expected record
        Status,   // the service answered 4xx or 5xx (only for callers that ask for it)
    };

    static HttpError builder(std::optional<std::string> url = std::nullopt);
    static HttpError request(std::optional<std::string> url);
    static HttpError redirect(std::optional<std::string> url);
    static HttpError body(std::optional<std::string> url);
    static HttpError decode();
    static HttpError status(std::uint16_t code, std::string url);

    // Adds a cause, outermost first.
    HttpError& caused_by(std::string cause) &;
    HttpError&& caused_by(std::string cause) &&;
    HttpError& connect(bool on = true) & {
        connect_ = on;
        return *this;
    }
    HttpError&& connect(bool on = true) && {
        connect_ = on;
        return std::move(*this);
    }
    HttpError&& timeout(bool on = true) && {
        timeout_ = on;
        return std::move(*this);
    }

    Kind kind() const { return kind_; }
    // A failure to connect (refused, unreachable, name not resolved, TLS handshake or certificate).
    bool is_connect() const { return connect_; }
    bool is_timeout() const { return timeout_; }
    std::optional<std::uint16_t> status_code() const {
        return kind_ == Kind::Status ? std::optional(status_) : std::nullopt;
    }
    const std::optional<std::string>& url() const { return url_; }

    // The error's own one-line text: "error sending request for url (http://…/api/facts)".
    std::string to_string() const;
    std::span<const std::string> causes() const { return causes_; }
    // The own text, then "\n\nCaused by: " and each cause.
    std::string chain_text() const;

private:
    HttpError(Kind kind, std::optional<std::string> url) : kind_(kind), url_(std::move(url)) {}
    Kind kind_;
    bool connect_ = false;
    bool timeout_ = false;
    std::uint16_t status_ = 0;
    std::optional<std::string> url_;
    std::vector<std::string> causes_;
};

// A response read whole: status, headers of the final answer (after redirects), body and final URL.
struct Response {
    std::uint16_t status = 0;
    HeaderList headers;
    std::string body;
    std::string url;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    // The declared body length (Content-Length), when the answer declared one.
    std::optional<std::uint64_t> content_length() const;
    bool is_success() const { return status >= 200 && status <= 299; }
    // The status error for 400-599: "HTTP status client error (404 Not Found) for url (…)".
    std::optional<HttpError> error_for_status() const;
    // The body as text in the charset that the content type names (UTF-8 when none); bytes that do not
    // decode become U+FFFD.
    std::string text() const;
};

// Decodes the body as one JSON record of the project's codec; a failure is the decode error with the
// JSON reader's message as its cause.
template <class T> std::expected<T, HttpError> json_body(const Response& response) {
    auto decoded = api::json::from_text<T>(response.body);
    if (!decoded)
        return std::unexpected(HttpError::decode().caused_by(decoded.error().to_string()));
    return std::move(*decoded);
}

// A request under construction. A builder step that meets an error (an invalid header name or value)
// stores it, later steps do nothing, and sending reports it as a builder error.
class Request {
public:
    Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

    // Appends a header; never replaces an earlier one of the same name.
    Request& header(std::string_view name, std::string_view value);
    Request& body(std::string bytes);
    // Streams the body from a file whose size is known when sending.
    Request& body_file(std::string path);
    Request& fail(HttpError error);

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const HeaderList& headers() const { return headers_; }
    bool has_header(std::string_view name) const { return find_header(headers_, name).has_value(); }
    const std::optional<std::string>& body_bytes() const { return body_; }
    const std::optional<std::string>& body_path() const { return body_path_; }
    const std::optional<HttpError>& error() const { return error_; }

private:
    std::string method_;
    std::string url_;
    HeaderList headers_;
    std::optional<std::string> body_;
    std::optional<std::string> body_path_;
    std::optional<HttpError> error_;
};

// The request builders that both clients share.
Request with_header(Request request, std::string_view name, std::string_view value);
Request with_request_id_header(Request request, std::string_view id);
Request with_sync_fact_type_header(Request request, std::string_view fact_type);
Request with_u64_header(Request request, std::string_view name, std::uint64_t value);
// The record as compact JSON, with "Content-Type: application/json" unless a content type is set.
template <class T> Request with_json_body(Request request, const T& record) {
    if (request.error())
        return request;
    if (!request.has_header("Content-Type"))
        request.header("Content-Type", "application/json");
    request.body(api::json::to_compact(record));
    return request;
}

// A fresh random (version 4) UUID, lower-case and hyphenated: 36 characters.
std::string new_request_id();

struct TransportOptions {
    // Sent on every request, before the request's own headers.
    HeaderList default_headers;
    std::string user_agent;
    // Added to the system's roots; verification of the peer and its host name is always on.
    std::shared_ptr<const TrustAnchors> extra_roots;
    // Resolves host names for this transport instead of the operating system.
    std::shared_ptr<CustomDnsResolver> resolver;
    // A response body longer than this fails as a body error instead of filling memory.
    std::uint64_t max_body_bytes = std::uint64_t{1} << 30;
    // Whether a 3xx answer is followed (to http or https only); when not, it is the response.
    bool follow_redirects = true;
    // Limit of a whole request (connecting, sending, reading the answer); none when unset.
    std::optional<std::chrono::milliseconds> timeout;
};

// Sends requests. Thread-safe: each request borrows an idle libcurl handle (or makes one) and gives it
// back afterwards; a handle keeps its connections alive, so sequential requests reuse one connection
// and concurrent threads each reuse their own. The handles share the DNS and TLS session caches.
// Without `TransportOptions::timeout` a request waits until the transport completes or fails.
class Transport {
public:
    explicit Transport(TransportOptions options);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    std::expected<Response, HttpError> send(const Request& request) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Initialises libcurl and the TLS library for the whole process. Must run once on the main thread
// before any other thread starts; later calls do nothing.
void init_transport();

} // namespace cli::client
