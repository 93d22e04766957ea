// Wire values and facts: the arguments and fact patterns that the client and the service exchange,
// their text forms, and their conversions to and from the policy language's ground facts.
#pragma once

#include "api/json.hpp"

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn_ast::terms {
struct ConcreteValue;
}
namespace zarn_ast::facts {
struct Fact;
}

namespace api {

// One argument of a fact pattern. An absent type or id leaves that part open; an id without a type is
// not a valid pattern (the text form refuses it, the JSON form can carry it).
struct Value {
    std::optional<std::string> type;
    std::optional<std::string> id;

    // "_" or "_:_" is the wildcard; "T:_" any T; "T:I" a typed id; a bare word is a String value.
    static std::expected<Value, std::string> from_str(std::string_view text);
    // "_", "T:_", "T:I", or the empty text for an id without a type.
    std::string to_string() const;

    friend bool operator==(const Value&, const Value&) = default;
    friend auto operator<=>(const Value&, const Value&) = default;
};

} // namespace api

namespace api::facts {

using api::Value;

// A fact pattern: a predicate applied to values that may be open.
struct Fact {
    std::string predicate;
    std::vector<Value> args;

    // The predicate, then one value per further word; words are split at Unicode white space.
    static std::expected<Fact, std::string> from_str(std::string_view text);
    // "predicate(a, b)".
    std::string to_string() const;

    friend bool operator==(const Fact&, const Fact&) = default;
    friend auto operator<=>(const Fact&, const Fact&) = default;
};

// The words of a fact's text form: split at Unicode white space, empty words dropped.
std::vector<std::string_view> split_words(std::string_view text);

// A complete argument: type and id both present.
struct TypedId {
    std::string type;
    std::string id;

    // Fails with "invalid type _" when the type is open, "invalid id _" when only the id is.
    static std::expected<TypedId, std::string> try_from(Value v);
    // Booleans become type "Boolean", integers "Integer" (decimal id), strings "String", typed ids
    // keep their class tag and id.
    static TypedId from(const zarn_ast::terms::ConcreteValue& v);

    friend bool operator==(const TypedId&, const TypedId&) = default;
    friend auto operator<=>(const TypedId&, const TypedId&) = default;
};

// A fact whose arguments are all complete.
struct ConcreteFact {
    std::string predicate;
    std::vector<TypedId> args;

    // Fails at the first open argument with "Invalid fact: argument {} ({}) has {}".
    static std::expected<ConcreteFact, std::string> try_from(Fact f);
    static ConcreteFact from(const zarn_ast::facts::Fact& f);

    friend bool operator==(const ConcreteFact&, const ConcreteFact&) = default;
    friend auto operator<=>(const ConcreteFact&, const ConcreteFact&) = default;
};

Value to_value(TypedId id);
Fact to_fact(ConcreteFact f);

// Typed ids back to policy values: "String", "Boolean" and "Integer" become values of those kinds,
// anything else a typed id. A "Boolean" id other than true/false or an "Integer" id that is not a
// 64-bit decimal integer fails with a message naming it (such ids only come from edited editor data).
std::expected<zarn_ast::terms::ConcreteValue, std::string> to_policy_value(TypedId id);
std::expected<zarn_ast::facts::Fact, std::string> to_policy_fact(ConcreteFact f);

// JSON Schemas published with the assistant tools' parameters.
inline constexpr std::string_view kValueSchemaName = "Value";
inline constexpr std::string_view kFactSchemaName = "Fact";
json::Tree value_json_schema();
json::Tree fact_json_schema();

} // namespace api::facts

namespace api::json {
template <> struct Codec<api::Value> : RecordCodec<api::Value> {
    static constexpr auto descriptor =
        record<api::Value>("struct Value", field("type", &api::Value::type), field("id", &api::Value::id));
};
template <> struct Codec<api::facts::Fact> : RecordCodec<api::facts::Fact> {
    static constexpr auto descriptor =
        record<api::facts::Fact>("struct Fact", field("predicate", &api::facts::Fact::predicate),
                                 field("args", &api::facts::Fact::args));
};
template <> struct Codec<api::facts::TypedId> : RecordCodec<api::facts::TypedId> {
    static constexpr auto descriptor = record<api::facts::TypedId>(
        "struct TypedId", field("type", &api::facts::TypedId::type), field("id", &api::facts::TypedId::id));
};
template <> struct Codec<api::facts::ConcreteFact> : RecordCodec<api::facts::ConcreteFact> {
    static constexpr auto descriptor = record<api::facts::ConcreteFact>(
        "struct ConcreteFact", field("predicate", &api::facts::ConcreteFact::predicate),
        field("args", &api::facts::ConcreteFact::args));
};
} // namespace api::json
