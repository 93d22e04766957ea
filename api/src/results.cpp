/*
 * Turns policy error kinds and failed saves into text, and decodes a failed save from its tagged
 * JSON form. The decoder reads the `error_type` tag first and keeps the remaining members aside,
 * then decodes those as the fields of the case that the tag picked. The text side tests for the
 * cases in turn and leaves failed tests to a renderer, which is `policy_tests::test_report` unless
 * the caller passes another.
 */
#include "api/results.hpp"

#include "api/policy_tests.hpp"

#include <array>

namespace api {

std::string_view to_string(PolicyErrorType t) {
    switch (t) {
    case PolicyErrorType::ValidationFailed:
        return "ValidationFailed";
    case PolicyErrorType::AssertionFailed:
        return "AssertionFailed";
    case PolicyErrorType::ServerError:
        return "ServerError";
    }
    // Reached only by a value outside the listed cases, which yields an empty view.
    return {};
}

std::string to_string(const SavePolicyError& e, const TestReportRenderer& test_report) {
    if (const auto* generic = std::get_if<ApiError>(&e.value))
        return "Failed to save policy: " + generic->message;
    if (const auto* validation = std::get_if<SavePolicyError::Validation>(&e.value)) {
        std::string out = "Policy validation failed:\n";
        // Every message gets its own line break, so an empty list leaves just the heading line.
        for (const auto& err : validation->errors) {
            out += err.message;
            out.push_back('\n');
        }
        return out;
    }
    const auto& failed = std::get<SavePolicyError::TestsFailed>(e.value);
    // A renderer that is not set is not called; the text is then empty.
    return test_report ? test_report(failed.test_results) : std::string();
}

std::string to_string(const SavePolicyError& e) {
    return to_string(e, policy_tests::test_report);
}

} // namespace api

namespace api::json {

namespace {

// A name's position here is the `variant` number that decode switches on, so the order must match
// the cases below.
constexpr std::array<std::string_view, 3> kSavePolicyVariants{"Generic", "Validation", "TestsFailed"};

struct ValidationFields {
    std::string message;
    std::vector<api::PolicyError> errors;
};
struct TestsFailedFields {
    std::string message;
    api::policy_tests::PolicyTestResult test_results;
};

constexpr auto kValidation = record<ValidationFields>("struct variant SavePolicyError::Validation",
                                                      field("message", &ValidationFields::message),
                                                      field("errors", &ValidationFields::errors));
constexpr auto kTestsFailed = record<TestsFailedFields>(
    "struct variant SavePolicyError::TestsFailed", field("message", &TestsFailedFields::message),
    field("test_results", &TestsFailedFields::test_results));

} // namespace

Status Codec<api::SavePolicyError>::decode(Source& s, api::SavePolicyError& out) {
    std::size_t variant = 0;
    Content rest;
    if (auto st = read_internally_tagged(s, "error_type", "internally tagged enum SavePolicyError",
                                         kSavePolicyVariants, variant, rest);
        !st)
        return st;
    ContentSource fields(rest, rest.root(), Source::Mode::Content);
    switch (variant) {
    case 0: {
        api::ApiError generic;
        if (auto st = Codec<api::ApiError>::decode(fields, generic); !st)
            return st;
        // `out` changes only once the fields have decoded in full, so a failed decode leaves its
        // old value in place.
        out.value = std::move(generic);
        return {};
    }
    case 1: {
        ValidationFields v;
        if (auto st = decode_record(fields, v, kValidation); !st)
            return st;
        out.value = api::SavePolicyError::Validation{std::move(v.message), std::move(v.errors)};
        return {};
    }
    default: {
        TestsFailedFields v;
        if (auto st = decode_record(fields, v, kTestsFailed); !st)
            return st;
        out.value = api::SavePolicyError::TestsFailed{std::move(v.message), std::move(v.test_results)};
        return {};
    }
    }
}

} // namespace api::json
