// Rules compiled by `compile_rules`, which shares its lookups between rules, come out as each rule
// compiled alone.

#include <gtest/gtest.h>

#include "qe_tabling_support.hpp"
#include "zarn_core/qe/compiler.hpp"

namespace {

using namespace qe_tabling;
using compiler::CompileContext;

// Calls that reach several definitions, some with ground parameters, some stored as static facts, one
// recursive; `role` and `r` stay open so every definition of a shape fits.
// recursive; `role` and `r` stay open so every definition of a shape fits. Static definitions come first,
// so every rule is compiled after every static fact it can see.
constexpr std::string_view kPolicy = R"(
has_role(a, "auditor", r) if r = 1 and a = 2;
has_role(a, "auditor", r) if r = 3 and a = 4;
color("red");
color("blue");
has_role(a, "viewer", r) if has_role(a, "editor", r);
has_role(a, "editor", r) if has_role(a, "owner", r);
has_role(a, "owner", r) if has_relation(r, "creator", a);
has_role(a, "viewer", r) if has_role(a, "viewer", p) and has_relation(r, "parent", p);
can(a, role, r) if has_role(a, role, r);
can_view(a, r) if has_role(a, "viewer", r) or has_role(a, "auditor", r);
paint(x) if color(x);
shade(x) if color(x) or color("green") and x = 0;
)";

std::shared_ptr<KnowledgeBase> load_policy() {
    return load(kPolicy, Facts::None, false, {"has_relation"});
}

TEST(CompileRulesCache, EveryRuleCompilesAsItDoesAlone) {
    auto kb = load_policy();
    ASSERT_TRUE(kb->compiled_rules && kb->static_rules);
    const CompileContext alone{kb->resource_blocks, kb->rules, *kb->static_rules, *kb, kb->static_facts};
    for (const auto& [id, compiled] : *kb->compiled_rules) {
        auto again = compiler::compile_rule(alone, id, kb->rules.get(id));
        EXPECT_EQ(shape(*compiled->body), shape(*again.body)) << compiled->name << " " << id;
        EXPECT_EQ(compiled->parameter_types, again.parameter_types) << id;
    }
    // The auditor definitions, colors, paint and shade need no stored facts.
    EXPECT_EQ(*kb->static_rules, (std::set<RuleId>{0, 1, 2, 3, 10, 11}));
}

TEST(CompileRulesCache, ACallReachesItsDefinitionsInOrderWithoutStaticOnes) {
    auto kb = load_policy();
    // Definitions 4 to 7 are called; 0 and 1 are read from their static table.
    EXPECT_EQ(shape(*kb->compiled_rules->at(8)->body),
              "Or(And(Unify(\"viewer\", role), Call#4[a, r]), And(Unify(\"editor\", role), Call#5[a, r]), "
              "And(Unify(\"owner\", role), Call#6[a, r]), And(Unify(\"viewer\", role), Call#7[a, r]), "
              "Static#0 has_role(a, role, r))");
}

// The rows stored at load time under `name`, whatever their types.
std::set<FactRow> static_rows(const KnowledgeBase& kb, const std::string& name) {
    std::set<FactRow> out;
    if (auto it = kb.static_facts->tables.find(name); it != kb.static_facts->tables.end()) {
        for (const auto& [types, table] : it->second) {
            const auto& rows = kb.static_facts->rows(table);
            out.insert(rows.begin(), rows.end());
        }
    }
    return out;
}

// Load-time evaluation takes shortcuts for facts and for bodies whose calls all reach nothing; what it
// stores is what the solver gives for each definition evaluated alone, and the same definitions are left
// to be compiled.
TEST(CompileRulesCache, LoadTimeAnswersAreThoseOfTheSolver) {
    auto kb = load(R"(
pair(1, "one", true);
pair_bound(a, b, c) if a = 1 and b = "one" and c = true;
owner(a, r) if has_relation(r, "creator", a);
viewer(a, r) if owner(a, r);
editor(a, r) if viewer(a, r) and owner(a, r);
either(a) if viewer(a, 1) or a = 2;
neither(a) if viewer(a, 1) or false;
tinted(x) if viewer(x, 1) or pair(x, "one", true);
typed(x: Actor) if viewer(x, 1);
stored(r) if viewer(r, 1) or has_attribute(r, "public", true);
)",
                   Facts::None, false, {"has_attribute"});
    EXPECT_EQ(*kb->static_rules, (std::set<RuleId>{0, 1, 2, 3, 4, 5, 6, 7}));
    const CompileContext alone{kb->resource_blocks, kb->rules, *kb->static_rules, *kb, kb->static_facts};
    for (RuleId id = 0; id < kb->rules.size(); ++id) {
        const auto& rule = kb->rules.get(id);
        auto rows = compiler::compile_rule_definitions(alone, id, rule);
        ASSERT_EQ(rows.has_value(), kb->static_rules->contains(id)) << rule.name.text();
        if (rows) {
            EXPECT_EQ(*rows, static_rows(*kb, rule.name.text())) << rule.name.text();
        }
    }
    EXPECT_EQ(static_rows(*kb, "pair"), static_rows(*kb, "pair_bound"));
    EXPECT_EQ(static_rows(*kb, "either").size(), 1u);
    EXPECT_EQ(static_rows(*kb, "tinted").size(), 1u);
    EXPECT_TRUE(static_rows(*kb, "editor").empty());
}

// A call's rule alternatives are kept as one list shared by its shape and built as the solver reaches
// them; the answers are those of the alternatives written out as an `Or`, in the same order.
TEST(CompileRulesCache, SharedAlternativesAnswerAsTheOrTheyStandFor) {
    auto kb = load(R"(
f("a", x) if x = 1 and x > 0;
f("b", x) if x = 2 and x > 0;
f("a", x) if x = 3 and x > 0;
f(k, x) if k = "c" and x = 4 and x > 0;
g(k, x) if f(k, x);
h(x) if f("a", x) or f("b", x);
j(k, x) if f(k, x) and x > 1;
)");
    const auto& g = *kb->compiled_rules->at(4);
    const auto* shared = g.body->get<goals::RuleCalls>();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shape(*g.body), "Or(And(Unify(\"a\", k), Call#0[x]), And(Unify(\"b\", k), Call#1[x]), "
                              "And(Unify(\"a\", k), Call#2[x]), Call#3[k, x])");
    // Every call of the shape `f(_, _)` shares the same list; `f("a", _)` has its own.
    const auto& j = *kb->compiled_rules->at(6)->body->get<goals::And>()->left;
    ASSERT_EQ(j.kind(), GoalKind::RuleCalls);
    EXPECT_EQ(j.get<goals::RuleCalls>()->rules, shared->rules);
    const auto& h = kb->compiled_rules->at(5)->body->get<goals::Or>()->goals;
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0]->get<goals::RuleCalls>()->rules->size(), 3u);

    auto answers = [](const KnowledgeBase& k, std::string_view q) {
        std::vector<std::string> out;
        for (const auto& s : run(k, q).states)
            out.push_back(stream::display(s));
        return out;
    };
    const char* queries[] = {"g(k, x)", "g(\"a\", x)", "k = \"b\" and g(k, x)", "g(\"z\", x)", "h(x)"};
    std::vector<std::vector<std::string>> before;
    for (const char* q : queries)
        before.push_back(answers(*kb, q));
    EXPECT_EQ(before[0].size(), 4u);
    EXPECT_EQ(before[1].size(), 2u);
    EXPECT_EQ(before[3].size(), 0u);

    // The same program with the alternatives written out.
    std::vector<GoalPtr> alts;
    for (std::size_t k = 0; k < shared->rules->size(); ++k)
        alts.push_back(goals::alternative(*shared, k));
    auto written = std::make_shared<CompiledRules>(*kb->compiled_rules);
    auto rule = std::make_shared<CompiledRule>(g);
    rule->body = Goal::make(goals::Or{std::move(alts)});
    (*written)[4] = rule;
    kb->compiled_rules = written;
    for (std::size_t i = 0; i < std::size(queries); ++i)
        EXPECT_EQ(answers(*kb, queries[i]), before[i]) << queries[i];
}

// `build_use_types` walks the bodies for the ordering too; the compilation takes that walk only for the
// rules it went through, in the object that made it.
TEST(CompileRulesCache, TheWalkMadeWithTheUseTypesServesOnlyTheRulesItWalked) {
    auto rules_of = [](std::string_view text) {
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source{std::string(text), std::nullopt});
        std::vector<std::shared_ptr<const zarn_ast::Rule>> out;
        for (const auto& line : *lines)
            out.push_back(std::make_shared<const zarn_ast::Rule>(*line.get_if<zarn_ast::Rule>()));
        return out;
    };
    auto fresh = [&] {
        auto kb = std::make_unique<KnowledgeBase>();
        for (auto& r : rules_of("a(x) if b(x) and x != 0;\nb(1);"))
            kb->rules.insert_def(std::move(r));
        kb->build_use_types();
        return kb;
    };

    // A definition added afterwards is reached by the calls walked before it existed.
    auto grown = fresh();
    for (auto& r : rules_of("b(2);"))
        grown->rules.insert_def(std::move(r));
    ASSERT_TRUE(grown->compile_rules());
    EXPECT_EQ(values_of(run(*grown, "a(x)"), "x"), "1 2");

    // A copy, and a knowledge base moved elsewhere, compile with walks of their own, after the original
    // is gone.
    auto original = fresh();
    KnowledgeBase copy = original->clone_for_copy();
    KnowledgeBase moved = std::move(*original);
    original.reset();
    for (KnowledgeBase* kb : {&copy, &moved}) {
        ASSERT_TRUE(kb->compile_rules());
        EXPECT_EQ(values_of(run(*kb, "a(x)"), "x"), "1");
    }

    // A body nested too deep, added afterwards, still stops the compilation.
    auto deep = fresh();
    std::string nested = "f() if ";
    for (int i = 0; i < 128; ++i)
        nested += "not (";
    nested += "g()" + std::string(128, ')') + ";";
    for (auto& r : rules_of(nested))
        deep->rules.insert_def(std::move(r));
    auto compiled = deep->compile_rules();
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().message(), "Exceeded limit of 128 expressions when compiling rules");
}

} // namespace
