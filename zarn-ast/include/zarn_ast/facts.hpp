// Ground facts and the patterns that describe tables of facts.
#pragma once

#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"

#include <compare>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn_ast::rules {
struct Parameter;
struct RuleHead;
} // namespace zarn_ast::rules

namespace zarn_ast::facts {

using terms::ConcreteValue;
using terms::Symbol;

// A predicate with ground arguments.
struct Fact {
    Symbol predicate;
    std::vector<ConcreteValue> args;

    // A rule head whose parameters are all ground; fails with a copy of the first parameter whose term
    // is a variable or `@current_unix_time`. Specializers are ignored.
    static std::expected<Fact, rules::Parameter> try_from(const rules::RuleHead& head);

    friend bool operator==(const Fact&, const Fact&) = default;
    // Predicate text first, then the number of arguments (fewer first), then the arguments in the
    // ground-value order.
    friend std::strong_ordering operator<=>(const Fact& a, const Fact& b);
};

// The call of the fact's predicate on its arguments; the arguments have no source position.
terms::Call to_call(const Fact& fact);
// The call expression of a fact, at the fact's place.
Ast<terms::Expression> to_expression(const Ast<Fact>& fact);

// One argument position of a pattern: this exact value, any value of a type, or any value.
struct PatternArg {
    struct Type {
        Symbol name;
        friend bool operator==(const Type&, const Type&) = default;
    };
    struct Free {
        friend bool operator==(const Free&, const Free&) = default;
    };
    enum class Kind { Concrete, Type, Free };
    using Variant = std::variant<ConcreteValue, Type, Free>;

    Variant value{Free{}};

    static PatternArg concrete(ConcreteValue v) { return PatternArg{std::move(v)}; }
    static PatternArg type(Symbol name) { return PatternArg{Type{name}}; }
    static PatternArg free() { return PatternArg{Free{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }

    friend bool operator==(const PatternArg&, const PatternArg&) = default;
};

struct FactPattern {
    Symbol predicate;
    std::vector<PatternArg> args;

    // The type name of one argument position: "Boolean", "Integer", "String" or the literal's tag for
    // a concrete value, the type's name for a typed argument; nothing for a free argument or an index
    // past the end.
    std::optional<std::string_view> arg_type(std::size_t index) const;

    friend bool operator==(const FactPattern&, const FactPattern&) = default;
};

// Feeds a pattern into a byte sink in a fixed layout: the predicate text, the argument count as 8
// bytes, then per argument its kind index as 8 bytes and the value (Concrete), the type name (Type)
// or nothing (Free).
template <class Sink> void hash_append(Sink& sink, const FactPattern& p) {
    terms::hash_text(sink, p.predicate.view());
    terms::hash_u64(sink, p.args.size());
    for (const auto& arg : p.args) {
        terms::hash_u64(sink, arg.value.index());
        if (const auto* c = std::get_if<ConcreteValue>(&arg.value)) {
            terms::hash_append(sink, *c);
        } else if (const auto* t = std::get_if<PatternArg::Type>(&arg.value)) {
            terms::hash_text(sink, t->name.view());
        }
    }
}

} // namespace zarn_ast::facts

namespace zarn_ast {
using facts::Fact;
using facts::FactPattern;
using facts::PatternArg;
} // namespace zarn_ast

template <> struct std::hash<zarn_ast::facts::Fact> {
    std::size_t operator()(const zarn_ast::facts::Fact& f) const noexcept;
};
template <> struct std::hash<zarn_ast::facts::PatternArg> {
    std::size_t operator()(const zarn_ast::facts::PatternArg& a) const noexcept;
};
template <> struct std::hash<zarn_ast::facts::FactPattern> {
    std::size_t operator()(const zarn_ast::facts::FactPattern& p) const noexcept;
};
