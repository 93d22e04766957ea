/*
 * Runs the HTTP steps that compare or sync one fact type's file with the service. Calls to the
 * service go through service_request, which retries, judges the status and turns failures into a
 * ClientError; the presigned upload runs its own retry loop on a separate transport. The steps
 * share the client's consistency offset: begin_diff requires an answer that carries one, and
 * prepare_diff puts the caller's value back. After prepare, upload_and_validate uploads the file,
 * reports it ready, polls validation, then polls the status until complete can build the outcome.
 * Both polls draw on one timeout through sleep_with_log.
 */
#include "client/vek_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/log.hpp"
#include "cli/client/decoders.hpp"

namespace cli::client {

namespace df = api::types::diff_facts;
using failure_helpers::ErrorChain;

namespace {

constexpr std::string_view kSyncTarget = "cli::client::vek_sync";
constexpr std::string_view kVekSyncTarget = "cli::vek_sync";

// One attempt's failure: the HTTP error, and the service's message when its error body had one.
struct AttemptError {
    HttpError http;
    std::optional<std::string> message;
};

// Lets the retry loop judge an attempt's failure by its HTTP error.
inline const HttpError* retry_error_of(const AttemptError& error) {
    // The pointer aims into the argument, so it is valid only as long as that error lives.
    return &error.http;
}

RetryPolicy default_policy() {
    return RetryPolicy::make(1, 30).with_retry_statuses({429});
}

RetryPolicy upload_policy() {
    // Builds on default_policy, so 429 (Too Many Requests) stays a retry status and only its
    // backoff figures differ. Both ways of sending the file use this policy, the direct diff and
    // the presigned upload.
    return default_policy().with_status_backoff_override(429, 30, 300);
}

ClientError request_failed(const AttemptError& error) {
    // The service's own message replaces the HTTP error entirely: neither its text nor its causes
    // reach the chain. They are used only when the error body gave no message.
    if (error.message)
        return ClientError::request(ErrorChain(*error.message));
    ErrorChain chain(error.http.to_string());
    for (const auto& cause : error.http.causes())
        chain.caused_by(cause);
    return ClientError::request(std::move(chain));
}

ClientError parse_failed(std::string path, const HttpError& error) {
    ErrorChain chain(error.to_string());
    for (const auto& cause : error.causes())
        chain.caused_by(cause);
    return ClientError::parse_response(std::move(path), std::move(chain));
}

std::expected<Response, AttemptError> judge(std::expected<Response, HttpError> sent) {
    if (!sent)
        return std::unexpected(AttemptError{std::move(sent.error()), std::nullopt});
    // The body is read here only for an error status. A good answer is passed on with its body
    // untouched, for the caller to decode.
    if (auto status_error = sent->error_for_status()) {
        std::optional<std::string> message;
        if (auto body = read_api_error_body(*sent))
            message = body->message;
        return std::unexpected(AttemptError{std::move(*status_error), std::move(message)});
    }
    return std::move(*sent);
}

// A request to the service, built afresh for each attempt (so each has its own X-Request-ID), retried
// by `policy`; the response check runs on the answer that ends the loop.
template <class Build>
std::expected<Response, ClientError> service_request(const SyncTransport& sync, RetryPolicy policy,
                                                     Build&& build) {
    // The loop works on AttemptError because the retry decision needs the HTTP error; the
    // conversion to ClientError waits until no attempt is left.
    auto result = retry_with_policy(
        std::move(policy),
        [&]() -> std::expected<Response, AttemptError> {
            auto request = build();
            // A failure to build the request leaves the attempt the same way as a failed send, so
            // the policy judges it too and nothing is sent.
            if (!request)
                return std::unexpected(std::move(request.error()));
            return judge(sync.client.send(std::move(*request)));
        },
        sync.sleep);
    if (!result)
        return std::unexpected(request_failed(result.error()));
    auto checked = sync.client.check_response(std::move(*result), false);
    if (!checked)
        return std::unexpected(ClientError::request(ErrorChain(checked.error())));
    return std::move(*checked);
}

Request with_offset(const SyncTransport& sync, Request request) {
    // Before any offset is known, the request goes out without the header rather than with an
    // empty one. The offset is read at call time, so a call inside a build function picks up the
    // current value on each attempt.
    if (auto offset = sync.client.consistency_offset().current())
        request.header("vekoffset", *offset);
    return request;
}

std::string offset_debug(const SyncTransport& sync) {
    auto offset = sync.client.consistency_offset().current();
    return offset ? fmt::format("Some({})", api::json::debug_quoted(*offset)) : std::string("None");
}

// Callers compute this once before their retry loop, so each attempt sends the same
// X-Vek-SyncFactType value and a failure here ends the step before that request is made.
std::expected<std::string, ClientError> fact_type_header(const api::types::VariableFact& fact_type) {
    return api::json::to_compact(api::types::to_fact(fact_type));
}

// The file is opened anew for every attempt (a sent body is consumed); a file that can no longer be
// opened fails this fact type only.
std::expected<void, AttemptError> check_openable(const std::string& path) {
    // Only a probe: the descriptor is closed again at once, because the request is given the path
    // and not the descriptor. On failure the system's error text becomes the one cause, which
    // callers read with causes().front(), so that list must not be empty.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(
            AttemptError{HttpError::builder().caused_by(std::strerror(errno)), std::nullopt});
    ::close(fd);
    return {};
}

template <class Body> void log_post(const std::string& url, const Body& body) {
    // The level is checked first so that the pretty JSON is not built when nobody will see it.
    if (base::log::enabled(base::log::Level::Debug, base::log::kHttpTarget))
        base::log::debug(base::log::kHttpTarget, "POST {}\n{}", url, api::json::to_pretty(body));
}

} // namespace

std::expected<DiffStatusOutcome, ClientError> get_diff_facts_status(df::DiffFactsStatusResponse status) {
    if (base::log::enabled(base::log::Level::Debug, base::log::kHttpTarget))
        base::log::debug(base::log::kHttpTarget, "Response: {}", api::json::to_pretty(status));
    // status is a by-value parameter, so its contents can be moved out here and below without
    // touching the caller's object.
    if (auto* bare = std::get_if<df::DiffResponse>(&status.value))
        return DiffStatusOutcome{DiffStatusOutcome::Done{std::move(*bare)}};
    // std::get throws if the variant holds something else, so a further alternative in
    // DiffFactsStatusResponse needs its own branch before this line.
    auto& v2 = std::get<df::DiffFactsStatusV2>(status.value);
    // Pending is tested before the result, since a pending answer may well lack one. A status
    // other than Pending counts as finished and must carry a result.
    if (v2.status == df::DiffFactsStatus::Pending)
        return DiffStatusOutcome{DiffStatusOutcome::Pending{std::move(v2.key)}};
    if (!v2.result)
        return std::unexpected(ClientError::empty_response("/api/diff_facts"));
    return DiffStatusOutcome{DiffStatusOutcome::Done{std::move(*v2.result)}};
}

std::expected<void, ClientError> begin_diff(const SyncTransport& sync) {
    const std::string url = sync.client.url("/api/diff_facts/begin");
    auto response = service_request(sync, default_policy(), [&]() -> std::expected<Request, AttemptError> {
        base::log::debug(base::log::kHttpTarget, "GET {}", url);
        return with_offset(sync, sync.client.get(url));
    });
    if (!response)
        return std::unexpected(std::move(response.error()));
    base::log::debug(base::log::kHttpTarget, "Offset header: {}", offset_debug(sync));
    // Without a fresh offset the diff would be computed from whatever point the client held before,
    // possibly another fact type's: such an answer cannot begin a diff.
    if (!response->header("vekoffset"))
        return std::unexpected(ClientError::request(
            ErrorChain("the service's answer carries no consistency offset (vekoffset)")));
    return {};
}

std::expected<df::DiffFactsStatusResponse, ClientError>
send_diff_facts(const SyncTransport& sync, const api::types::VariableFact& fact_type, const std::string& path,
                std::uint64_t size, bool update) {
    auto header = fact_type_header(fact_type);
    if (!header)
        return std::unexpected(std::move(header.error()));
    const std::string method = update ? "PUT" : "GET";
    const std::string url = sync.client.url(update ? "/api/diff_facts?update" : "/api/diff_facts");
    // Remembers a local file failure outside the loop. An AttemptError can only carry it as an
    // HTTP error, which would end up reading "Request failed".
    std::optional<ClientError> unopenable;
    auto response = service_request(sync, upload_policy(), [&]() -> std::expected<Request, AttemptError> {
        base::log::debug(base::log::kHttpTarget, "{} {} ({} bytes)", method, url, size);
        if (auto ok = check_openable(path); !ok) {
            unopenable = ClientError::encode(ErrorChain(std::string(ok.error().http.causes().front())));
            return std::unexpected(std::move(ok.error()));
        }
        Request request(method, url);
        request.header("X-Vek-SyncFactType", *header);
        request.body_file(path);
        return with_offset(sync, std::move(request));
    });
    // Tested before the response so that an unopenable file is reported as an encoding error with
    // the system's text, not as a failed request.
    if (unopenable)
        return std::unexpected(std::move(*unopenable));
    if (!response)
        return std::unexpected(std::move(response.error()));
    auto decoded = read_diff_facts_status_response(*response);
    if (!decoded)
        return std::unexpected(parse_failed("/api/diff_facts", decoded.error()));
    return std::move(*decoded);
}

std::expected<df::PrepareDiffResponse, ClientError> prepare_diff(const SyncTransport& sync,
                                                                 const std::string& offset) {
    const std::string url = sync.client.url("/api/diff_facts/prepare");
    auto response = service_request(sync, default_policy(), [&]() -> std::expected<Request, AttemptError> {
        base::log::debug(base::log::kHttpTarget, "GET {}", url);
        Request request = sync.client.get(url);
        // The offset comes from the argument, not from the client's current value as in
        // with_offset, so retries keep the same starting point even if the client's offset changes
        // meanwhile. The store after the loop precedes the error check, so the offset is put back
        // on failure as well.
        request.header("vekoffset", offset);
        return request;
    });
    // The starting point stays the one the driver captured, whatever the prepare answer carried.
    sync.client.consistency_offset().store(offset);
    if (!response)
        return std::unexpected(std::move(response.error()));
    base::log::debug(base::log::kHttpTarget, "Offset header: {}", offset_debug(sync));
    auto decoded = json_body<df::PrepareDiffResponse>(*response);
    if (!decoded)
        return std::unexpected(parse_failed("/api/diff_facts/prepare", decoded.error()));
    return std::move(*decoded);
}

// Asks once for the state of the diff named by key. It does not wait for completion: a pending
// answer is a normal return value, and the polling loop in upload_and_validate decides whether to
// ask again.
std::expected<df::DiffFactsStatusResponse, ClientError>
post_diff_facts_status(const SyncTransport& sync, const std::string& key,
                       const api::types::VariableFact& fact_type, bool update) {
    auto header = fact_type_header(fact_type);
    if (!header)
        return std::unexpected(std::move(header.error()));
    const std::string url =
        sync.client.url(update ? "/api/diff_facts/status?update" : "/api/diff_facts/status");
    const df::DiffFactsStatusRequest body{key};
    auto response = service_request(sync, default_policy(), [&]() -> std::expected<Request, AttemptError> {
        log_post(url, body);
        Request request = sync.client.post(url);
        request.header("X-Vek-SyncFactType", *header);
        return with_json_body(std::move(request), body);
    });
    if (!response)
        return std::unexpected(std::move(response.error()));
    auto decoded = read_diff_facts_status_response(*response);
    if (!decoded)
        return std::unexpected(parse_failed("/api/diff_facts/status", decoded.error()));
    return std::move(*decoded);
}

std::expected<void, ClientError> sleep_with_log(const SyncTransport& sync,
                                                std::chrono::steady_clock::time_point start,
                                                std::chrono::nanoseconds timeout,
                                                std::chrono::nanoseconds interval) {
    // The steady clock is unaffected by changes to the system time, so start must come from the
    // same clock.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto left = timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    if (left <= left.zero())
        return std::unexpected(ClientError::sync_timeout());
    // The last wait is cut to fit: with a timeout of 100 s, 80 s elapsed and an interval of 30 s,
    // it sleeps 20 s. The caller can then poll once more, and the next call here finds no time
    // left and fails.
    const auto sleep = std::min(interval, left);
    // The cast to whole seconds rounds down, so 1.5 s is logged as 1 second. Shorter waits switch
    // to milliseconds, as they would otherwise show as 0.
    if (sleep >= std::chrono::seconds(1))
        base::log::debug(kVekSyncTarget, "Sleep for {} seconds",
                         std::chrono::duration_cast<std::chrono::seconds>(sleep).count());
    else
        base::log::debug(kVekSyncTarget, "Sleep for {} milliseconds",
                         std::chrono::duration_cast<std::chrono::milliseconds>(sleep).count());
    if (sync.sleep)
        sync.sleep(sleep);
    else
        std::this_thread::sleep_for(sleep);
    return {};
}

std::expected<FactTypeOutcome, ClientError> complete(df::DiffResponse diff, bool summarized,
                                                     std::chrono::steady_clock::time_point start) {
    // Converted before the entries are counted, so the check below applies to what is actually
    // returned. A diff that already holds counts passes through unchanged, and without summarized
    // the facts are kept.
    if (summarized && std::holds_alternative<df::DiffResponse::Facts>(diff.value)) {
        auto [stats, background] = std::move(diff).into_counts();
        diff = df::DiffResponse{df::DiffResponse::Counts{std::move(stats), background}};
    }
    const std::size_t entries = std::visit(
        [](const auto& v) -> std::size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, df::DiffResponse::Facts>)
                return v.diffs.size();
            else
                return v.stats.size();
        },
        diff.value);
    // The exchange covers a single fact type, so zero entries are as wrong as two.
    if (entries != 1)
        return std::unexpected(ClientError::result_count());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return FactTypeOutcome{
        std::move(diff),
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

bool acceptable_upload_url(std::string_view url) {
    // The prefix match is case-sensitive, and with https the host is not examined at all.
    if (url.starts_with("https://"))
        return true;
    if (!url.starts_with("http://"))
        return false;
    std::string_view rest = url.substr(7);
    // Keeps only the part between the scheme and the path, query or fragment:
    // "localhost:9000/bucket?x=1" becomes "localhost:9000".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // User information is refused because the cut at the first colon below would misread it: in
    // "localhost:1@other" the real host is "other", but the cut would yield "localhost".
    if (rest.find('@') != std::string_view::npos)
        return false;
    std::string host;
    if (rest.starts_with("[")) {
        // For "[::1]:9000" the bracket closes at index 4, so 3 characters are taken from index 1,
        // giving "::1". Without a closing bracket the host is empty, which inet_pton rejects.
        host = std::string(rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1));
        in6_addr a6{};
        return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    // Drops the port. The copy into a std::string matters because inet_pton needs a
    // null-terminated text.
    host = std::string(rest.substr(0, rest.find(':')));
    if (host == "localhost")
        return true;
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

std::string without_query(std::string_view url) {
    // With neither character present, find_first_of returns npos and the whole URL is kept.
    return std::string(url.substr(0, url.find_first_of("?#")));
}

std::expected<FactTypeOutcome, ClientError>
upload_and_validate(const SyncTransport& sync, const api::types::VariableFact& fact_type,
                    const std::string& path, std::uint64_t size, const std::string& upload_url,
                    const std::string& key, std::chrono::nanoseconds timeout, bool update, bool summarized) {
    // Taken before the address check, because even the refusal names the address. Logs and errors
    // below use this form, and only the request itself gets the full upload_url.
    const std::string shown = without_query(upload_url);
    if (!acceptable_upload_url(upload_url))
        return std::unexpected(ClientError::request(ErrorChain(
            fmt::format("the upload address ({}) must use https (http only to a loopback address)", shown))));
    auto transport = sync.upload_transport();
    if (!transport)
        return std::unexpected(ClientError::request(ErrorChain(transport.error())));

    // Upload.
    std::optional<ClientError> unopenable;
    // Not service_request: the upload goes to another transport, and the service's error body and
    // response check do not apply to its answer.
    auto uploaded = retry_with_policy(
        upload_policy(),
        [&]() -> std::expected<Response, AttemptError> {
            base::log::debug(base::log::kHttpTarget, "PUT {} ({} bytes)", shown, size);
            if (auto ok = check_openable(path); !ok) {
                unopenable = ClientError::encode(ErrorChain(std::string(ok.error().http.causes().front())));
                return std::unexpected(std::move(ok.error()));
            }
            Request request("PUT", upload_url);
            request.body_file(path);
            auto sent = (*transport)->send(request);
            if (!sent)
                // The signature in the query stays out of every text.
                return std::unexpected(AttemptError{
                    HttpError::request(shown).caused_by(sent.error().causes().empty()
                                                            ? std::string("error sending request")
                                                            : std::string(sent.error().causes().back())),
                    std::nullopt});
            // Only 4xx and 5xx become attempt errors that the policy may retry. Another
            // unsuccessful status, such as 302, ends the loop as an answer and is turned into an
            // error by the is_success check after it.
            if (sent->status >= 400 && sent->status <= 599)
                return std::unexpected(AttemptError{HttpError::status(sent->status, shown), std::nullopt});
            return std::move(*sent);
        },
        sync.sleep);
    if (unopenable)
        return std::unexpected(std::move(*unopenable));
    if (!uploaded)
        return std::unexpected(request_failed(uploaded.error()));
    if (!uploaded->is_success())
        return std::unexpected(ClientError::request(ErrorChain(
            fmt::format("Upload to presigned URL failed with status {}", status_text(uploaded->status)))));

    // Ready.
    auto header = fact_type_header(fact_type);
    if (!header)
        return std::unexpected(std::move(header.error()));
    // Here the update variant is a path segment, while the direct diff and the status call mark it
    // with a query.
    const std::string ready_url =
        sync.client.url(update ? "/api/diff_facts/ready/update" : "/api/diff_facts/ready");
    const df::DiffFactsReadyRequest ready_body{key};
    auto ready = service_request(sync, default_policy(), [&]() -> std::expected<Request, AttemptError> {
        log_post(ready_url, ready_body);
        Request request = sync.client.post(ready_url);
        request.header("X-Vek-SyncFactType", *header);
        // The ready call carries the consistency offset; the validate and status requests built
        // below do not add it.
        return with_json_body(with_offset(sync, std::move(request)), ready_body);
    });
    if (!ready)
        return std::unexpected(std::move(ready.error()));

    // The clock starts only once the ready call has succeeded, so neither the timeout nor the
    // reported elapsed time includes the upload.
    const auto start = std::chrono::steady_clock::now();

    // Validate.
    const std::string validate_url = sync.client.url("/api/diff_facts/validate");
    const df::DiffFactsStatusRequest status_body{key};
    // The first poll goes out at once and waiting follows only a pending answer. Time spent on
    // requests and their retries counts against the timeout, but it is checked only between polls.
    for (;;) {
        auto response =
            service_request(sync, default_policy(), [&]() -> std::expected<Request, AttemptError> {
                log_post(validate_url, status_body);
                return with_json_body(sync.client.post(validate_url), status_body);
            });
        if (!response)
            return std::unexpected(std::move(response.error()));
        auto decoded = json_body<df::DiffFactsValidateResponse>(*response);
        if (!decoded)
            return std::unexpected(parse_failed("/api/diff_facts/validate", decoded.error()));
        if (decoded->status == df::DiffFactsStatus::Pending) {
            if (auto slept = sleep_with_log(sync, start, timeout, sync.poll_interval); !slept)
                return std::unexpected(std::move(slept.error()));
            continue;
        }
        // An answer that is no longer pending but lacks the valid field counts as invalid.
        if (decoded->valid.value_or(false))
            break;
        return std::unexpected(ClientError::request_message(decoded->error.value_or("validation failed")));
    }

    // Status.
    for (;;) {
        // Polls with the key passed in; a key returned in a pending outcome is not used.
        auto status = post_diff_facts_status(sync, key, fact_type, update);
        if (!status)
            return std::unexpected(std::move(status.error()));
        auto outcome = get_diff_facts_status(std::move(*status));
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        // A finished result is accepted even if the timeout has run out during the request, since
        // the time left is checked only before another wait.
        if (auto* done = std::get_if<DiffStatusOutcome::Done>(&outcome->value))
            return complete(std::move(done->diff), summarized, start);
        // Uses the same start as the validation loop, so both share one budget: with a timeout of
        // 10 minutes and 4 spent validating, 6 remain here.
        if (auto slept = sleep_with_log(sync, start, timeout, sync.poll_interval); !slept)
            return std::unexpected(std::move(slept.error()));
    }
}

} // namespace cli::client
