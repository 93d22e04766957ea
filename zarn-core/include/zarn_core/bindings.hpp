#pragma once

// Relational query plans. A plan (`Bindings`) is the form of one evaluated state of a query: which fact
// lookups and table calls must hold, how their arguments are tied to each other, to constants and to
// query parameters, what the query variables stand for, which negated subqueries must have no solution
// and which combinations of constants satisfy the whole. Every map and set is ordered, so every walk
// over a plan (printing, argument lookups) comes out the same on every run.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/qe/cache_key.hpp"

namespace zarn_core::bindings {

using zarn_ast::ConcreteValue;
using zarn_ast::FactPattern;
using zarn_ast::SourceInfo;
using ComparisonOperator = zarn_ast::terms::ComparisonOperator;

// One fact lookup (`table` false) or table call (`table` true) of a plan. Numbers come from one counter
// per reified state, so every fact sorts before every table call and no two items share a number.
struct FactReification {
    bool table = false;
    std::uint64_t idx = 0;

    friend auto operator<=>(const FactReification&, const FactReification&) = default;
};

// One argument position of a fact lookup or table call, counted from 0.
struct FactArg {
    FactReification fact;
    std::uint64_t arg = 0;

    friend auto operator<=>(const FactArg&, const FactArg&) = default;
};

// What a constant handle refers to: a query variable (by name) or an argument position. Variables sort
// first.
struct ConstantKey {
    std::variant<std::string, FactArg> value;

    static ConstantKey variable(std::string name) { return ConstantKey{std::move(name)}; }
    static ConstantKey fact_arg(FactArg fa) { return ConstantKey{fa}; }

    friend auto operator<=>(const ConstantKey&, const ConstantKey&) = default;
    friend bool operator==(const ConstantKey&, const ConstantKey&) = default;
};

// A value that a variable or an argument is equated or compared with. Ordered by variant, then payload.
struct Operand {
    struct Parameter {
        std::string name;
        friend auto operator<=>(const Parameter&, const Parameter&) = default;
    };
    struct ConstantHandle {
        ConstantKey key;
        friend auto operator<=>(const ConstantHandle&, const ConstantHandle&) = default;
        friend bool operator==(const ConstantHandle&, const ConstantHandle&) = default;
    };
    // A ground value: "Boolean" with "true"/"false", "Integer" with its decimal text, "String" with the
    // string itself, or a class name with an object id.
    struct Constant {
        std::string tag;
        std::string id;
        friend auto operator<=>(const Constant&, const Constant&) = default;
    };
    // The current time in whole seconds since the Unix epoch, read when the value is needed.
    struct CurrentUnixTime {
        friend auto operator<=>(const CurrentUnixTime&, const CurrentUnixTime&) = default;
    };
    enum class Kind { Parameter, ConstantHandle, FactArg, Constant, CurrentUnixTime };
    using Variant = std::variant<Parameter, ConstantHandle, FactArg, Constant, CurrentUnixTime>;

    Variant value;

    static Operand parameter(std::string name) { return Operand{Parameter{std::move(name)}}; }
    static Operand constant_handle(ConstantKey key) { return Operand{ConstantHandle{std::move(key)}}; }
    static Operand fact_arg(FactArg fa) { return Operand{fa}; }
    static Operand constant(std::string tag, std::string id) {
        return Operand{Constant{std::move(tag), std::move(id)}};
    }
    static Operand current_unix_time() { return Operand{CurrentUnixTime{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    const Constant* as_constant() const { return std::get_if<Constant>(&value); }
    const FactArg* as_fact_arg() const { return std::get_if<FactArg>(&value); }

    friend auto operator<=>(const Operand&, const Operand&) = default;
    friend bool operator==(const Operand&, const Operand&) = default;
};

// One condition on an argument position or a parameter. A set of constraints lists the type constraints
// first, then the equalities, then the comparisons.
struct Constraint {
    struct HasType {
        std::string type_name;
        friend auto operator<=>(const HasType&, const HasType&) = default;
    };
    struct Equals {
        Operand operand;
        friend auto operator<=>(const Equals&, const Equals&) = default;
        friend bool operator==(const Equals&, const Equals&) = default;
    };
    struct Compare {
        ComparisonOperator op;
        Operand operand;
        friend auto operator<=>(const Compare&, const Compare&) = default;
        friend bool operator==(const Compare&, const Compare&) = default;
    };
    enum class Kind { HasType, Equals, Compare };
    using Variant = std::variant<HasType, Equals, Compare>;

    Variant value;

    static Constraint has_type(std::string type_name) { return Constraint{HasType{std::move(type_name)}}; }
    static Constraint equals(Operand operand) { return Constraint{Equals{std::move(operand)}}; }
    static Constraint compare(ComparisonOperator op, Operand operand) {
        return Constraint{Compare{op, std::move(operand)}};
    }

    Kind kind() const { return static_cast<Kind>(value.index()); }

    friend auto operator<=>(const Constraint&, const Constraint&) = default;
    friend bool operator==(const Constraint&, const Constraint&) = default;
};

using Constraints = std::set<Constraint>;

// The pattern a fact lookup or table call was made from, with where its facts come from.
struct FactOrigin {
    std::shared_ptr<const FactPattern> pattern;
    FactSource source;
};

// What a plan knows about one fact lookup or table call. `source_info` takes no part in equality or
// hashing; patterns compare by content.
struct FactMetadata {
    SourceInfo source_info;
    std::string name;
    std::uint64_t arity = 0;
    std::optional<FactOrigin> origin;

    friend bool operator==(const FactMetadata& a, const FactMetadata& b);
    std::uint64_t hash() const;
};

struct TaggedConstant {
    std::string tag;
    std::string id;
    friend auto operator<=>(const TaggedConstant&, const TaggedConstant&) = default;
};

// Rows of constants for the plan's constant handles. No row: nothing satisfies the plan; an empty row:
// no condition. Rows compare entry by entry, so an empty row is always the first.
using ConstantsRow = std::map<ConstantKey, TaggedConstant>;
using ExtractedConstantsTable = std::set<ConstantsRow>;

struct Bindings {
    std::map<FactReification, FactMetadata> facts;
    // Each subquery holds one plan per alternative; none of them may hold.
    std::vector<std::vector<Bindings>> negated_subqueries;
    std::map<std::string, std::optional<Operand>> vars;
    std::map<FactArg, Constraints> fact_constraints;
    std::map<std::string, Constraints> parameter_constraints;
    std::map<FactArg, Constraints> parent_fact_constraints;
    std::map<std::string, std::string> var_types;
    // A new plan holds one row without entries: no condition.
    ExtractedConstantsTable constants{ConstantsRow{}};

    // A plan without any condition: everything empty, and one constants row without entries (the same
    // as a default-constructed plan).
    static Bindings unconstrained();

    // ---- Argument positions ----
    // The pattern's answer first, then the first type constraint of the position.
    std::optional<std::string_view> get_arg_type(const FactArg& fa) const;
    // True when the type agrees with what is known; records a type constraint when nothing is known.
    bool set_arg_type(const FactArg& fa, std::string_view type_name);
    // True when the value may be the position's value (and is then recorded unless the pattern fixes
    // it); false leaves the plan unchanged.
    bool set_arg_value(const FactArg& fa, Operand value);
    // The ground value of the position, when the pattern or an equality fixes one.
    std::optional<ConcreteValue> get_arg_concrete_value(const FactArg& fa) const;
    // No pattern value and no equality of any kind.
    bool is_arg_free(const FactArg& fa) const;

    friend bool operator==(const Bindings& a, const Bindings& b);
    std::uint64_t hash() const;

private:
    // The pattern argument of a position, when the fact is known, carries a pattern and has that position.
    const zarn_ast::PatternArg* pattern_arg(const FactArg& fa) const;
};

struct BindingsHash {
    std::size_t operator()(const Bindings& b) const noexcept { return static_cast<std::size_t>(b.hash()); }
};
struct FactMetadataHash {
    std::size_t operator()(const FactMetadata& m) const noexcept {
        return static_cast<std::size_t>(m.hash());
    }
};

// One reified rule table: its cases that do not call it again and those that do.
struct Table {
    FactMetadata metadata;
    std::vector<Bindings> base_cases;
    std::vector<Bindings> recursive_cases;
};

using Tables = std::vector<Table>;

// ---- Text forms ----
// Short forms: f3, t1, f3.arg0, t1.out2, $x, $$p, User { alice }, "text", => Type, = op, > op,
// persisted[1], has_role/3, User:alice.
std::string display(const FactReification& f);
std::string display(const FactArg& fa);
std::string display(const ConstantKey& k);
std::string display(const Operand& o);
std::string display(const Constraint& c);
std::string display(const FactMetadata& m);
std::string display(const TaggedConstant& c);
std::string display(const ExtractedConstantsTable& t);
// The line-oriented diagnostic text of a plan, of a reified table and of a list of tables.
std::string display(const Bindings& b);
std::string display(const Table& t);
std::string display(const Tables& t);

void write_display(std::string& out, const Bindings& b);
void write_display(std::string& out, const Table& t);

// Developer forms, as log fields record them.
std::string debug(const FactReification& f);
std::string debug(const FactArg& fa);
std::string debug(const ConstantKey& k);
std::string debug(const Operand& o);

// The policy text of a comparison operator: ">", ">=", "<", "<=", "=", "!=".
std::string_view display(ComparisonOperator op);

} // namespace zarn_core::bindings
