// Query compilation and rule compilation.

#include <gtest/gtest.h>

#include "qe_tabling_support.hpp"
#include "zarn_core/cancel.hpp"
#include "zarn_core/qe/compiler.hpp"

namespace {

using namespace qe_tabling;
using compiler::CompileContext;
using compiler::NameTable;

// The empty set is static so that it outlives the returned context, which may then refer to it
// safely after this function ends. It stands in when the knowledge base has no set of static
// rules.
CompileContext context(const KnowledgeBase& kb) {
    static const std::set<RuleId> none;
    return CompileContext{kb.resource_blocks, kb.rules, kb.static_rules ? *kb.static_rules : none, kb,
                          kb.static_facts};
}

// A compiled query in comparable form: the goal as text, the error text or "" when there is none,
// and the names of the query variables that occur outside a negation.
struct Compiled {
    std::string shape;
    std::string error;
    std::vector<std::string> positive;
};

Compiled compile(const KnowledgeBase& kb, std::string_view text) {
    NameTable names;
    // The call fills names as it walks the term, so positive can only be read afterwards. The goal
    // is present even when there is an error, which is why it is rendered without a check.
    auto r = compiler::term_to_goal_for_query(context(kb), 0, term(text), names, false);
    Compiled out{shape(*r.goal), r.error ? r.error->to_string() : "", {}};
    for (const auto& n : names.positive)
        out.positive.push_back(n.name());
    return out;
}

TEST(QueryCompiler, FormsCompileToTheirGoals) {
    // No rule defines g, so the g(x) queries below depend on Facts::All to become fact lookups.
    // Each lookup gets its own argument variable, g.arg0, which is then unified with x; it is
    // listed neither in the brackets of Not nor among the positive names.
    auto kb = load("f(x) if x > 1;\n", Facts::All);
    struct Case {
        std::string_view query;
        std::string_view goal;
        std::vector<std::string> positive;
    } cases[] = {
        {"x = 1", "Unify(x, 1)", {"x"}},
        {"x >= y", "Compare(x >= y)", {"x", "y"}},
        {"true", "Pass", {}},
        {"false", "Fail", {}},
        {"x in []", "In(x, [])", {"x"}},
        {"x in [1, \"a\", User{\"u\"}]", "In(x, [1, \"a\", User{\"u\"}])", {"x"}},
        // Negated variables are not positive unless they also occur outside the negation.
        {"not g(x)", "Not[x](And(Fact g(g.arg0), Unify(g.arg0, x)))", {}},
        {"x = 1 and not g(x)", "And(Unify(x, 1), Not[x](And(Fact g(g.arg0), Unify(g.arg0, x))))", {"x"}},
        {"x = 1 or x = 2", "Or(Unify(x, 1), Unify(x, 2))", {"x"}},
        {"x matches Actor", "Fail", {"x"}},
        {"x matches User", "Matches(x, User)", {"x"}},
    };
    for (const auto& c : cases) {
        auto r = compile(*kb, c.query);
        EXPECT_EQ(r.shape, c.goal) << c.query;
        EXPECT_EQ(r.error, "") << c.query;
        EXPECT_EQ(r.positive, c.positive) << c.query;
    }
    // A predicate without facts, rules or static facts fails, but its variables still count.
    auto bare = load("");
    auto nothing = compile(*bare, "nothing(x)");
    EXPECT_EQ(nothing.shape, "Fail");
    EXPECT_EQ(nothing.positive, std::vector<std::string>{"x"});
    // The exact type test takes the type as written.
    NameTable names;
    // Built by hand next to the parsed "x matches Actor" above, which becomes Fail because Actor
    // stands for no type here. The exact form keeps Actor in the goal instead.
    auto exact = zarn_ast::into_ast(zarn_ast::Expression{zarn_ast::Expression::MatchesBang{
        zarn_ast::into_ast(zarn_ast::Symbol("x")), zarn_ast::into_ast(zarn_ast::Symbol("Actor"))}});
    auto r = compiler::term_to_goal_for_query(context(*kb), 0, exact, names, false);
    EXPECT_EQ(shape(*r.goal), "Matches(x, Actor)");
}

TEST(QueryCompiler, EveryFactLookupGetsItsOwnArgumentVariables) {
    auto kb = load("", Facts::All);
    NameTable names;
    auto r = compiler::term_to_goal_for_query(context(*kb), 0, term("f(x) and f(y)"), names, false);
    const auto* both = r.goal->get<goals::And>();
    ASSERT_NE(both, nullptr);
    auto fact_arg = [](const Goal& g) { return g.get<goals::Fact>()->args.at(0); };
    Nom a = fact_arg(*both->left);
    Nom b = fact_arg(*both->right);
    EXPECT_EQ(a.name(), "f.arg0");
    EXPECT_EQ(b.name(), "f.arg0");
    // Variables are compared by identity, not by text. If both lookups shared one f.arg0, the
    // query would wrongly force x and y to be equal.
    EXPECT_NE(a, b);
}

TEST(QueryCompiler, GroundParametersUnifyAndVariableParametersArePassed) {
    auto kb = load("g(1, y) if y > 0;\n");
    // The constant 1 is not a parameter of the compiled rule. It is unified with a at the call
    // site, and only b is handed on, so Call#0 takes one argument although g was written with two.
    EXPECT_EQ(compile(*kb, "g(a, b)").shape, "And(Unify(1, a), Call#0[b])");
    // An argument that cannot fit the ground parameter leaves no alternative.
    EXPECT_EQ(compile(*kb, "g(2, b)").shape, "Fail");
}

TEST(QueryCompiler, AlternativesComeInOrderFactsRulesCopiedInStatic) {
    auto kb = load("h(x) if x > 0;\nh(x) if x < 0;\nh(1);\n", Facts::All);
    // The first two rules leave x open and stay calls by rule id. h(1) is already evaluated to a
    // row, so it shows up as a lookup in static table 0 and not as Call#2.
    EXPECT_EQ(compile(*kb, "h(a)").shape, "Or(And(Fact h(h.arg0), Unify(h.arg0, a)), Call#0[a], Call#1[a], "
                                          "Static#0 h(a))");
    // A static table whose types the call cannot fit gives no alternative.
    EXPECT_EQ(compile(*kb, "h(\"s\")").shape,
              "Or(And(Fact h(h.arg0), Unify(h.arg0, \"s\")), Call#0[\"s\"], Call#1[\"s\"])");
}

TEST(QueryCompiler, DefaultAllowIsCopiedInAndItsFactsAreNotFetched) {
    auto kb = load("", Facts::AllButAllow, true);
    // The copied-in rule is the only alternative, as allow itself is not a fact here, so no Or
    // surrounds it. The arguments are unified with the rule's parameters first and the body
    // follows.
    auto r = compile(*kb, "allow(a, b, c)");
    EXPECT_EQ(
        r.shape,
        "And(And(And(Unify(a, actor), Unify(b, action)), Unify(c, resource)), "
        "And(And(And(Fact has_permission(has_permission.arg0, has_permission.arg1, has_permission.arg2), "
        "Unify(has_permission.arg0, actor)), Unify(has_permission.arg1, action)), "
        "Unify(has_permission.arg2, resource)))");
    // The copied-in rule's own variables are not the query's.
    EXPECT_EQ(r.positive, (std::vector<std::string>{"a", "b", "c"}));
}

// Wraps x = 1 in the given number of negations, which puts it at that depth when the outermost
// expression counts as 0. The loop keeps the building itself free of recursion, so 300000 levels
// are possible.
zarn_ast::Ast<zarn_ast::Expression> nested_not(std::size_t levels) {
    auto e = term("x = 1");
    for (std::size_t i = 0; i < levels; ++i)
        e = zarn_ast::into_ast(zarn_ast::Expression::not_(std::move(e)));
    return e;
}

std::string nesting_error(const KnowledgeBase& kb, const zarn_ast::Ast<zarn_ast::Expression>& e) {
    NameTable names;
    auto r = compiler::term_to_goal_for_query(context(kb), 0, e, names, false);
    return r.error ? r.error->to_string() : "";
}

TEST(QueryCompiler, NestingIsRefusedFromDepth128) {
    auto kb = load("");
    // With 127 negations x = 1 sits at depth 127, the last one allowed; one more puts it at depth
    // 128.
    EXPECT_EQ(nesting_error(*kb, nested_not(127)), "");
    EXPECT_EQ(nesting_error(*kb, nested_not(128)), "Exceeded limit of 128 expressions when compiling rules");
    // Very deep terms are refused without exhausting the stack.
    EXPECT_EQ(nesting_error(*kb, nested_not(300000)),
              "Exceeded limit of 128 expressions when compiling rules");

    // Everything above the limit still compiles: the operands at depths 1 to 127 survive of 200.
    std::string ors;
    // Each round opens one parenthesis, so x = 0 lies at depth 1, x = 1 at depth 2, and x = i at
    // depth i + 1. The 200 closing ones are added after the last operand.
    for (int i = 0; i < 200; ++i)
        ors += fmt::format("x = {} or (", i);
    ors += "x = 200" + std::string(200, ')');
    NameTable names;
    auto r = compiler::term_to_goal_for_query(context(*kb), 0, term(ors), names, false);
    EXPECT_EQ(r.error->to_string(), "Exceeded limit of 128 expressions when compiling rules");
    const auto* alts = r.goal->get<goals::Or>();
    ASSERT_NE(alts, nullptr);
    // Depths 1 to 127 hold x = 0 to x = 126, hence 127 goals. The nested alternatives are
    // flattened into a single Or, and the refused remainder adds none.
    EXPECT_EQ(alts->goals.size(), 127u);
}

TEST(QueryCompiler, CancellationStopsCompilation) {
    auto kb = load("");
    // The flag is shared state outside the call, so it is cleared right after compiling and before
    // the checks; left set, it would cancel whatever compiles next.
    cancel::CANCEL = std::make_shared<std::atomic<bool>>(true);
    auto r = compile(*kb, "x = 1 and y = 2");
    cancel::CANCEL.reset();
    EXPECT_EQ(r.error, "Query was cancelled");
    EXPECT_EQ(r.shape, "Fail");
}

// ---- Rule compilation --------------------------------------------------------------------------------

TEST(RuleCompilation, CompiledRuleKeepsVariableParametersOnly) {
    auto kb = load("r(1, y: Integer) if y > 0;\ns(x: Actor) if x > 0;\n");
    const auto& r = *kb->compiled_rules->at(0);
    // Only y is kept, since 1 is a constant. parameter_types runs parallel to parameters, one list
    // of types for each, so the constant has no entry there either.
    ASSERT_EQ(r.parameters.size(), 1u);
    EXPECT_EQ(r.parameters[0].name(), "y");
    EXPECT_EQ(r.parameter_types, (std::vector<std::vector<Sym>>{{Sym("Integer")}}));
    EXPECT_EQ(r.name, "r");
    // The parameter and the body's variable of that name are one variable.
    EXPECT_EQ(shape(*r.body), "Compare(y > 0)");
    // The printed text cannot show this, because two different variables may carry the same name;
    // the comparison has to be made on the variable itself.
    EXPECT_EQ(r.body->get<goals::Compare>()->left, Val::var(r.parameters[0]));
    // A type that stands for no type gives an empty list.
    EXPECT_EQ(kb->compiled_rules->at(1)->parameter_types, (std::vector<std::vector<Sym>>{{}}));
}

// Rows come out sorted and without duplicates, so "x = 2 or x = 1" reads "1 | 2". A rule is left
// for query time when an answer depends on an open comparison, a negation, a fact, the rule
// itself, the clock or an unbound parameter.
TEST(RuleCompilation, StaticResults) {
    struct Case {
        std::string_view policy;
        Facts facts;
        std::string_view rows; // "none" when the rule is not evaluated at load time
    } cases[] = {
        {"r(x, y) if x = User{\"a\"} and y = Org{\"b\"};", Facts::None, "User{\"a\"} Org{\"b\"}"},
        {"r(x) if x = 2 or x = 1;", Facts::None, "1 | 2"},
        {"r(x) if x = 1 or x = 1;", Facts::None, "1"},
        {"r(x: Integer) if x = 1 or x = \"s\";", Facts::None, "1"},
        {"r(\"k\", x) if x = true;", Facts::None, "\"k\" true"},
        {"r(x) if false;", Facts::None, ""},
        {"r(x) if x > 1;", Facts::None, "none"},
        {"r(x) if not x = 1;", Facts::None, "none"},
        {"r(x) if f(x);", Facts::All, "none"},
        {"r(x) if r(x);", Facts::None, "none"},
        {"r(x, y) if x = 1;", Facts::None, "none"},
        {"r(x: Actor) if x = 1;", Facts::None, "none"},
        {"r(x) if x = @current_unix_time;", Facts::None, "none"},
    };
    for (const auto& c : cases) {
        auto kb = load(c.policy, c.facts);
        const auto& rule = kb->rules.get(0);
        // load may already have stored this rule's rows, so it is compiled again against an empty
        // store and an empty set of static rules.
        std::set<RuleId> no_static;
        auto store = std::make_shared<const StaticFacts>();
        auto rows = compiler::compile_rule_definitions(
            CompileContext{kb->resource_blocks, kb->rules, no_static, *kb, store}, 0, rule);
        // An absent result and an empty one differ: "none" means the rule was not evaluated, while
        // "" means it was and has no rows, as for "r(x) if false".
        std::string text = "none";
        if (rows) {
            text.clear();
            for (const auto& row : *rows) {
                if (!text.empty())
                    text += " | ";
                std::string cells;
                for (const auto& v : row)
                    cells += (cells.empty() ? "" : " ") + zarn_ast::formatting::display(v);
                text += cells;
            }
        }
        EXPECT_EQ(text, c.rows) << c.policy;
        // The store is not held on to, so the loader may extend it.
        EXPECT_EQ(store.use_count(), 1) << c.policy;
    }
}

TEST(RuleCompilation, LaterRulesReadEarlierStaticResults) {
    auto kb = load("base(1);\nbase(2);\nboth(x) if base(x) and x = 2;\n");
    // The two base facts are rules 0 and 1, so id 2 is both. It can be evaluated at load time only
    // because the rows 1 and 2 of base are stored before it is compiled; x = 2 then keeps one of
    // them.
    EXPECT_TRUE(kb->static_rules->contains(2));
    auto r = run(*kb, "both(x)");
    EXPECT_EQ(values_of(r, "x"), "2");
    // A static rule whose body can never hold gives no rows.
    auto none = load("never(x) if false;\n");
    EXPECT_EQ(values_of(run(*none, "never(x)"), "x"), "");
}

} // namespace

namespace {

TEST(RuleCompilation, VeryDeepBodiesDoNotExhaustTheStack) {
    // Loading refuses such bodies first; compiling one anyway gives a rule that never holds.
    auto kb = load("");
    // The rule is assembled directly, which bypasses the loader and its refusal.
    zarn_ast::Rule rule;
    rule.name = zarn_ast::Symbol("deep");
    rule.params.push_back(
        zarn_ast::Parameter{zarn_ast::into_ast(zarn_ast::Value::variable("x")), std::nullopt});
    rule.body = nested_not(300000);
    auto compiled = compiler::compile_rule(context(*kb), 0, rule);
    EXPECT_EQ(compiled.parameters.size(), 1u);
    std::set<RuleId> none;
    // A body that is too deep gives no result at all, not an empty set of rows, so the rule is not
    // taken for a static one.
    EXPECT_FALSE(compiler::compile_rule_definitions(
        CompileContext{kb->resource_blocks, kb->rules, none, *kb, kb->static_facts}, 0, rule));
}

} // namespace
