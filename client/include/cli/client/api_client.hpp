#pragma once

// The service clients: `ApiClient`, used by the commands (blocking calls from the main thread or from
// worker threads), and `AsyncApiClient`, used by the sync. Both sit on the same transport and share
// its kept-alive connections; they differ in how they are built and in the helpers they offer.
//
// Both send on every request: `Authorization` ("Bearer " + the canonical token for a structured key,
// else "Basic " + the key exactly as given), `X-Vek-Client-Id`, `Accept: application/json`, the user
// agent "vek-cloud/<version>" and a fresh `X-Request-ID`. Every response that goes through
// `check_response` updates the consistency offset; the POST helpers send it back as `vekoffset`.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <api/json.hpp>
#include <api/preview.hpp>

#include "cli/client/dns.hpp"
#include "cli/client/http.hpp"

namespace cli::client {

// What the service clients are built from (the connection options of the command line).
struct ConnectionConfig {
    std::string vek_url;
    std::optional<std::string> vek_auth; // the API key: never log or print it
    std::vector<std::string> dns_servers;
    std::optional<std::string> ca_path;
};

// Settings of the client that tests and tools may change; the command line never does.
struct ClientTuning {
    CustomDnsResolver::Options dns;
    std::uint64_t max_body_bytes = std::uint64_t{1} << 30; // 1 GiB
};

// The last consistency offset the service sent; empty means none.
class ConsistencyOffset {
public:
    void store(std::string value);
    std::optional<std::string> current() const;

private:
    mutable std::mutex mutex_;
    std::string value_;
};

void store_offset(ConsistencyOffset& cell, std::string value);
std::optional<std::string> current_offset(const ConsistencyOffset& cell);

// "\nThe VEK_AUTH environment variable must be set to your Vek API Key.\nLog in to {} in your browser
// to get your Vek API Key."
std::string missing_api_key_text();

// Whether the URL's host contains the hosted service's domain; false for a URL without a host.
bool is_hosted_service(std::string_view url);

// application/x-www-form-urlencoded: letters, digits and *-._ as they are, space as +, every other
// byte as %XX.
std::string form_urlencode(std::string_view text);

// The service error text of a failed answer:
// "Error from Vek Service (Request ID: {}):\n{message}\n\n{status error}".
std::string service_error_text(const Response& response, const HttpError& status_error);

// Query parameters in order, unencoded.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The error of a request helper: its text for the user, and whether the request never got an answer
// (could not be sent, transport failure) or the service answered with a failure status.
struct RequestError {
    enum class Kind { NotSent, Service };
    Kind kind;
    std::string text;
};

class ApiClient {
public:
    // Without an API key: the missing-key text. Otherwise `create` with the key, standard output and no
    // client kind.
    static std::expected<ApiClient, std::string> from_global_args(const ConnectionConfig& config);
    // Any failure is returned as the text the fatal path shows ("failed to parse header value",
    // "Failed to read CA file at path {}: {}", "builder error", "Failed to initialize DNS resolver: {}").
    static std::expected<ApiClient, std::string> create(const ConnectionConfig& config,
                                                        std::string_view api_key, std::ostream& output,
                                                        std::optional<std::string> client_kind = std::nullopt,
                                                        const ClientTuning& tuning = {});

    // The base URL as given, parsed (scheme, host, optional port and path).
    const std::string& base_url() const;
    std::ostream& output() const;
    ConsistencyOffset& consistency_offset() const;
    // The base URL joined with an absolute path (which may carry its own query).
    std::string url(std::string_view path) const;

    // GET path?params. Transport failure: the error chain text; 4xx/5xx: the service error text.
    std::expected<Response, RequestError> get_with_query(std::string_view path,
                                                         const QueryParams& params) const;

    // POST the record as compact JSON (logged pretty first), with the stored offset. Transport failure:
    // NotSent with the error chain text (the commands end the process with it); 4xx/5xx with
    // `check_status`: the service error text; without it the response whatever its status.
    template <class T>
    std::expected<Response, RequestError> post_json(std::string_view path, const T& body,
                                                    bool check_status) const {
        return post_json_text(
            path, api::json::to_compact(body), [&] { return api::json::to_pretty(body); }, check_status);
    }

    // As `post_json`, logging `shown` in place of the body: a copy whose secrets are hidden.
    template <class T>
    std::expected<Response, RequestError> post_json_shown_as(std::string_view path, const T& body,
                                                             const T& shown, bool check_status) const {
        return post_json_text(
            path, api::json::to_compact(body), [&] { return api::json::to_pretty(shown); }, check_status);
    }

    // Stores the offset, logs "Response", and with `check_status` turns 400-599 into the service error
    // text.
    std::expected<Response, std::string> check_response(Response response, bool check_status) const;

    // Request starters carrying nothing but the client's default headers; `send` adds a fresh
    // X-Request-ID and sends (no log, no offset, no response check).
    Request get(std::string_view path) const { return Request("GET", url(path)); }
    Request post(std::string_view path) const { return Request("POST", url(path)); }
    std::expected<Response, HttpError> send(Request request) const;

    // POST /api/preview_policy with the stored offset; the response unread. Not sent: NotSent with the
    // error chain text; 4xx/5xx: the service error text.
    std::expected<Response, RequestError> preview_policy(const api::PolicyPreviewRequest& request) const;

    // Benchmarks every query, resending from the first query without a final result (skipped by the
    // service, or missing from a short answer) until all have one; the results in query order. The
    // error is the text for the user: a refused or unsent batch, an unreadable answer, or a service
    // that answers `kMaxBatchesWithoutProgress` batches in a row without progress.
    std::expected<std::vector<api::PreviewQueryComparison>, std::string>
    run_policy_preview(const std::string& candidate_policy, const std::vector<api::PreviewQuery>& queries,
                       std::optional<std::uint32_t> query_timeout_ms) const;

private:
    struct State;
    explicit ApiClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    friend class AsyncApiClient;

    template <class F>
    std::expected<Response, RequestError> post_json_text(std::string_view path, std::string compact,
                                                         F&& pretty, bool check_status) const {
        std::string pretty_text;
        if (request_log_enabled())
            pretty_text = pretty();
        return post_json_impl(path, std::move(compact), pretty_text, check_status);
    }
    static bool request_log_enabled();
    std::expected<Response, RequestError> post_json_impl(std::string_view path, std::string compact,
                                                         const std::string& pretty, bool check_status) const;

    std::shared_ptr<State> state_;
};

// The sync's client: the same transport, headers and offset as ApiClient, with the client kind always
// "cli". Cheap to copy: copies share one client. Usable from several threads at once.
class AsyncApiClient {
public:
    // Without an API key: the missing-key text. A resolver that cannot be built: "Failed to initialize
    // DNS resolver: {}". Other failures: the texts of ApiClient::create.
    static std::expected<AsyncApiClient, std::string>
    create(const ConnectionConfig& config, std::ostream& output, const ClientTuning& tuning = {});

    const std::string& base_url() const { return inner_.base_url(); }
    std::ostream& output() const { return inner_.output(); }
    ConsistencyOffset& consistency_offset() const { return inner_.consistency_offset(); }
    std::string url(std::string_view path) const { return inner_.url(path); }

    // Request starters on a full URL (an endpoint URL from `url`, or an address the service gave).
    Request get(std::string url) const { return Request("GET", std::move(url)); }
    Request post(std::string url) const { return Request("POST", std::move(url)); }
    Request put(std::string url) const { return Request("PUT", std::move(url)); }

    // Sends with the default headers and a fresh X-Request-ID (a new one on every call, so each retry
    // attempt has its own).
    std::expected<Response, HttpError> send(Request request) const { return inner_.send(std::move(request)); }
    std::expected<Response, std::string> check_response(Response response, bool check_status) const {
        return inner_.check_response(std::move(response), check_status);
    }

private:
    explicit AsyncApiClient(ApiClient inner) : inner_(std::move(inner)) {}
    ApiClient inner_;
};

// A transport with no default headers at all (no Authorization): for uploads to an address that the
// service handed out. Honours the same CA file and name servers; follows no redirects.
std::expected<std::shared_ptr<Transport>, std::string> plain_transport(const ConnectionConfig& config,
                                                                       const ClientTuning& tuning = {});

} // namespace cli::client
