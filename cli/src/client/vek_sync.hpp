#pragma once

// The client side of the service's fact-sync exchange (the /api/diff_facts family): begin, the direct
// diff, prepare, the presigned upload, ready, validate and status, each with its own retry policy.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <api/diff_facts.hpp>
#include <api/types.hpp>
#include <cli/client/api_client.hpp>
#include <cli/client/retry.hpp>

#include "client/client_error.hpp"

namespace cli::client {

struct DiffStatusOutcome {
    struct Done {
        api::types::diff_facts::DiffResponse diff;
    };
    struct Pending {
        std::string key;
    };
    std::variant<Done, Pending> value;
};

// Logs the status as pretty JSON at DEBUG on target "http" ("Response: {}"; built only when that event
// is shown) and maps it: a bare result or a completed status with a result is Done, a pending status is
// Pending with its key, and a completed status without a result is the error "Unexpected empty
// response from url (/api/diff_facts)".
std::expected<DiffStatusOutcome, ClientError>
get_diff_facts_status(api::types::diff_facts::DiffFactsStatusResponse status);

// What the exchange needs besides the service client: how to wait (tests shorten it) and the
// transport of presigned uploads.
struct SyncTransport {
    AsyncApiClient client;
    // Builds the upload's own transport (no default headers, no redirects).
    std::function<std::expected<std::shared_ptr<Transport>, std::string>()> upload_transport;
    RetrySleep sleep = {};
    // How long a poll waits at most (30 seconds; tests shorten it).
    std::chrono::nanoseconds poll_interval = std::chrono::seconds(30);
};

// The finished result of one fact type.
struct FactTypeOutcome {
    api::types::diff_facts::DiffResponse diff;
    std::uint64_t elapsed_ms = 0;
};

// GET /api/diff_facts/begin. The answer's `vekoffset` becomes the client's offset; an answer without
// one fails with "Request failed: the service's answer carries no consistency offset".
std::expected<void, ClientError> begin_diff(const SyncTransport& sync);

// The direct way: the file as the body of GET /api/diff_facts (dry run) or PUT /api/diff_facts?update.
std::expected<api::types::diff_facts::DiffFactsStatusResponse, ClientError>
send_diff_facts(const SyncTransport& sync, const api::types::VariableFact& fact_type, const std::string& path,
                std::uint64_t size, bool update);

std::expected<api::types::diff_facts::PrepareDiffResponse, ClientError>
prepare_diff(const SyncTransport& sync, const std::string& offset);

std::expected<api::types::diff_facts::DiffFactsStatusResponse, ClientError>
post_diff_facts_status(const SyncTransport& sync, const std::string& key,
                       const api::types::VariableFact& fact_type, bool update);

// Fails with "Timed out syncing fact" when the timeout, counted from `start`, is used up; else sleeps
// the smaller of `interval` and the time left.
std::expected<void, ClientError> sleep_with_log(const SyncTransport& sync,
                                                std::chrono::steady_clock::time_point start,
                                                std::chrono::nanoseconds timeout,
                                                std::chrono::nanoseconds interval);

// The completed result: to counts when asked, exactly one entry, the elapsed time since `start`.
std::expected<FactTypeOutcome, ClientError> complete(api::types::diff_facts::DiffResponse diff,
                                                     bool summarized,
                                                     std::chrono::steady_clock::time_point start);

// The presigned way after prepare: upload, ready, validate, status.
std::expected<FactTypeOutcome, ClientError>
upload_and_validate(const SyncTransport& sync, const api::types::VariableFact& fact_type,
                    const std::string& path, std::uint64_t size, const std::string& upload_url,
                    const std::string& key, std::chrono::nanoseconds timeout, bool update, bool summarized);

// Whether the service's upload address may be used: https, or http to a loopback address.
bool acceptable_upload_url(std::string_view url);
// The URL without its query (the storage service's signature lives there).
std::string without_query(std::string_view url);

} // namespace cli::client
