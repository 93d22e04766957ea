// Conversions between wire facts and the policy language's ground facts.
#include "api/facts.hpp"

#include <zarn_ast/facts.hpp>
#include <zarn_ast/terms.hpp>

#include <fmt/format.h>

#include <charconv>

namespace api::facts {

using zarn_ast::terms::ConcreteValue;

// Tests for boolean, number and string in turn and treats what remains as a literal, whose tag
// text becomes the type. The final dereference relies on the value being one of these four kinds.
TypedId TypedId::from(const ConcreteValue& v) {
    if (const bool* b = v.as_boolean())
        return TypedId{"Boolean", *b ? "true" : "false"};
    if (const std::int64_t* n = v.as_number())
        return TypedId{"Integer", std::to_string(*n)};
    if (const std::string* s = v.as_string())
        return TypedId{"String", *s};
    const auto* lit = v.as_literal();
    return TypedId{lit->tag.text(), lit->id};
}

ConcreteFact ConcreteFact::from(const zarn_ast::facts::Fact& f) {
    ConcreteFact out;
    out.predicate = f.predicate.text();
    out.args.reserve(f.args.size());
    for (const auto& a : f.args)
        out.args.push_back(TypedId::from(a));
    return out;
}

namespace {
// An optional sign, then one or more ASCII digits, within the 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        // The sign is taken off first because from_chars reads no sign into an unsigned type. A
        // second sign therefore fails as a non-digit, so "+-5" is rejected.
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // The error code covers missing digits and values beyond 64 bits; the pointer test rejects
    // trailing text such as "12x".
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (negative) {
        if (magnitude > limit)
            return std::nullopt;
        // A magnitude of 2^63 is valid when negative but has no positive int64_t form, so it is
        // returned directly instead of being cast and negated.
        return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude >= limit)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}
} // namespace

// Three type names select the built-in kinds; another name becomes a literal with that tag.
// Integers are normalised: "+007" becomes 7, which TypedId::from writes back as "7".
std::expected<ConcreteValue, api::Error> to_policy_value(TypedId id) {
    if (id.type == "String")
        return ConcreteValue::string(std::move(id.id));
    if (id.type == "Boolean") {
        if (id.id == "true")
            return ConcreteValue::boolean(true);
        if (id.id == "false")
            return ConcreteValue::boolean(false);
        return api::fail(api::Error::Kind::InvalidValue, fmt::format("invalid Boolean id {}", id.id));
    }
    if (id.type == "Integer") {
        if (auto n = parse_integer(id.id))
            return ConcreteValue::number(*n);
        return api::fail(api::Error::Kind::InvalidValue, fmt::format("invalid Integer id {}", id.id));
    }
    return ConcreteValue::literal(id.type, std::move(id.id));
}

// Stops at the first argument that does not convert and returns its error, so no partly filled
// fact gets out.
std::expected<zarn_ast::facts::Fact, api::Error> to_policy_fact(ConcreteFact f) {
    zarn_ast::facts::Fact out;
    out.predicate = zarn_ast::terms::Symbol(f.predicate);
    out.args.reserve(f.args.size());
    for (auto& a : f.args) {
        auto v = to_policy_value(std::move(a));
        if (!v)
            return std::unexpected(std::move(v.error()));
        out.args.push_back(std::move(*v));
    }
    return out;
}

} // namespace api::facts
