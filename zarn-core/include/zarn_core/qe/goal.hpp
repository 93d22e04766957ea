#pragma once
// Goals of the solver and compiled rules.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zarn_ast/sources.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe {

// A rule's number: the key of the compiled program.
using RuleId = std::uint64_t;

// Index of one static-fact table; dense, in creation order.
struct StaticFactTableId {
    std::size_t index = 0;
    friend auto operator<=>(const StaticFactTableId&, const StaticFactTableId&) = default;
};

} // namespace zarn_core::qe

namespace zarn_core::qe::goal {

enum class Op : std::uint8_t {
    GreaterThan,
    GreaterThanOrEqualTo,
    LessThan,
    LessThanOrEqualTo,
    EqualTo,
    NotEqualTo
};

// ">", ">=", "<", "<=", "=", "!=".
std::string_view display(Op op);
// The variant name.
std::string_view debug(Op op);
// Whether `a op b` holds.
constexpr bool compare_ints(std::int64_t a, Op op, std::int64_t b) {
    switch (op) {
    case Op::GreaterThan:
        return a > b;
    case Op::GreaterThanOrEqualTo:
        return a >= b;
    case Op::LessThan:
        return a < b;
    case Op::LessThanOrEqualTo:
        return a <= b;
    case Op::EqualTo:
        return a == b;
    case Op::NotEqualTo:
        return a != b;
    }
    return false;
}

struct Goal;
using GoalPtr = std::shared_ptr<const Goal>;

namespace goals {
struct Unify {
    Val left, right;
};
struct Compare {
    Val left;
    Op op;
    Val right;
};
struct Matches {
    Val value;
    Sym type_;
};
struct In {
    Val value;
    Vals values;
};
struct And {
    GoalPtr left, right;
};
struct Or {
    std::vector<GoalPtr> goals;
};
struct Not {
    zarn_ast::SourceInfo source_info;
    std::vector<Nom> vars;
    GoalPtr goal;
};
struct Call {
    zarn_ast::SourceInfo source_info;
    Vals args;
    RuleId rule_id = 0;
};
// A pending fact over `args`. The fact of a call to stored facts carries the call's arguments in `bound`, one
// per variable of `args`, each unified with its variable once the fact is pending: the same as
// `expanded(*this)`, the fact and its unifications as conjunctions of their own, which a large policy would
// hold for every call of a fact.
struct Fact {
    zarn_ast::SourceInfo source_info;
    std::vector<Nom> args;
    Sym predicate;
    // Null for a fact on its own. Shared by reference so that goals stay small.
    Rc<Vals> bound;
};
// `And(…And(Fact, Unify(args[0], bound[0]))…, Unify(args[n-1], bound[n-1]))` over the same variables, the
// fact itself without `bound`; the fact alone when it has none.
GoalPtr expanded(const Fact& fact);
// A lookup of load-time results: each row's values are unified with the call's own arguments, variables or
// constants, column by column.
struct StaticFact {
    zarn_ast::SourceInfo source_info;
    Vals args;
    Sym predicate;
    StaticFactTableId table;
};
struct Pass {};
struct Fail {};

// One compiled rule that a call reaches: its ground parameters, unified with the call's arguments at their
// positions, and the positions of the arguments it receives, both in parameter order.
struct RuleAlternative {
    RuleId rule_id = 0;
    zarn_ast::SourceInfo source_info;
    std::vector<std::pair<std::size_t, Val>> ground;
    std::vector<std::size_t> passed;
};
using RuleAlternatives = std::shared_ptr<const std::vector<RuleAlternative>>;

// The rule alternatives of one call: the same goal as the `Or` of `alternative(*this, k)` for every k, in
// order. The list is shared by every call of one shape, so a call that reaches thousands of definitions
// costs its arguments only; an alternative is built when the solver reaches it.
struct RuleCalls {
    RuleAlternatives rules;
    Vals args;
};
// `And(Unify(ground, argument)…, Call(passed arguments))`, the ground unifications in parameter order.
GoalPtr alternative(const RuleCalls& calls, std::size_t k);
} // namespace goals

enum class GoalKind : std::uint8_t {
    Unify,
    Compare,
    Matches,
    In,
    And,
    Or,
    Not,
    Call,
    Fact,
    StaticFact,
    Pass,
    Fail,
    RuleCalls
};

// One goal of the solver. Built once, never changed, shared by reference count.
struct Goal {
    using Variant = std::variant<goals::Unify, goals::Compare, goals::Matches, goals::In, goals::And,
                                 goals::Or, goals::Not, goals::Call, goals::Fact, goals::StaticFact,
                                 goals::Pass, goals::Fail, goals::RuleCalls>;
    Variant v;

    Goal(Variant value) : v(std::move(value)) {}
    // The alternative built in place, with no variant moved in between: goals are made at every application
    // of a rule, whose body is copied.
    template <class T, class... A>
    explicit Goal(std::in_place_type_t<T> type, A&&... args) : v(type, std::forward<A>(args)...) {}
    Goal(const Goal&) = default;
    Goal(Goal&&) noexcept = default;
    Goal& operator=(const Goal&) = default;
    Goal& operator=(Goal&&) noexcept = default;
    // Takes deep trees apart without recursion.
    ~Goal();

    GoalKind kind() const noexcept { return static_cast<GoalKind>(v.index()); }
    template <class T> const T* get() const noexcept { return std::get_if<T>(&v); }

    static GoalPtr make(Variant value) { return std::make_shared<const Goal>(std::move(value)); }
    // One of the alternatives, built where the goal is kept.
    template <class T, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<T>, Variant>, int> = 0>
    static GoalPtr make(T&& alternative) {
        return std::make_shared<const Goal>(std::in_place_type<std::remove_cvref_t<T>>,
                                            std::forward<T>(alternative));
    }
    static GoalPtr pass();
    static GoalPtr fail();

    // Conjunction with the simplifications for Pass and Fail; never flattened.
    static GoalPtr and_(GoalPtr left, GoalPtr right);
    // Disjunction with the simplifications for Pass and Fail; nested alternatives are flattened.
    static GoalPtr or_(GoalPtr left, GoalPtr right);
};

// Trace form of a goal, e.g. And(Pass, Fail); a call prints its policy excerpt or "<unknown rule>".
void write_debug(std::string& out, const Goal& g);
std::string debug(const Goal& g);

} // namespace zarn_core::qe::goal

namespace zarn_core::qe {
using goal::Goal;
using goal::GoalKind;
using goal::GoalPtr;
using goal::Op;
namespace goals = goal::goals;

// One rule compiled for the engine.
struct CompiledRule {
    RuleId id = 0;
    std::string name;
    // Per parameter, the type names its declared type admits, interned: every call splits its arguments
    // by them.
    std::vector<std::vector<Sym>> parameter_types;
    std::vector<Nom> parameters;
    GoalPtr body;
    zarn_ast::SourceInfo source_info;
};

// CompiledRule { id: RuleId(n), name: "…", parameter_types: [[…]], parameters: [x@0x…], body: …, source_info:
// … }
std::string debug(const CompiledRule& r);

// The compiled program, shared between the knowledge base and running queries.
using CompiledRules = std::map<RuleId, std::shared_ptr<const CompiledRule>>;

} // namespace zarn_core::qe
