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
              "And(And(And(Unify(has_role.arg0, a), Unify(has_role.arg1, role)), Unify(has_role.arg2, r)), "
              "Static#0 has_role(has_role.arg0, has_role.arg1, has_role.arg2)))");
}

} // namespace
