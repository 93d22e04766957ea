/*
 * Defines the form in which tool arguments reach the code once their JSON is decoded. Each record
 * is a plain aggregate; a Codec specialization further down ties its JSON keys to member pointers,
 * and input_schema supplies the published description. A new parameter therefore takes three
 * edits: the member, its descriptor entry and its row in params.cpp. The compiler checks the
 * descriptor against the member, but not the row against either.
 */
#pragma once

// The parameter records of the tools that take arguments. Each has a decoder (unknown keys skipped, the
// first missing required field reported, no conversions between JSON types) and a JSON Schema document
// that tells the assistant which keys to send; the two are declared side by side so they cannot drift.

#include <optional>
#include <string>
#include <vector>

#include "api/facts.hpp"
#include "api/json.hpp"

namespace cli::mcp {

struct GetFactsParams {
    // Empty asks for the facts of all predicates, which differs from an empty string.
    std::optional<std::string> predicate;
    // With no arguments, the predicate alone selects the facts.
    std::vector<api::Value> args;
};

struct AuthorizeQueryParams {
    std::string actor_type;
    std::string actor_id;
    std::string action;
    std::string resource_type;
    std::string resource_id;
    // May be left out of the request, in which case the list is empty.
    std::vector<api::facts::Fact> context_facts;
};

struct QueryQueryParams {
    api::facts::Fact fact;
    std::vector<api::facts::Fact> context_facts;
};

struct TestPolicyQueryParams {
    std::vector<std::string> files;
    // A plain bool, so a missing key and an explicit false look the same to the tool.
    bool fail_fast = false;
};

struct ValidatePolicyParams {
    std::vector<std::string> files;
};

struct AddFactParams {
    api::facts::Fact fact;
};

// Same layout as AddFactParams but a separate type, because the type is what selects the schema
// and the codec.
struct DeleteFactParams {
    api::facts::Fact fact;
};

struct SetPolicyParams {
    std::vector<std::string> files;
    // Three states: not given, false and true. Whoever reads it has to choose the value for the
    // first, which the published description gives as false.
    std::optional<bool> force;
    std::optional<bool> fail_fast;
};

// The input schema of a record, and of the tools without arguments.
template <class Params> api::json::Tree input_schema();
// Not a template, since there is no record to select it by.
api::json::Tree empty_object_schema();

} // namespace cli::mcp

namespace api::json {

// The specializations sit in api::json because a template must be specialized in a namespace that
// encloses it. The optional predicate uses field, its type being able to express absence; args is
// a plain vector and needs field_or_default to be omissible.
template <> struct Codec<cli::mcp::GetFactsParams> : RecordCodec<cli::mcp::GetFactsParams> {
    static constexpr auto descriptor = record<cli::mcp::GetFactsParams>(
        "struct GetFactsParams", field("predicate", &cli::mcp::GetFactsParams::predicate),
        field_or_default("args", &cli::mcp::GetFactsParams::args));
};
template <> struct Codec<cli::mcp::AuthorizeQueryParams> : RecordCodec<cli::mcp::AuthorizeQueryParams> {
    using P = cli::mcp::AuthorizeQueryParams;
    static constexpr auto descriptor = record<P>(
        "struct AuthorizeQueryParams", field("actor_type", &P::actor_type), field("actor_id", &P::actor_id),
        field("action", &P::action), field("resource_type", &P::resource_type),
        field("resource_id", &P::resource_id), field_or_default("context_facts", &P::context_facts));
};
// fact has no fallback, in line with its required mark in the schema, while context_facts may be
// missing.
template <> struct Codec<cli::mcp::QueryQueryParams> : RecordCodec<cli::mcp::QueryQueryParams> {
    static constexpr auto descriptor = record<cli::mcp::QueryQueryParams>(
        "struct QueryQueryParams", field("fact", &cli::mcp::QueryQueryParams::fact),
        field_or_default("context_facts", &cli::mcp::QueryQueryParams::context_facts));
};
// fail_fast is a plain bool, so field_or_default is what makes it omissible.
template <> struct Codec<cli::mcp::TestPolicyQueryParams> : RecordCodec<cli::mcp::TestPolicyQueryParams> {
    static constexpr auto descriptor = record<cli::mcp::TestPolicyQueryParams>(
        "struct TestPolicyQueryParams", field("files", &cli::mcp::TestPolicyQueryParams::files),
        field_or_default("fail_fast", &cli::mcp::TestPolicyQueryParams::fail_fast));
};
template <> struct Codec<cli::mcp::ValidatePolicyParams> : RecordCodec<cli::mcp::ValidatePolicyParams> {
    static constexpr auto descriptor = record<cli::mcp::ValidatePolicyParams>(
        "struct ValidatePolicyParams", field("files", &cli::mcp::ValidatePolicyParams::files));
};
template <> struct Codec<cli::mcp::AddFactParams> : RecordCodec<cli::mcp::AddFactParams> {
    static constexpr auto descriptor = record<cli::mcp::AddFactParams>(
        "struct AddFactParams", field("fact", &cli::mcp::AddFactParams::fact));
};
template <> struct Codec<cli::mcp::DeleteFactParams> : RecordCodec<cli::mcp::DeleteFactParams> {
    static constexpr auto descriptor = record<cli::mcp::DeleteFactParams>(
        "struct DeleteFactParams", field("fact", &cli::mcp::DeleteFactParams::fact));
};
// Both flags are optional members and so use field, where TestPolicyQueryParams uses
// field_or_default for its fail_fast. Swapping the helper or the member type alone would blur the
// difference between a missing flag and false.
template <> struct Codec<cli::mcp::SetPolicyParams> : RecordCodec<cli::mcp::SetPolicyParams> {
    static constexpr auto descriptor = record<cli::mcp::SetPolicyParams>(
        "struct SetPolicyParams", field("files", &cli::mcp::SetPolicyParams::files),
        field("force", &cli::mcp::SetPolicyParams::force),
        field("fail_fast", &cli::mcp::SetPolicyParams::fail_fast));
};

} // namespace api::json
