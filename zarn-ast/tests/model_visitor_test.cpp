/*
 * Checks the order in which the default walk reaches the parts of a rule, and that a visitor can
 * replace single hooks. Each visitor derives from Visitor with itself as the template argument, so
 * the walk functions call back into its own hooks for nested parts. A hook that does not call its
 * walk function ends the descent at that node.
 */
#include "model_builders.hpp"

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/visitor.hpp"

#include <gtest/gtest.h>

using namespace zarn_ast;
using namespace zarn_ast::test;

namespace {

// Records every hook call in order.
struct Recorder : Visitor<Recorder> {
    std::vector<std::string> log;

    // Logging before walking puts a parent ahead of its children in the log.
    void visit_param(const Parameter& p) {
        log.push_back("param " + formatting::display(p));
        visitor::walk_param(*this, p);
    }
    void visit_expression(const Ast<Expression>& e) {
        log.push_back("expr " + formatting::display(*e));
        visitor::walk_expression(*this, e);
    }
    // The call arrives with the source info of the expression around it, which the log records by
    // its debug name.
    void visit_call(const Call& c, const SourceInfo& info) {
        log.push_back("call " + formatting::display(c) + " " + std::string(info.debug_name()));
        visitor::walk_call(*this, c, info);
    }
    // No walk follows, so a variable is logged as a term and its variable hook is not reached from
    // here.
    void visit_term(const Ast<Value>& t) { log.push_back("term " + formatting::display(*t)); }
};

// Only the variable hook: the default term walk hands variables to it.
struct Variables : Visitor<Variables> {
    std::vector<std::string> names;
    void visit_variable(const Ast<Symbol>& v) { names.push_back(v->text()); }
};

// Overrides the expression hook only to count `not`s, then continues the default walk.
struct NegationDepth : Visitor<NegationDepth> {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t calls = 0;
    void visit_expression(const Ast<Expression>& e) {
        const bool is_not = e->kind() == Expression::Kind::Not;
        // Raised on entry and lowered after the walk, depth equals the number of enclosing nots,
        // this node included. Both steps use the same flag, so depth is back at zero when the
        // outermost call returns.
        depth += is_not;
        deepest = std::max(deepest, depth);
        visitor::walk_expression(*this, e);
        depth -= is_not;
    }
    // Counts without walking, so the arguments of a call are not visited.
    void visit_call(const Call&, const SourceInfo&) { ++calls; }
};

} // namespace

TEST(Visitor, DefaultWalkOrder) {
    auto src = Source::new_from("g(y)");
    // Given a parser place so that the log can show SourceInfo::Parser reaching the call hook.
    auto parsed_call =
        Ast<Expression>::from_parser(src, 0, 4, Expression::call(Call{Symbol("g"), {var("y")}}));
    auto body = or_(and_(in(var("a"), {cnum(1)}), not_(unify(var("b"), num(2)))),
                    and_(cmp(var("c"), ComparisonOperator::GreaterThan, var("d")),
                         and_(parsed_call, and_(matches("e", "T"), boolean(true)))));
    Rule r = rule("f", {param(var("x"), "User"), param(num(1))}, body);

    Recorder rec;
    rec.visit_rule(r);
    const std::vector<std::string> expected = {
        "param x: User",
        "term x",
        "param 1",
        "term 1",
        "expr a in [1] and not b = 2 or c > d and g(y) and e matches T and true",
        "expr a in [1] and not b = 2",
        "expr a in [1]",
        "term a",
        "expr not b = 2",
        "expr b = 2",
        "term b",
        "term 2",
        "expr c > d and g(y) and e matches T and true",
        "expr c > d",
        "term c",
        "term d",
        "expr g(y) and e matches T and true",
        "expr g(y)",
        "call g(y) SourceInfo::Parser",
        "term y",
        "expr e matches T and true",
        "expr e matches T",
        "expr true",
    };
    EXPECT_EQ(rec.log, expected);

    // Only the variable hook is replaced, so the default hooks must carry the walk all the way
    // down.
    Variables vars;
    vars.visit_rule(r);
    // `in` visits its item only, `matches` nothing, specializers nothing.
    EXPECT_EQ(vars.names, (std::vector<std::string>{"x", "a", "b", "c", "d", "y"}));
}

TEST(Visitor, OverridesCanWrapTheDefaultWalk) {
    NegationDepth v;
    v.visit_expression(and_(not_(not_(call("a"))), or_(call("b"), not_(call("c")))));
    // The two nested nots around a give 2; the single one around c starts again from zero.
    EXPECT_EQ(v.deepest, 2u);
    EXPECT_EQ(v.depth, 0u);
    EXPECT_EQ(v.calls, 3u);
}
