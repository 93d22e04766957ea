/*
 * Drives the knowledge base through its own API. Small policy texts are parsed, their rules are
 * inserted into a fresh KnowledgeBase, and the tests then query rule lookup, declarations, type
 * checks, fact inclusion, ordering and compilation. The kb_with path only parses and inserts, so a
 * test that needs compiled rules calls compile_rules itself. Two tests go through load_test::load
 * instead, since they look at what a whole load leaves behind. Rule ids count up from 0 in
 * insertion order, and many expectations are lists of such ids.
 */
#include "load_helpers.hpp"

#include <gtest/gtest.h>

#include "zarn_ast/parser.hpp"
#include "zarn_core/cancel.hpp"

namespace {

using zarn_ast::Ast;
using zarn_ast::Call;
using zarn_ast::Value;
using zarn_core::KnowledgeBase;
using zarn_core::Type;
using zarn_core::kb::IncludeFacts;

// The rules of a policy text, parsed.
std::vector<std::shared_ptr<const zarn_ast::Rule>> parse_rules(const std::string& text) {
    auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source{text, std::nullopt});
    EXPECT_TRUE(lines.has_value());
    std::vector<std::shared_ptr<const zarn_ast::Rule>> out;
    for (auto& line : *lines) {
        // Lines of another kind are dropped without notice, so a `declare` or a resource block in
        // the text has no effect on the result.
        if (const auto* r = line.get_if<zarn_ast::Rule>()) {
            out.push_back(std::make_shared<const zarn_ast::Rule>(*r));
        }
    }
    return out;
}

// Inserts in text order, which makes a rule's id its position among the rules of the text:
// "f(1);\nf(2);" gives ids 0 and 1.
KnowledgeBase kb_with(const std::string& text) {
    KnowledgeBase kb;
    for (auto& r : parse_rules(text)) {
        kb.rules.insert_def(std::move(r));
    }
    return kb;
}

Call call(std::string_view name, std::vector<Value> args) {
    Call c{zarn_ast::Symbol(name), {}};
    for (auto& a : args) {
        c.args.push_back(zarn_ast::into_ast(std::move(a)));
    }
    return c;
}

// Keeps the order in which get_applicable_rules yields its entries, so the comparisons below also
// check that order.
std::vector<zarn_core::RuleId> applicable(const KnowledgeBase& kb, const Call& c) {
    std::vector<zarn_core::RuleId> out;
    for (const auto& [id, _] : kb.get_applicable_rules(c)) {
        out.push_back(id);
    }
    return out;
}

TEST(KnowledgeBase, StartsWithTheBuiltInBlocks) {
    KnowledgeBase kb;
    std::vector<std::string> names;
    for (const auto& [name, _] : kb.resource_blocks) {
        names.push_back(name);
    }
    // Comparing vectors checks the iteration order too: uppercase names come before "global".
    EXPECT_EQ(names, (std::vector<std::string>{"Actor", "Resource", "global"}));
    EXPECT_TRUE(kb.resource_blocks.at("Actor").extends.contains("Resource"));
    EXPECT_TRUE(kb.rewrite_shorthand_rules().empty());
    const auto& ancestors = kb.resource_blocks.at("Actor").ancestors;
    // Must abort on a wrong size, because the next line indexes the first ancestor.
    ASSERT_EQ(ancestors.size(), 1U);
    EXPECT_EQ(ancestors[0]->text(), "Resource");
}

TEST(KnowledgeBase, RuleIdsAndApplicableRules) {
    const KnowledgeBase kb = kb_with("f(1);\nf(2);\ng(x: Integer) if f(x);");
    // The lookup goes by the name of the rule's head. The third rule calls f in its body but is
    // filed under g, so f lists just 0 and 1.
    EXPECT_EQ(kb.rules.by_name.at(zarn_ast::Symbol("f")), (std::vector<zarn_core::RuleId>{0, 1}));
    EXPECT_EQ(applicable(kb, call("f", {Value::number(1)})), (std::vector<zarn_core::RuleId>{0}));
    // An unbound variable can match either literal, so both definitions apply, whereas the number
    // 1 above rules out f(2).
    EXPECT_EQ(applicable(kb, call("f", {Value::variable("x")})), (std::vector<zarn_core::RuleId>{0, 1}));
    // A different argument count excludes a rule even when the leading argument matches.
    EXPECT_EQ(applicable(kb, call("f", {Value::number(1), Value::number(2)})),
              (std::vector<zarn_core::RuleId>{}));
    EXPECT_EQ(applicable(kb, call("nothing", {})), (std::vector<zarn_core::RuleId>{}));
}

TEST(KnowledgeBase, CallArgumentsFitRuleParameters) {
    const auto rules = parse_rules("f(Org{\"1\"});\nt(@current_unix_time);\nz();");
    // The type is the same but the ids differ ("2" against "1"), which is enough to reject the
    // call.
    EXPECT_FALSE(
        zarn_core::kb::call_args_fit_rule_params(call("f", {Value::literal("Org", "2")}), *rules[0]));
    EXPECT_TRUE(zarn_core::kb::call_args_fit_rule_params(call("f", {Value::literal("Org", "1")}), *rules[0]));
    EXPECT_TRUE(zarn_core::kb::call_args_fit_rule_params(call("t", {Value::current_unix_time()}), *rules[1]));
    EXPECT_TRUE(zarn_core::kb::call_args_fit_rule_params(call("z", {}), *rules[2]));
}

TEST(KnowledgeBase, DeclareStatements) {
    KnowledgeBase kb;
    const std::vector<zarn_ast::Symbol> types{zarn_ast::Symbol("User"), zarn_ast::Symbol("String"),
                                              zarn_ast::Symbol("Org")};
    ASSERT_TRUE(kb.declare_predicate(zarn_ast::Symbol("has_role"), types, {}));
    // Repeating an identical declaration succeeds and adds no second entry, hence the size of 1
    // below.
    ASSERT_TRUE(kb.declare_predicate(zarn_ast::Symbol("has_role"), types, {}));
    ASSERT_EQ(kb.declarations.size(), 1U);
    EXPECT_EQ(*kb.declarations.begin()->first, "has_role(User, String, Org)");
    const auto& uses = kb.use_types.uses.at("has_role");
    // Each bare symbol of the declaration is recorded as a class type, in parameter order.
    EXPECT_EQ(uses.front().types,
              (std::vector<Type>{Type::cls("User"), Type::cls("String"), Type::cls("Org")}));

    // A predicate without parameters is refused, and the refusal must leave the earlier
    // declaration as the single entry.
    auto err = kb.declare_predicate(zarn_ast::Symbol("f"), {}, {});
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "Cannot store 0-argument facts in Vek Cloud: declare f(): f()");
    EXPECT_EQ(kb.declarations.size(), 1U);
}

TEST(KnowledgeBase, TypeChecksSeeTheUsesOfTheirOwnCopy) {
    using zarn_ast::Symbol;
    const std::vector<Type> integer{Type::cls("Integer")};
    const std::vector<Type> string{Type::cls("String")};
    // One side has already checked a fact before the copy, the other checks only after it.
    for (const bool checked_before_copy : {true, false}) {
        KnowledgeBase kb;
        ASSERT_TRUE(kb.declare_predicate(Symbol("f"), {Symbol("Integer")}, {}));
        if (checked_before_copy) {
            EXPECT_EQ(kb.check_type("f", integer), std::nullopt);
        }
        KnowledgeBase copy = kb.clone_for_copy();
        // The copy now accepts f with String as well as the inherited Integer, while the original
        // must still reject String.
        ASSERT_TRUE(copy.declare_predicate(Symbol("f"), {Symbol("String")}, {}));
        EXPECT_EQ(copy.check_type("f", string), std::nullopt) << checked_before_copy;
        EXPECT_EQ(copy.check_type("f", integer), std::nullopt) << checked_before_copy;
        EXPECT_NE(kb.check_type("f", string), std::nullopt) << checked_before_copy;
        // The reverse direction: a declaration made on the original after the copy must not reach
        // the copy.
        ASSERT_TRUE(kb.declare_predicate(Symbol("g"), {Symbol("Boolean")}, {}));
        EXPECT_EQ(kb.check_type("g", {Type::cls("Boolean")}), std::nullopt) << checked_before_copy;
        EXPECT_NE(copy.check_type("g", {Type::cls("Boolean")}), std::nullopt) << checked_before_copy;
    }
}

TEST(KnowledgeBase, FactInclusion) {
    IncludeFacts all_but_allow{IncludeFacts::AllExceptAllow{}};
    EXPECT_TRUE(all_but_allow.contains("has_role"));
    EXPECT_FALSE(all_but_allow.contains("allow"));
    // An explicit insert overrides the exclusion of "allow" that this mode starts with.
    all_but_allow.insert("allow");
    EXPECT_TRUE(all_but_allow.contains("allow"));

    IncludeFacts only;
    only.insert("a");
    EXPECT_TRUE(only.contains("a"));
    EXPECT_FALSE(only.contains("b"));
    only.reset();
    EXPECT_FALSE(only.contains("a"));
}

TEST(KnowledgeBase, FactPredicatesOfACopyWithoutRules) {
    zarn_core::Zarn zarn;
    load_test::load(zarn, {"allow(u: Integer) if member(u);"});
    auto names = zarn.with_kb([](const KnowledgeBase& kb) { return kb.fact_predicates(std::nullopt); });
    // "member" comes from the rule body. The head "allow" is absent, and the three has_ names
    // appear although the policy never mentions them.
    EXPECT_EQ(names,
              (std::unordered_set<std::string>{"has_role", "has_relation", "has_permission", "member"}));
}

TEST(RuleOrder, DependenciesFirst) {
    EXPECT_EQ(*kb_with("a() if b();\nb() if c();\nc();").rules.toposorted(),
              (std::vector<zarn_core::RuleId>{2, 1, 0}));
    // A cycle is not an error here; both rules still come out, each once.
    EXPECT_EQ(*kb_with("a() if b();\nb() if a();").rules.toposorted(),
              (std::vector<zarn_core::RuleId>{1, 0}));
    EXPECT_EQ(*kb_with("a() if a();").rules.toposorted(), (std::vector<zarn_core::RuleId>{0}));
    // A call whose literal fits no definition adds no edge.
    EXPECT_EQ(*kb_with("a() if b(Org{\"2\"});\nb(Org{\"1\"});").rules.toposorted(),
              (std::vector<zarn_core::RuleId>{0, 1}));
    // A long chain is ordered without deep recursion.
    std::string chain;
    // Rule i calls rule i + 1, so the order must be fully reversed. The last rule, 49999, calls
    // r50000, which has no definition and adds no edge, so it comes first.
    for (int i = 0; i < 50000; ++i) {
        chain += fmt::format("r{}() if r{}();\n", i, i + 1);
    }
    auto order = kb_with(chain).rules.toposorted();
    ASSERT_TRUE(order);
    EXPECT_EQ(order->front(), 49999U);
    EXPECT_EQ(order->back(), 0U);
}

TEST(RuleOrder, ExpressionLimitLeavesTheCompiledStateAlone) {
    // Wraps g() in n negations. 127 of them compile and 128 are refused, which fits counting the
    // inner call as one more expression: 127 + 1 = 128.
    auto nested = [](int n) {
        std::string text = "f() if ";
        for (int i = 0; i < n; ++i) {
            text += "not (";
        }
        return text + "g()" + std::string(n, ')') + ";";
    };
    KnowledgeBase ok = kb_with(nested(127));
    EXPECT_TRUE(ok.compile_rules());

    KnowledgeBase kb = kb_with("g();");
    ASSERT_TRUE(kb.compile_rules());
    // Taken after a successful compile, so that the comparison at the end shows the failed compile
    // replaced neither result.
    const auto before = kb.compiled_rules;
    const auto before_static = kb.static_rules;
    for (auto& r : parse_rules(nested(128))) {
        kb.rules.insert_def(r);
    }
    auto r = kb.compile_rules();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Exceeded limit of 128 expressions when compiling rules");
    EXPECT_EQ(kb.compiled_rules, before);
    EXPECT_EQ(kb.static_rules, before_static);
}

TEST(RuleOrder, CancellationStopsCompilation) {
    KnowledgeBase empty;
    KnowledgeBase kb = kb_with("f();");
    // The flag is shared state outside the knowledge base and is already true here, so compilation
    // finds the cancellation as soon as it looks.
    zarn_core::cancel::CANCEL = std::make_shared<std::atomic<bool>>(true);
    // With no rules to compile, the call succeeds even though the flag is set.
    EXPECT_TRUE(empty.compile_rules());
    auto r = kb.compile_rules();
    // Reset before the assertion, since a failing ASSERT leaves the test at once and the flag
    // would then cancel work in later tests.
    zarn_core::cancel::CANCEL.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Query was cancelled");
}

TEST(RuleOrder, SamePolicySameStaticFactHash) {
    const char* policy = "f(1);\nf(2);\ng(\"a\");";
    zarn_core::Zarn a;
    zarn_core::Zarn b;
    load_test::load(a, {policy});
    load_test::load(b, {policy});
    // Two separate instances must agree, so the hash may depend on the facts but not on anything
    // particular to one instance, such as addresses.
    EXPECT_EQ(a.with_kb([](const KnowledgeBase& kb) { return kb.static_facts_hash; }),
              b.with_kb([](const KnowledgeBase& kb) { return kb.static_facts_hash; }));
}

} // namespace
