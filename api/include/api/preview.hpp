#pragma once

// The policy preview: a candidate policy and a list of queries go to the
// service, which runs each query under the active and the candidate policy and
// answers with the outcome and timing of both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "api/facts.hpp"
#include "api/json.hpp"
#include "api/requests.hpp"
#include "api/results.hpp"

namespace api::query {

// What one variable of an evaluated query stands for.
struct Constraint {
    std::string type;
    // Absent means no id list; an empty list is a different value.
    std::optional<std::vector<std::string>> ids;

    friend bool operator==(const Constraint&, const Constraint&) = default;
};

// A rule name and its arguments (variable names).
using RuleCall = std::pair<std::string, std::vector<std::string>>;

// Evaluate a rule over typed variables.
struct Query {
    RuleCall predicate;
    std::vector<RuleCall> calls;
    std::unordered_map<std::string, Constraint> constraints;
    std::vector<facts::ConcreteFact> context_facts;

    friend bool operator==(const Query&, const Query&) = default;
};

} // namespace api::query

namespace api {

// One query as the service receives it; the kinds in this order: actions,
// authorize, evaluate_query, list.
struct PreviewQuery {
    std::variant<ActionsQuery, AuthorizeQuery, query::Query, ListQuery> value;

    std::string_view query_type() const;
    friend bool operator==(const PreviewQuery&, const PreviewQuery&) = default;
};

// The body of POST /api/preview_policy.
struct PolicyPreviewRequest {
    std::string candidate_policy;
    std::vector<PreviewQuery> queries;
    // Milliseconds a query may run; absent when the user gave no limit.
    std::optional<std::uint32_t> query_timeout_ms;
};

// The runs of one kind (cold or warm), as the service measured them. The
// counts are carried as given, never cross-checked.
struct RunStats {
    std::vector<std::uint64_t> successful_runs_ms;
    std::uint64_t timeout_count = 0;
    std::uint64_t skipped_count = 0;
    std::uint64_t total_attempts = 0;

    friend bool operator==(const RunStats&, const RunStats&) = default;
};

struct TimingStats {
    RunStats cold;
    RunStats warm;

    friend bool operator==(const TimingStats&, const TimingStats&) = default;
};

// The answer of a completed query, by kind: actions, authorize,
// evaluate_query, list.
struct PreviewResult {
    std::variant<ActionsResult, AuthorizeResult, query::QueryResult, ListResult> value;

    friend bool operator==(const PreviewResult&, const PreviewResult&) = default;
};

// The outcome of one query on one side.
struct PreviewQueryRunResult {
    struct Success {
        PreviewResult result;
        friend bool operator==(const Success&, const Success&) = default;
    };
    // The query ran out of time; the service's message.
    struct Timeout {
        std::string error;
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    // The service did not run the query in this request; its reason.
    struct Skipped {
        std::string error;
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };
    std::variant<Success, Timeout, Skipped> value;

    friend bool operator==(const PreviewQueryRunResult&, const PreviewQueryRunResult&) = default;
};

struct PreviewQueryBenchmarkResult {
    PreviewQueryRunResult result;
    TimingStats timing;

    friend bool operator==(const PreviewQueryBenchmarkResult&, const PreviewQueryBenchmarkResult&) = default;
};

// One query under the active (current) and the candidate policy.
struct PreviewQueryComparison {
    std::string query_summary;
    PreviewQueryBenchmarkResult current_result;
    PreviewQueryBenchmarkResult candidate_result;

    friend bool operator==(const PreviewQueryComparison&, const PreviewQueryComparison&) = default;
};

// The answer of /api/preview_policy: one comparison per query run, in the
// request's order.
struct PolicyPreviewResult {
    std::vector<PreviewQueryComparison> results;

    friend bool operator==(const PolicyPreviewResult&, const PolicyPreviewResult&) = default;
};

// A millisecond count as the preview display writes it: "250ms".
std::string format_ms(std::uint64_t milliseconds);

} // namespace api

namespace api::json {

template <> struct Codec<api::query::Constraint> : RecordCodec<api::query::Constraint> {
    using R = api::query::Constraint;
    static constexpr auto descriptor =
        record<R>("struct Constraint", field("type", &R::type), field("ids", &R::ids));
};

namespace detail {
// The members of a record without its braces, for records spread into a
// tagged object.
template <class W, class T, class... M> void encode_members(W& w, const T& v, const Record<T, M...>& r) {
    std::apply(
        [&](const auto&... f) {
            ((w.key(f.key), Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::encode(w, v.*(f.member))),
             ...);
        },
        r.fields);
}

// The constraints of an evaluated query in the order of their variable names:
// the map has no order of its own, and sorting keeps the body stable.
std::vector<const std::pair<const std::string, api::query::Constraint>*>
sorted_constraints(const std::unordered_map<std::string, api::query::Constraint>& constraints);

template <class W> void encode_query_members(W& w, const api::query::Query& v) {
    w.key("predicate");
    Codec<api::query::RuleCall>::encode(w, v.predicate);
    w.key("calls");
    Codec<std::vector<api::query::RuleCall>>::encode(w, v.calls);
    w.key("constraints");
    w.begin_object();
    for (const auto* entry : sorted_constraints(v.constraints)) {
        w.key(entry->first);
        Codec<api::query::Constraint>::encode(w, entry->second);
    }
    w.end_object();
    w.key("context_facts");
    Codec<std::vector<api::facts::ConcreteFact>>::encode(w, v.context_facts);
}
} // namespace detail

// Written only.
template <> struct Codec<api::query::Query> {
    template <class W> static void encode(W& w, const api::query::Query& v) {
        w.begin_object();
        detail::encode_query_members(w, v);
        w.end_object();
    }
};

// Written only: {"query_type": kind, then the held record's members}.
template <> struct Codec<api::PreviewQuery> {
    template <class W> static void encode(W& w, const api::PreviewQuery& v) {
        w.begin_object();
        w.key("query_type");
        w.string(v.query_type());
        std::visit(
            [&](const auto& held) {
                using Held = std::remove_cvref_t<decltype(held)>;
                if constexpr (std::is_same_v<Held, api::query::Query>)
                    detail::encode_query_members(w, held);
                else
                    detail::encode_members(w, held, Codec<Held>::descriptor);
            },
            v.value);
        w.end_object();
    }
};

// Written only.
template <> struct Codec<api::PolicyPreviewRequest> {
    template <class W> static void encode(W& w, const api::PolicyPreviewRequest& v) {
        w.begin_object();
        w.key("candidate_policy");
        w.string(v.candidate_policy);
        w.key("queries");
        Codec<std::vector<api::PreviewQuery>>::encode(w, v.queries);
        w.key("query_timeout_ms");
        Codec<std::optional<std::uint32_t>>::encode(w, v.query_timeout_ms);
        w.end_object();
    }
};

template <> struct Codec<api::RunStats> : RecordCodec<api::RunStats> {
    using R = api::RunStats;
    static constexpr auto descriptor =
        record<R>("struct RunStats", field("successful_runs_ms", &R::successful_runs_ms),
                  field("timeout_count", &R::timeout_count), field("skipped_count", &R::skipped_count),
                  field("total_attempts", &R::total_attempts));
};

template <> struct Codec<api::TimingStats> : RecordCodec<api::TimingStats> {
    using R = api::TimingStats;
    static constexpr auto descriptor =
        record<R>("struct TimingStats", field("cold", &R::cold), field("warm", &R::warm));
};

// Read only: internally tagged by "query_type".
template <> struct Codec<api::PreviewResult> { static Status decode(Source& s, api::PreviewResult& out); };

// Read only: externally tagged, {"Success": {"result": ...}}, {"Timeout":
// {"error": ...}} or {"Skipped": {"error": ...}}.
template <> struct Codec<api::PreviewQueryRunResult> {
    static Status decode(Source& s, api::PreviewQueryRunResult& out);
};

template <> struct Codec<api::PreviewQueryBenchmarkResult> : RecordCodec<api::PreviewQueryBenchmarkResult> {
    using R = api::PreviewQueryBenchmarkResult;
    static constexpr auto descriptor = record<R>("struct PreviewQueryBenchmarkResult",
                                                 field("result", &R::result), field("timing", &R::timing));
};

template <> struct Codec<api::PreviewQueryComparison> : RecordCodec<api::PreviewQueryComparison> {
    using R = api::PreviewQueryComparison;
    static constexpr auto descriptor = record<R>(
        "struct PreviewQueryComparison", field("query_summary", &R::query_summary),
        field("current_result", &R::current_result), field("candidate_result", &R::candidate_result));
};

template <> struct Codec<api::PolicyPreviewResult> : RecordCodec<api::PolicyPreviewResult> {
    using R = api::PolicyPreviewResult;
    static constexpr auto descriptor = record<R>("struct PolicyPreviewResult", field("results", &R::results));
};

} // namespace api::json
