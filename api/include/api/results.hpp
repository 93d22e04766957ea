// What the service sends back: answers, the active policy, SQL of local questions, error bodies and
// the errors of policy checks and test runs.
#pragma once

#include "api/facts.hpp"
#include "api/json.hpp"
#include "api/requests.hpp"
#include "api/setup_fact_adjustment.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace api {

struct AuthorizeResult {
    bool allowed = false;
    // Any JSON the service sends; null counts as absent.
    std::optional<json::Tree> explanation;
    friend bool operator==(const AuthorizeResult&, const AuthorizeResult&) = default;
};

struct ListResult {
    std::vector<std::string> results;
    std::optional<std::string> next_page_token;
    friend bool operator==(const ListResult&, const ListResult&) = default;
};

struct ActionsResult {
    std::vector<std::string> results;
    friend bool operator==(const ActionsResult&, const ActionsResult&) = default;
};

struct AuthorizeResourcesResult {
    std::vector<Value> results;
    friend bool operator==(const AuthorizeResourcesResult&, const AuthorizeResourcesResult&) = default;
};

struct QueryResultDeprecated {
    std::vector<facts::Fact> results;
    friend bool operator==(const QueryResultDeprecated&, const QueryResultDeprecated&) = default;
};

struct GetPolicyResult {
    std::optional<Policy> policy;
    friend bool operator==(const GetPolicyResult&, const GetPolicyResult&) = default;
};

struct LocalAuthResult {
    std::string sql;
};

struct LocalListResult {
    std::string sql;
};

// The service's error body.
struct ApiError {
    std::string message;
    static ApiError from(std::string_view text) { return ApiError{std::string(text)}; }
    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The body used when a failed request's body is not an error record.
inline constexpr std::string_view kUnexpectedResponse = "unexpected response";

enum class PolicyErrorType { ValidationFailed, AssertionFailed, ServerError };
std::string_view to_string(PolicyErrorType t);

using LineColumn = std::pair<std::uint64_t, std::uint64_t>;

// One error of a policy check or test run as the service reports it.
struct PolicyError {
    PolicyErrorType error_type = PolicyErrorType::ValidationFailed;
    std::string message;
    std::string message_for_editors;
    std::optional<LineColumn> location;
    std::optional<std::pair<LineColumn, LineColumn>> position;
    std::optional<std::string> test_name;
    std::optional<std::vector<Suggestion>> suggestions;
    friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

// Where an assertion stands: ((line, column), (line, column)).
using SourceRange = std::pair<LineColumn, LineColumn>;

// One test of a test run.
struct TestSummary {
    std::string name;
    std::uint64_t passed = 0;
    std::uint64_t total = 0;
    std::vector<SourceRange> passed_assertions;
    std::vector<SourceRange> failed_assertions;
    friend bool operator==(const TestSummary&, const TestSummary&) = default;
};

} // namespace api

namespace api::policy_tests {

// The service's answer to a policy test run.
struct PolicyTestResult {
    bool success = false;
    std::vector<PolicyError> errors;
    std::vector<TestSummary> tests;
    friend bool operator==(const PolicyTestResult&, const PolicyTestResult&) = default;
};

} // namespace api::policy_tests

namespace api {

// The body of a refused policy upload.
struct SavePolicyError {
    struct Validation {
        std::string message;
        std::vector<PolicyError> errors;
        friend bool operator==(const Validation&, const Validation&) = default;
    };
    struct TestsFailed {
        std::string message;
        policy_tests::PolicyTestResult test_results;
        friend bool operator==(const TestsFailed&, const TestsFailed&) = default;
    };
    std::variant<ApiError, Validation, TestsFailed> value;
    friend bool operator==(const SavePolicyError&, const SavePolicyError&) = default;
};

// Renders the test report of a test run (the policy-test model's report).
using TestReportRenderer = std::function<std::string(const policy_tests::PolicyTestResult&)>;

// The text shown for a refused upload: "Failed to save policy: {}" (generic), "Policy validation
// failed:\n" and one "{}\n" per error (validation), or the test report of the results.
std::string to_string(const SavePolicyError& e, const TestReportRenderer& test_report);
// The same, with the test report of the policy-test model.
std::string to_string(const SavePolicyError& e);

} // namespace api

namespace api::query {

// Rows of an evaluated query: name to optional value; a row's entry order is not defined.
struct QueryResult {
    std::vector<std::unordered_map<std::string, std::optional<std::string>>> results;
    friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

} // namespace api::query

namespace api::json {

template <> struct Codec<api::AuthorizeResult> : RecordCodec<api::AuthorizeResult> {
    using R = api::AuthorizeResult;
    static constexpr auto descriptor = record<R>("struct AuthorizeResult", field("allowed", &R::allowed),
                                                 field("explanation", &R::explanation));
};
template <> struct Codec<api::ListResult> : RecordCodec<api::ListResult> {
    using R = api::ListResult;
    static constexpr auto descriptor = record<R>("struct ListResult", field("results", &R::results),
                                                 field("next_page_token", &R::next_page_token));
};
template <> struct Codec<api::ActionsResult> : RecordCodec<api::ActionsResult> {
    using R = api::ActionsResult;
    static constexpr auto descriptor = record<R>("struct ActionsResult", field("results", &R::results));
};
template <> struct Codec<api::AuthorizeResourcesResult> : RecordCodec<api::AuthorizeResourcesResult> {
    using R = api::AuthorizeResourcesResult;
    static constexpr auto descriptor =
        record<R>("struct AuthorizeResourcesResult", field("results", &R::results));
};
template <> struct Codec<api::QueryResultDeprecated> : RecordCodec<api::QueryResultDeprecated> {
    using R = api::QueryResultDeprecated;
    static constexpr auto descriptor =
        record<R>("struct QueryResultDeprecated", field("results", &R::results));
};
template <> struct Codec<api::query::QueryResult> : RecordCodec<api::query::QueryResult> {
    using R = api::query::QueryResult;
    static constexpr auto descriptor = record<R>("struct QueryResult", field("results", &R::results));
};
template <> struct Codec<api::GetPolicyResult> : RecordCodec<api::GetPolicyResult> {
    using R = api::GetPolicyResult;
    static constexpr auto descriptor = record<R>("struct GetPolicyResult", field("policy", &R::policy));
};
template <> struct Codec<api::LocalAuthResult> : RecordCodec<api::LocalAuthResult> {
    using R = api::LocalAuthResult;
    static constexpr auto descriptor = record<R>("struct LocalAuthResult", field("sql", &R::sql));
};
template <> struct Codec<api::LocalListResult> : RecordCodec<api::LocalListResult> {
    using R = api::LocalListResult;
    static constexpr auto descriptor = record<R>("struct LocalListResult", field("sql", &R::sql));
};
template <> struct Codec<api::ApiError> : RecordCodec<api::ApiError> {
    using R = api::ApiError;
    static constexpr auto descriptor = record<R>("struct ApiError", field("message", &R::message));
};
template <> struct Codec<api::PolicyErrorType> : UnitEnumCodec<api::PolicyErrorType> {
    using E = api::PolicyErrorType;
    static constexpr UnitEnum<E, 3> descriptor{{"ValidationFailed", "AssertionFailed", "ServerError"},
                                               {E::ValidationFailed, E::AssertionFailed, E::ServerError}};
};
template <> struct Codec<api::PolicyError> : RecordCodec<api::PolicyError> {
    using R = api::PolicyError;
    static constexpr auto descriptor =
        record<R>("struct PolicyError", field("error_type", &R::error_type), field("message", &R::message),
                  field("message_for_editors", &R::message_for_editors), field("location", &R::location),
                  field("position", &R::position), field("test_name", &R::test_name),
                  field("suggestions", &R::suggestions));
};
template <> struct Codec<api::TestSummary> : RecordCodec<api::TestSummary> {
    using R = api::TestSummary;
    static constexpr auto descriptor = record<R>(
        "struct TestSummary", field("name", &R::name), field("passed", &R::passed), field("total", &R::total),
        field("passed_assertions", &R::passed_assertions), field("failed_assertions", &R::failed_assertions));
};
template <>
struct Codec<api::policy_tests::PolicyTestResult> : RecordCodec<api::policy_tests::PolicyTestResult> {
    using R = api::policy_tests::PolicyTestResult;
    static constexpr auto descriptor = record<R>("struct PolicyTestResult", field("success", &R::success),
                                                 field("errors", &R::errors), field("tests", &R::tests));
};
// Internally tagged by "error_type"; read only (from text).
template <> struct Codec<api::SavePolicyError> {
    static Status decode(Source& s, api::SavePolicyError& out);
};

} // namespace api::json
