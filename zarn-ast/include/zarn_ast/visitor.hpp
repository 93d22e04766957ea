// The syntax-tree walk. An implementor derives from `Visitor<Self>` and declares the hooks it needs
// under the same names; the default walks call the hooks through `Self`, so overrides are found
// without virtual dispatch. An override may call the default walk (`walk_*`) for the parts.
#pragma once

#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/stack.hpp"
#include "zarn_ast/terms.hpp"

#include <type_traits>
#include <variant>

namespace zarn_ast::visitor {

using rules::Parameter;
using rules::Rule;
using terms::Call;
using terms::Expression;
using terms::Symbol;
using terms::Value;

template <class V> void walk_rule(V& v, const Rule& rule);
template <class V> void walk_param(V& v, const Parameter& param);
template <class V> void walk_expression(V& v, const Ast<Expression>& expr);
template <class V> void walk_call(V& v, const Call& call, const SourceInfo& info);
template <class V> void walk_term(V& v, const Ast<Value>& term);

template <class Self> class Visitor {
public:
    void visit_rule(const Rule& rule) { walk_rule(self(), rule); }
    void visit_param(const Parameter& param) { walk_param(self(), param); }
    void visit_expression(const Ast<Expression>& expr) { walk_expression(self(), expr); }
    void visit_call(const Call& call, const SourceInfo& info) { walk_call(self(), call, info); }
    void visit_term(const Ast<Value>& term) { walk_term(self(), term); }
    void visit_variable(const Ast<Symbol>&) {}

protected:
    Visitor() = default;

private:
    Self& self() { return static_cast<Self&>(*this); }
};

// True when `V` declares its own `visit_variable`; the default walk of a term then builds the
// variable's node, and skips that work otherwise.
template <class V>
constexpr bool has_variable_hook =
    !std::is_same_v<decltype(&V::visit_variable), void (Visitor<V>::*)(const Ast<Symbol>&)>;

// Parameters in order, then the body.
template <class V> void walk_rule(V& v, const Rule& rule) {
    for (const auto& param : rule.params) {
        v.visit_param(param);
    }
    v.visit_expression(rule.body);
}

// The term; the specializer is not visited.
template <class V> void walk_param(V& v, const Parameter& param) {
    v.visit_term(param.term);
}

// By kind: `in` its item; `=` and comparisons left then right; `or`/`and` left then right and `not`
// its operand through `visit_expression`; a call through `visit_call` with this node's source info;
// booleans and `matches` nothing.
template <class V> void walk_expression(V& v, const Ast<Expression>& expr) {
    const Expression& e = *expr;
    switch (e.kind()) {
    case Expression::Kind::In:
        v.visit_term(std::get<Expression::In>(e.value).item);
        break;
    case Expression::Kind::Unify: {
        const auto& u = std::get<Expression::Unify>(e.value);
        v.visit_term(u.left);
        v.visit_term(u.right);
        break;
    }
    case Expression::Kind::Comparison: {
        const auto& c = std::get<Expression::Comparison>(e.value);
        v.visit_term(c.left);
        v.visit_term(c.right);
        break;
    }
    case Expression::Kind::Or: {
        const auto& o = std::get<Expression::Or>(e.value);
        stack::ensure_sufficient_stack([&] { v.visit_expression(o.left); });
        stack::ensure_sufficient_stack([&] { v.visit_expression(o.right); });
        break;
    }
    case Expression::Kind::And: {
        const auto& a = std::get<Expression::And>(e.value);
        stack::ensure_sufficient_stack([&] { v.visit_expression(a.left); });
        stack::ensure_sufficient_stack([&] { v.visit_expression(a.right); });
        break;
    }
    case Expression::Kind::Not:
        stack::ensure_sufficient_stack(
            [&] { v.visit_expression(std::get<Expression::Not>(e.value).operand); });
        break;
    case Expression::Kind::Call:
        v.visit_call(std::get<Call>(e.value), expr.source_info);
        break;
    case Expression::Kind::Boolean:
    case Expression::Kind::Matches:
    case Expression::Kind::MatchesBang:
        break;
    }
}

// Each argument in order; the source info is not used.
template <class V> void walk_call(V& v, const Call& call, const SourceInfo&) {
    for (const auto& arg : call.args) {
        v.visit_term(arg);
    }
}

// A variable term goes to `visit_variable` as a symbol at the term's place; other terms stop here.
template <class V> void walk_term(V& v, const Ast<Value>& term) {
    if constexpr (has_variable_hook<V>) {
        if (const auto* name = term->as_variable()) {
            v.visit_variable(Ast<Symbol>(term.source_info, *name));
        }
    }
}

} // namespace zarn_ast::visitor

namespace zarn_ast {
using visitor::Visitor;
} // namespace zarn_ast
