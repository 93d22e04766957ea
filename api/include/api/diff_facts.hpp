// Fact diffs and the bodies of the sync exchange: upload location, readiness, validation and status.
#pragma once

#include "api/error.hpp"
#include "api/facts.hpp"
#include "api/json.hpp"
#include "api/types.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace api::types::diff_facts {

using api::facts::ConcreteFact;
using api::facts::Fact;

// The differences for one fact type: facts to add (always complete) and facts to remove (patterns as
// the service returns them).
struct FactsDiff {
    VariableFact fact_type;
    std::vector<ConcreteFact> add;
    std::vector<Fact> remove;

    // "+ {}\n" per added fact, then "- {}\n" per removed fact.
    std::string to_string() const;
    friend bool operator==(const FactsDiff&, const FactsDiff&) = default;
};

// The wire form of FactsDiff.
struct FactsDiffSerde {
    Fact fact_type;
    std::vector<Fact> add;
    std::vector<Fact> remove;

    static FactsDiffSerde from(FactsDiff d);
    friend bool operator==(const FactsDiffSerde&, const FactsDiffSerde&) = default;
};

// Fails with "Can not have an id without a type." (fact type) or "Invalid fact: ..." (first bad add).
std::expected<FactsDiff, api::Error> to_facts_diff(FactsDiffSerde d);

struct FactsDiffStats {
    Fact fact_type;
    std::uint64_t add_count = 0;
    std::uint64_t remove_count = 0;

    // "+{} -{}".
    std::string to_string() const;
    friend bool operator==(const FactsDiffStats&, const FactsDiffStats&) = default;
};

inline constexpr std::string_view kBackgroundUpdateNotice =
    "This update was large enough that it will be completed in the background";

// A sync result: the facts per fact type, or only their numbers (with whether the update completes in
// the background).
struct DiffResponse {
    struct Facts {
        std::vector<FactsDiff> diffs;
        friend bool operator==(const Facts&, const Facts&) = default;
    };
    struct Counts {
        std::vector<FactsDiffStats> stats;
        bool background = false;
        friend bool operator==(const Counts&, const Counts&) = default;
    };
    std::variant<Facts, Counts> value;

    std::pair<std::vector<FactsDiffStats>, bool> into_counts() &&;
    friend bool operator==(const DiffResponse&, const DiffResponse&) = default;
};

enum class DiffFactsStatus { Pending, Complete };

// The state of a requested diff or update; `result` holds the outcome once complete.
struct DiffFactsStatusV2 {
    DiffFactsStatus status = DiffFactsStatus::Pending;
    std::string key;
    std::optional<DiffResponse> result;
    friend bool operator==(const DiffFactsStatusV2&, const DiffFactsStatusV2&) = default;
};

// Either a bare result, or the V2 status record; told apart by content.
struct DiffFactsStatusResponse {
    std::variant<DiffResponse, DiffFactsStatusV2> value;
    friend bool operator==(const DiffFactsStatusResponse&, const DiffFactsStatusResponse&) = default;
};

struct PrepareDiffResponse {
    std::string upload_url;
    std::string key;
};

struct DiffFactsReadyRequest {
    std::string key;
};

struct DiffFactsStatusRequest {
    std::string key;
};

struct DiffFactsValidateResponse {
    DiffFactsStatus status = DiffFactsStatus::Pending;
    std::string key;
    std::optional<bool> valid;
    std::optional<std::string> error;
};

// Reads the answer to a diff, update or status request: the body is read as a value tree (a repeated
// key keeps its last value) and the two cases are tried on it.
json::Result<DiffFactsStatusResponse> decode_status_response(std::string_view body);

} // namespace api::types::diff_facts

namespace api::json {
namespace df = api::types::diff_facts;

template <> struct Codec<df::FactsDiffSerde> : RecordCodec<df::FactsDiffSerde> {
    static constexpr auto descriptor = record<df::FactsDiffSerde>(
        "struct FactsDiffSerde", field("fact_type", &df::FactsDiffSerde::fact_type),
        field("add", &df::FactsDiffSerde::add), field("remove", &df::FactsDiffSerde::remove));
};
// Read as FactsDiffSerde and converted at once; written through its wire form.
template <> struct Codec<df::FactsDiff> {
    static Status decode(Source& s, df::FactsDiff& out);
    static void encode(Writer& w, const df::FactsDiff& v);
};
template <> struct Codec<df::FactsDiffStats> : RecordCodec<df::FactsDiffStats> {
    static constexpr auto descriptor = record<df::FactsDiffStats>(
        "struct FactsDiffStats", field("fact_type", &df::FactsDiffStats::fact_type),
        field("add_count", &df::FactsDiffStats::add_count),
        field("remove_count", &df::FactsDiffStats::remove_count));
};
template <> struct Codec<df::DiffResponse> {
    static Status decode(Source& s, df::DiffResponse& out);
    static void encode(Writer& w, const df::DiffResponse& v);
};
template <> struct Codec<df::DiffFactsStatus> : UnitEnumCodec<df::DiffFactsStatus> {
    static constexpr UnitEnum<df::DiffFactsStatus, 2> descriptor{
        {"pending", "complete"}, {df::DiffFactsStatus::Pending, df::DiffFactsStatus::Complete}};
};
template <> struct Codec<df::DiffFactsStatusV2> : RecordCodec<df::DiffFactsStatusV2> {
    static constexpr auto descriptor = record<df::DiffFactsStatusV2>(
        "struct variant DiffFactsStatusResponse::V2", field("status", &df::DiffFactsStatusV2::status),
        field("key", &df::DiffFactsStatusV2::key), field("result", &df::DiffFactsStatusV2::result));
};
template <> struct Codec<df::DiffFactsStatusResponse> {
    static Status decode(Source& s, df::DiffFactsStatusResponse& out);
    static void encode(Writer& w, const df::DiffFactsStatusResponse& v);
};
template <> struct Codec<df::PrepareDiffResponse> : RecordCodec<df::PrepareDiffResponse> {
    static constexpr auto descriptor = record<df::PrepareDiffResponse>(
        "struct PrepareDiffResponse", field("upload_url", &df::PrepareDiffResponse::upload_url),
        field("key", &df::PrepareDiffResponse::key));
};
template <> struct Codec<df::DiffFactsReadyRequest> : RecordCodec<df::DiffFactsReadyRequest> {
    static constexpr auto descriptor = record<df::DiffFactsReadyRequest>(
        "struct DiffFactsReadyRequest", field("key", &df::DiffFactsReadyRequest::key));
};
template <> struct Codec<df::DiffFactsStatusRequest> : RecordCodec<df::DiffFactsStatusRequest> {
    static constexpr auto descriptor = record<df::DiffFactsStatusRequest>(
        "struct DiffFactsStatusRequest", field("key", &df::DiffFactsStatusRequest::key));
};
template <> struct Codec<df::DiffFactsValidateResponse> : RecordCodec<df::DiffFactsValidateResponse> {
    static constexpr auto descriptor = record<df::DiffFactsValidateResponse>(
        "struct DiffFactsValidateResponse", field("status", &df::DiffFactsValidateResponse::status),
        field("key", &df::DiffFactsValidateResponse::key),
        field("valid", &df::DiffFactsValidateResponse::valid),
        field("error", &df::DiffFactsValidateResponse::error));
};
} // namespace api::json
