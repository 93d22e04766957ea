/*
 * Checks the model layer without parsing any text: how facts order, how they convert from rule
 * heads and into rules and expressions, which type a pattern argument reports, and how a rule's
 * variables are collected. Terms are put together with the builder helpers. Where places matter, a
 * test attaches byte spans to nodes by hand and then checks which of them survive the conversion.
 */
#include "model_builders.hpp"

#include "zarn_ast/facts.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_ast/rules.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace zarn_ast;
using namespace zarn_ast::test;

TEST(Fact, TotalOrder) {
    // Predicate first, then the number of arguments, then the arguments.
    const std::vector<Fact> ascending = {
        fact("f", {cnum(2)}),      fact("f", {cnum(1), cnum(5)}), fact("g", {}),
        fact("h", {cbool(false)}), fact("h", {cbool(true)}),      fact("h", {clit("A", "x")}),
        fact("h", {cnum(0)}),      fact("h", {cstr("a")}),        fact("ha", {}),
    };
    // Comparing neighbours covers the whole list as long as the order is transitive. f(2) precedes
    // f(1, 5) because one argument is fewer than two, although 2 is greater than 1.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    }
    // Filled backwards and then given f(2) a second time, the set must still hold the same nine
    // facts in order, so equal facts have to compare as equivalent.
    std::set<Fact> set(ascending.rbegin(), ascending.rend());
    set.insert(fact("f", {cnum(2)}));
    EXPECT_EQ(std::vector<Fact>(set.begin(), set.end()), ascending);
}

TEST(Fact, FromRuleHead) {
    // A specializer on a concrete parameter does not block the conversion and leaves no trace in
    // the fact.
    RuleHead ground{Symbol("f"), {param(num(1)), param(str("a"), "String")}};
    auto ok = Fact::try_from(ground);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, fact("f", {cnum(1), cstr("a")}));

    // Two parameters are variables here; the error is the first one, x, handed back as a whole
    // parameter.
    RuleHead with_var{Symbol("f"), {param(num(1)), param(var("x")), param(var("y"))}};
    auto failed = Fact::try_from(with_var);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), param(var("x")));

    // A specializer does not make a variable concrete, and the current time is no fixed value
    // either, so both heads are refused.
    RuleHead typed{Symbol("f"), {param(var("u"), "User")}};
    EXPECT_FALSE(Fact::try_from(typed).has_value());
    RuleHead now{Symbol("f"), {param(into_ast(Value::current_unix_time()))}};
    EXPECT_FALSE(Fact::try_from(now).has_value());
}

TEST(Fact, ToRuleAndExpressionKeepThePlace) {
    auto src = Source::new_from("p(1, \"a\");");
    // The end of a span is exclusive: 0 to 9 covers p(1, "a") and leaves out the semicolon at byte
    // 9.
    auto f = Ast<Fact>::from_parser(src, 0, 9, fact("p", {cnum(1), cstr("a")}));

    Rule r = Rule::from_fact(f);
    EXPECT_EQ(r.name, Symbol("p"));
    ASSERT_EQ(r.params.size(), 2u);
    EXPECT_EQ(*r.params[1].term, Value::string("a"));
    // The place belongs to the rule as a whole; its terms are made from plain values and get none.
    EXPECT_FALSE(r.params[0].term.context().has_value());
    EXPECT_TRUE(r.body->is_true());
    EXPECT_EQ(r.source_info, f.source_info);
    EXPECT_FALSE(r.nonrec || r.noinline || r.is_default_allow);
    EXPECT_EQ(formatting::display(r), "p(1, \"a\");");

    auto e = facts::to_expression(f);
    EXPECT_EQ(e.source_info, f.source_info);
    EXPECT_EQ(*e, *call("p", {num(1), str("a")}));
    EXPECT_FALSE(e->as_call()->args[0].context().has_value());
}

TEST(Fact, BatchOfRulesMatchesOneByOne) {
    auto src = Source::new_from("p(1, \"a\"); q(); r(Repo{\"x\"});");
    const std::vector<Ast<Fact>> facts = {
        Ast<Fact>::from_parser(src, 0, 9, fact("p", {cnum(1), cstr("a")})),
        Ast<Fact>::from_parser(src, 11, 14, fact("q", {})),
        Ast<Fact>::from_parser(src, 16, 30, fact("r", {clit("Repo", "x")}))};
    auto batch = Rule::from_facts(facts);
    ASSERT_EQ(batch.size(), facts.size());
    for (std::size_t i = 0; i < facts.size(); ++i) {
        EXPECT_EQ(*batch[i], Rule::from_fact(facts[i])) << i;
        EXPECT_EQ(batch[i]->source_info, facts[i].source_info) << i;
    }
    // One rule kept alone keeps its parameters' values.
    std::shared_ptr<const Rule> last = batch.back();
    // From here on, last must keep alive all that the display reads, including the parameters.
    batch.clear();
    EXPECT_EQ(formatting::display(*last), "r(Repo{\"x\"});");
    EXPECT_TRUE(Rule::from_facts({}).empty());
}

TEST(FactPattern, ArgType) {
    FactPattern p{Symbol("p"),
                  {PatternArg::concrete(cbool(true)), PatternArg::concrete(cnum(1)),
                   PatternArg::concrete(cstr("s")), PatternArg::concrete(clit("Repo", "r")),
                   PatternArg::type(Symbol("Org")), PatternArg::free()}};
    // One entry more than the pattern has arguments: index 5 is the free argument and index 6 lies
    // past the end, and both give no type.
    const std::vector<std::optional<std::string_view>> expected = {
        "Boolean", "Integer", "String", "Repo", "Org", std::nullopt, std::nullopt};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p.arg_type(i), expected[i]) << i;
    }
}

TEST(Rule, AllVarsAndDedupedVars) {
    // f(x, 1, y) if g(x) and x = z;
    auto body = and_(call("g", {var("x")}), unify(var("x"), var("z")));
    Rule r = rule("f", {param(var("x")), param(num(1)), param(var("y"), "User")}, body);
    // Parameters come before the body and repeats are kept. The number 1 and the specializer User
    // add nothing.
    EXPECT_EQ(names(r.all_vars()), (std::vector<std::string>{"x", "y", "x", "x", "z"}));
    EXPECT_EQ(names(rules::deduped_vars(body)), (std::vector<std::string>{"x", "z"}));

    // f(x) if x in [1, 2];
    Rule member = rule("f", {param(var("x"))}, in(var("x"), {cnum(1), cnum(2)}));
    EXPECT_EQ(names(member.all_vars()), (std::vector<std::string>{"x", "x"}));

    // Every kind, left to right: comparisons, or, not, matches (left only), calls.
    auto mixed = or_(cmp(var("a"), ComparisonOperator::LessThan, var("b")),
                     and_(not_(matches("c", "T")), call("h", {num(1), var("d"), var("a")})));
    EXPECT_EQ(names(rules::deduped_vars(mixed)), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Rule, VariablesKeepTheirOccurrencePlaces) {
    auto src = Source::new_from("f(x) if g(x);");
    auto p = Ast<Value>::from_parser(src, 2, 3, Value::variable("x"));
    auto arg = Ast<Value>::from_parser(src, 10, 11, Value::variable("x"));
    Rule r = rule("f", {param(p)}, call("g", {arg}));
    auto vars = r.all_vars();
    ASSERT_EQ(vars.size(), 2u);
    // Byte 2 is the parameter and byte 10 the argument of g, so each occurrence keeps its own
    // span.
    EXPECT_EQ(vars[0].context()->left, 2u);
    EXPECT_EQ(vars[1].context()->left, 10u);
    // Deduplication keeps the first occurrence.
    EXPECT_EQ(rules::deduped_vars(and_(call("g", {arg}), call("h", {p})))[0].context()->left, 10u);
}
