// Typed variables and variable facts: the fact types that data bindings produce and sync compares.
#pragma once

#include "api/error.hpp"
#include "api/facts.hpp"

#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace zarn_core::kb {
class Type;
}

namespace api::types {

// One argument of a variable fact: any value, any value of a type, or exactly one typed value.
struct Variable {
    struct Untyped {
        friend bool operator==(const Untyped&, const Untyped&) = default;
    };
    struct Typed {
        std::string type;
        friend bool operator==(const Typed&, const Typed&) = default;
    };
    struct Concrete {
        std::string type;
        std::string id;
        friend bool operator==(const Concrete&, const Concrete&) = default;
    };
    std::variant<Untyped, Typed, Concrete> value;

    static Variable untyped() { return {Untyped{}}; }
    static Variable typed(std::string type) { return {Typed{std::move(type)}}; }
    static Variable concrete(std::string type, std::string id) {
        return {Concrete{std::move(type), std::move(id)}};
    }

    // Fails with "Can not have an id without a type." for an id without a type.
    static std::expected<Variable, api::Error> try_from(api::Value v);
    // "_", "T:_" or "T:I".
    std::string to_string() const;

    friend bool operator==(const Variable&, const Variable&) = default;
};

api::Value to_value(Variable v);
// Untyped gives `_`; a fixed "String" value its string-literal type; any other type its name.
zarn_core::kb::Type to_kb_type(Variable v);

struct VariableFact {
    std::string predicate;
    std::vector<Variable> args;

    // Fails with the first failing argument's text.
    static std::expected<VariableFact, api::Error> try_from(api::facts::Fact f);
    // "predicate(a, b)".
    std::string to_string() const;

    friend bool operator==(const VariableFact&, const VariableFact&) = default;
};

api::facts::Fact to_fact(VariableFact f);

} // namespace api::types
