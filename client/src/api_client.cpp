/*
 * Builds the service client, sends its requests and turns each answer into a Response or an error
 * text for the user. ApiClient::create() checks the key, loads extra roots and the resolver, and
 * keeps the result in a State. get_with_query() and post_json_impl() then follow one path: url()
 * joins the target, send() adds a request ID, and check_response() records the consistency offset
 * and maps failure statuses. That offset links calls: a response may set it, and later POSTs carry
 * it back. plain_transport() reuses the CA and DNS setup without the key or a base URL.
 */
#include "cli/client/api_client.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <api/token.hpp>
#include <vek/build_info.hpp>

#include "cli/client/decoders.hpp"
#include "cli/client/settings.hpp"
#include "cli/client/tls.hpp"
#include "http_log.hpp"

namespace cli::client {

using http_log::Level;

struct ApiClient::State {
    std::string base_url;
    std::shared_ptr<Transport> transport;
    // Borrowed, not owned: the stream given to create() must outlive the client.
    std::ostream* output = nullptr;
    // check_response() writes this and post_json_impl() reads it. Both are const methods, so using
    // a const client still changes its offset.
    mutable ConsistencyOffset offset;
};

// ---------------------------------------------------------------------------------------------------
// Consistency offset

void ConsistencyOffset::store(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}

// An empty string stands for "no offset", and post_json_impl() then sends no vekoffset header. The
// value is copied while the lock is held, so a store() on another thread cannot change it under
// the reader.
std::optional<std::string> ConsistencyOffset::current() const {
    std::lock_guard lock(mutex_);
    if (value_.empty())
        return std::nullopt;
    return value_;
}

void store_offset(ConsistencyOffset& cell, std::string value) {
    cell.store(std::move(value));
}

std::optional<std::string> current_offset(const ConsistencyOffset& cell) {
    return cell.current();
}

// ---------------------------------------------------------------------------------------------------
// Small helpers

std::string missing_api_key_text() {
    return fmt::format(
        "\nThe VEK_AUTH environment variable must be set to your Vek API Key.\nLog in to {} in "
        "your browser to get your Vek API Key.",
        settings::kWebConsoleUrl);
}

namespace {

struct ParsedUrl {
    std::string normalized;
    std::optional<std::string> host;
};

// An absolute URL (with a scheme); nullopt for anything else.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
    CURLU* u = curl_url();
    const std::string owned(text);
    std::optional<ParsedUrl> out;
    // No scheme-guessing flag is passed, so curl refuses text without a scheme; that is what
    // limits this function to absolute URLs. CURLU_NON_SUPPORT_SCHEME admits schemes that this
    // libcurl cannot transfer.
    if (curl_url_set(u, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        ParsedUrl parsed;
        char* full = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            parsed.normalized = full;
            if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0')
                parsed.host = std::string(host);
            out = std::move(parsed);
        }
        curl_free(full);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

// "scheme:" at the start: a letter, then letters, digits, "+", "-" or ".".
bool has_scheme(std::string_view text) {
    // "localhost:8080" passes, since "localhost" has the shape of a scheme, while text that starts
    // with a digit fails at once. create() uses the answer only to choose between its two error
    // texts.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (char c : text.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, as close() may overwrite errno. A directory gets this far on Linux: it
            // opens read-only, and then read() fails with EISDIR.
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

struct Pieces {
    std::shared_ptr<const TrustAnchors> roots;
    std::shared_ptr<CustomDnsResolver> resolver;
};

// The CA file and the resolver, as both clients and the plain transport build them.
std::expected<Pieces, std::string> build_pieces(const ConnectionConfig& config, const ClientTuning& tuning) {
    // Parts that are not configured stay null. A CA file that cannot be read or decoded ends the
    // build with an error instead of going on without it.
    Pieces out;
    if (config.ca_path) {
        auto bytes = read_whole_file(*config.ca_path);
        if (!bytes)
            return std::unexpected(
                fmt::format("Failed to read CA file at path {}: {}", *config.ca_path, bytes.error()));
        auto roots = TrustAnchors::from_pem(*bytes);
        if (!roots)
            return std::unexpected(std::string("builder error"));
        out.roots = std::move(*roots);
    }
    // Once an entry is given, a resolver is set even if each entry turns out unusable; its lookups
    // of ordinary names then fail with "no name servers to ask".
    if (!config.dns_servers.empty()) {
        auto resolver = CustomDnsResolver::create(config.dns_servers, tuning.dns);
        if (!resolver)
            return std::unexpected(fmt::format("Failed to initialize DNS resolver: {}", resolver.error()));
        out.resolver = std::move(*resolver);
    }
    return out;
}

} // namespace

bool is_hosted_service(std::string_view url) {
    auto parsed = parse_absolute_url(url);
    return parsed && parsed->host && parsed->host->find(settings::kHostedServiceDomain) != std::string::npos;
}

// Encodes text for a query string in the form style, where a space becomes '+' rather than "%20".
// "a b:c" gives "a+b%3Ac": ':' is 0x3A, so the high nibble picks '3' and the low nibble, 10, picks
// 'A'. It works byte by byte, so a multi-byte UTF-8 character becomes several escapes.
std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The conversion to unsigned matters twice: std::isalnum() is undefined for most negative
        // values, and a negative char would index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Gives "Error from Vek Service (Request ID: abc):", then the message, a blank line and the status
// error. The ID part is left out when the header is missing or holds anything but printable ASCII
// and tabs. A body that does not decode as an API error is replaced by the message built from
// "unexpected response".
std::string service_error_text(const Response& response, const HttpError& status_error) {
    std::string id_part;
    if (auto id = response.header("X-Request-ID")) {
        bool printable = true;
        for (char ch : *id) {
            const auto c = static_cast<unsigned char>(ch);
            printable = printable && ((c >= 0x20 && c <= 0x7E) || c == '\t');
        }
        if (printable)
            id_part = fmt::format(" (Request ID: {})", *id);
    }
    auto body = read_api_error_body(response);
    const std::string message = body ? body->message : api::ApiError::from("unexpected response").message;
    return fmt::format("Error from Vek Service{}:\n{}\n\n{}", id_part, message, status_error.to_string());
}

// ---------------------------------------------------------------------------------------------------
// ApiClient

std::expected<ApiClient, std::string> ApiClient::from_global_args(const ConnectionConfig& config) {
    if (!config.vek_auth)
        return std::unexpected(missing_api_key_text());
    return create(config, *config.vek_auth, std::cout);
}

std::expected<ApiClient, std::string> ApiClient::create(const ConnectionConfig& config,
                                                        std::string_view api_key, std::ostream& output,
                                                        std::optional<std::string> client_kind,
                                                        const ClientTuning& tuning) {
    std::string authorization = api::token::authorization_value(api_key);
    // Checked before any file or network work. A key that cannot stand in a header stops here, and
    // the error text does not repeat it.
    if (!valid_header_value(authorization))
        return std::unexpected(std::string("failed to parse header value"));

    TransportOptions options;
    options.default_headers = {
        {"Authorization", std::move(authorization)},
        {"X-Vek-Client-Id", client_kind ? *client_kind : std::string("cli")},
        {"Accept", "application/json"},
    };
    options.user_agent = fmt::format("vek-cloud/{}", vek::kVersion);
    options.max_body_bytes = tuning.max_body_bytes;

    // May read the CA file and look up name servers given by host name, so create() can block
    // here. It runs before the URL check: with both a bad CA file and a bad URL, the CA error is
    // the one returned.
    auto pieces = build_pieces(config, tuning);
    if (!pieces)
        return std::unexpected(std::move(pieces.error()));
    options.extra_roots = std::move(pieces->roots);
    options.resolver = std::move(pieces->resolver);

    auto parsed = parse_absolute_url(config.vek_url);
    if (!parsed || !parsed->host) {
        // Text with a scheme is a URL, only not one that can serve as a base.
        if (has_scheme(config.vek_url))
            return std::unexpected(fmt::format("builder error for url ({})", config.vek_url));
        return std::unexpected(std::string("builder error"));
    }

    auto state = std::make_shared<State>();
    state->base_url = std::move(parsed->normalized);
    state->transport = std::make_shared<Transport>(std::move(options));
    state->output = &output;
    return ApiClient(std::move(state));
}

const std::string& ApiClient::base_url() const {
    return state_->base_url;
}
std::ostream& ApiClient::output() const {
    return *state_->output;
}
ConsistencyOffset& ApiClient::consistency_offset() const {
    return state_->offset;
}

// Resolves the path against the base URL as a relative reference. A path starting with '/'
// therefore replaces the base's own path: "/v1/" with "/api/policy" gives "/api/policy", not
// "/v1/api/policy". If a curl step fails, the base URL comes back unchanged.
std::string ApiClient::url(std::string_view path) const {
    CURLU* u = curl_url();
    std::string out = state_->base_url;
    const std::string owned(path);
    char* joined = nullptr;
    // The base must be loaded first, since curl resolves a relative URL against what the handle
    // already holds.
    if (curl_url_set(u, CURLUPART_URL, state_->base_url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &joined, 0) == CURLUE_OK) {
        out = joined;
    }
    curl_free(joined);
    curl_url_cleanup(u);
    return out;
}

bool ApiClient::request_log_enabled() {
    return http_log::enabled(Level::Debug, http_log::kHttpTarget);
}

std::expected<Response, HttpError> ApiClient::send(Request request) const {
    request.header("X-Request-ID", new_request_id());
    return state_->transport->send(request);
}

// The offset is stored and the response logged before the status is looked at, so a failure
// response with a vekoffset header updates it too. With check_status false, a failure status comes
// back as an ordinary Response, and the caller must look at its status.
std::expected<Response, std::string> ApiClient::check_response(Response response, bool check_status) const {
    if (auto offset = response.header("vekoffset"))
        store_offset(state_->offset, std::string(*offset));
    if (http_log::enabled(Level::Debug, http_log::kHttpTarget)) {
        std::vector<http_log::Field> fields;
        fields.push_back({"status_code", status_text(response.status)});
        if (auto len = response.content_length())
            fields.push_back({"content_len", std::to_string(*len)});
        if (auto id = response.header("X-Request-ID"))
            fields.push_back({"request_id", std::string(*id)});
        http_log::emit(Level::Debug, http_log::kHttpTarget, "Response", fields);
    }
    if (!check_status)
        return response;
    if (auto status_error = response.error_for_status())
        return std::unexpected(service_error_text(response, *status_error));
    return response;
}

std::expected<Response, RequestError> ApiClient::get_with_query(std::string_view path,
                                                                const QueryParams& params) const {
    const std::string base = url(path);
    if (http_log::enabled(Level::Debug, http_log::kHttpTarget)) {
        std::string shown;
        for (const auto& [key, value] : params) {
            if (!shown.empty())
                shown += '&';
            shown += key + "=" + value;
        }
        http_log::emit(Level::Debug, http_log::kHttpTarget, fmt::format("GET {}?{}", base, shown));
    }
    std::string target = base;
    if (!params.empty()) {
        // A base that already has a query is extended with '&'. With predicate "has role" and
        // limit 5, in that order, the part added is "?predicate=has+role&limit=5"; without params
        // nothing is added.
        target += base.find('?') == std::string::npos ? '?' : '&';
        bool first = true;
        for (const auto& [key, value] : params) {
            if (!first)
                target += '&';
            first = false;
            target += form_urlencode(key) + "=" + form_urlencode(value);
        }
    }
    // NotSent means that send() gave no response, and holds the transport's error chain. Service
    // means that a response came with a failure status, and holds the text from
    // service_error_text().
    auto response = send(Request("GET", std::move(target)));
    if (!response)
        return std::unexpected(RequestError{RequestError::Kind::NotSent, response.error().chain_text()});
    auto checked = check_response(std::move(*response), true);
    if (!checked)
        return std::unexpected(RequestError{RequestError::Kind::Service, std::move(checked.error())});
    return std::move(*checked);
}

std::expected<Response, RequestError> ApiClient::post_json_impl(std::string_view path, std::string compact,
                                                                const std::string& pretty,
                                                                bool check_status) const {
    const std::string target = url(path);
    if (http_log::enabled(Level::Debug, http_log::kHttpTarget))
        http_log::emit(Level::Debug, http_log::kHttpTarget, fmt::format("POST {}\n{}", target, pretty));
    Request request("POST", target);
    request.header("Content-Type", "application/json");
    // The request carries the offset stored last, and its response may replace that in
    // check_response(). As long as none is stored, the header is left out.
    if (auto offset = current_offset(state_->offset))
        request.header("vekoffset", *offset);
    request.body(std::move(compact));
    auto response = send(std::move(request));
    if (!response)
        return std::unexpected(RequestError{RequestError::Kind::NotSent, response.error().chain_text()});
    auto checked = check_response(std::move(*response), check_status);
    if (!checked)
        return std::unexpected(RequestError{RequestError::Kind::Service, std::move(checked.error())});
    return std::move(*checked);
}

// ---------------------------------------------------------------------------------------------------
// AsyncApiClient and the plain transport

std::expected<AsyncApiClient, std::string>
AsyncApiClient::create(const ConnectionConfig& config, std::ostream& output, const ClientTuning& tuning) {
    if (!config.vek_auth)
        return std::unexpected(missing_api_key_text());
    auto inner = ApiClient::create(config, *config.vek_auth, output, std::nullopt, tuning);
    if (!inner)
        return std::unexpected(std::move(inner.error()));
    return AsyncApiClient(std::move(*inner));
}

std::expected<std::shared_ptr<Transport>, std::string> plain_transport(const ConnectionConfig& config,
                                                                       const ClientTuning& tuning) {
    auto pieces = build_pieces(config, tuning);
    if (!pieces)
        return std::unexpected(std::move(pieces.error()));
    // No default_headers are set, so requests on this transport do not carry the API key that
    // ApiClient::create() adds.
    TransportOptions options;
    options.user_agent = fmt::format("vek-cloud/{}", vek::kVersion);
    options.max_body_bytes = tuning.max_body_bytes;
    options.extra_roots = std::move(pieces->roots);
    options.resolver = std::move(pieces->resolver);
    // An address handed out by the service is used as given: a redirect could lead the upload to
    // another host or to plain HTTP, so it is an answer like any other.
    options.follow_redirects = false;
    return std::make_shared<Transport>(std::move(options));
}

} // namespace cli::client
