// Small builders for syntax trees in tests that do not go through the parser.
#pragma once

#include "zarn_ast/facts.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/terms.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace zarn_ast::test {

using E = Ast<Expression>;
using T = Ast<Value>;

inline T var(std::string_view name) {
    return into_ast(Value::variable(name));
}
inline T num(std::int64_t n) {
    return into_ast(Value::number(n));
}
inline T str(std::string s) {
    return into_ast(Value::string(std::move(s)));
}
inline T lit(std::string_view tag, std::string id) {
    return into_ast(Value::literal(tag, std::move(id)));
}

// With no arguments given, the call prints with empty parentheses: call("p") is written p().
inline E call(std::string_view name, NodeVector<T> args = {}) {
    return into_ast(Expression::call(Call{Symbol(name), std::move(args)}));
}
// Operands are taken by value, so a caller can move a tree in or pass its own node again and
// again, as the printer tests do with one a, b and c across many cases.
inline E and_(E l, E r) {
    return into_ast(Expression::and_(std::move(l), std::move(r)));
}
inline E or_(E l, E r) {
    return into_ast(Expression::or_(std::move(l), std::move(r)));
}
inline E not_(E e) {
    return into_ast(Expression::not_(std::move(e)));
}
inline E boolean(bool b) {
    return into_ast(Expression::boolean(b));
}
inline E unify(T l, T r) {
    return into_ast(Expression::unify(std::move(l), std::move(r)));
}
// The operator becomes a node of its own next to the two terms, so op goes through into_ast as
// well.
inline E cmp(T l, ComparisonOperator op, T r) {
    return into_ast(Expression{Expression::Comparison{std::move(l), into_ast(op), std::move(r)}});
}
// Takes bare values and wraps twice: each value becomes a node, then the list as a whole does. An
// empty vector is accepted and prints as x in [].
inline E in(T item, std::vector<ConcreteValue> values) {
    NodeVector<Ast<ConcreteValue>> list;
    for (auto& v : values) {
        list.push_back(into_ast(std::move(v)));
    }
    return into_ast(Expression{Expression::In{std::move(item), into_ast(std::move(list))}});
}
// Both sides are Symbol nodes rather than terms, so pass the plain name "x", not var("x"). With
// bang set, the node is a MatchesBang, printed with matches! in place of matches.
inline E matches(std::string_view x, std::string_view type, bool bang = false) {
    auto l = into_ast(Symbol(x));
    auto r = into_ast(Symbol(type));
    if (bang) {
        return into_ast(Expression{Expression::MatchesBang{l, r}});
    }
    return into_ast(Expression{Expression::Matches{l, r}});
}

// Leaves the type empty, so the parameter prints as the bare term; the overload below gives the x:
// User form.
inline Parameter param(T term) {
    return Parameter{std::move(term), std::nullopt};
}
inline Parameter param(T term, std::string_view type) {
    return Parameter{std::move(term), into_ast(Symbol(type))};
}

// The body defaults to true, which the printer leaves out: rule("f", {param(var("x"))}) prints as
// f(x); with no if part. Fields other than name, params and body keep the defaults of Rule.
inline Rule rule(std::string_view name, std::vector<Parameter> params, E body = boolean(true)) {
    Rule r;
    r.name = Symbol(name);
    r.params = std::move(params);
    r.body = std::move(body);
    return r;
}

inline Fact fact(std::string_view predicate, std::vector<ConcreteValue> args) {
    return Fact{Symbol(predicate), std::move(args)};
}

// The c-prefixed builders return bare ConcreteValues, as fact() and in() take them, while num, str
// and lit return term nodes.
inline ConcreteValue cnum(std::int64_t n) {
    return ConcreteValue::number(n);
}
inline ConcreteValue cstr(std::string s) {
    return ConcreteValue::string(std::move(s));
}
inline ConcreteValue cbool(bool b) {
    return ConcreteValue::boolean(b);
}
inline ConcreteValue clit(std::string_view tag, std::string id) {
    return ConcreteValue::literal(tag, std::move(id));
}

// Names of a list of variable nodes.
inline std::vector<std::string> names(const std::vector<Ast<Symbol>>& vars) {
    std::vector<std::string> out;
    // Keeps the order of the list and any duplicates, so a test can check both.
    for (const auto& v : vars) {
        out.push_back(v->text());
    }
    return out;
}

} // namespace zarn_ast::test
