// Loading and type generation stay bounded on policies whose rules have huge numbers of answers, whose
// lines are very long, or whose rules call each other along long chains.

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "load_helpers.hpp"
#include "qe_tabling_support.hpp"
#include "zarn_core/diagnostic.hpp"
#include "zarn_core/engine_seams.hpp"

namespace {

using namespace qe_tabling;

// `name(a, b, ...)` over `arity` variables, each one of the ten digits.
std::string product_rule(std::string_view name, int arity) {
    std::string params, body;
    for (int i = 0; i < arity; ++i) {
        params += fmt::format("{}v{}", i ? ", " : "", i);
        body += fmt::format("{}v{} in [0,1,2,3,4,5,6,7,8,9]", i ? " and " : "", i);
    }
    return fmt::format("{}({}) if {};\n", name, params, body);
}

bool holds(const KnowledgeBase& kb, std::string_view text) {
    auto v = query::validate(run(kb, text));
    if (!v) {
        ADD_FAILURE() << text << ": " << v.error().message();
        return false;
    }
    auto h = v->holds();
    return h && *h;
}

// A rule with more answers than the load-time budget is left to its queries, with the same answers; a
// rule within the budget is still evaluated when the policy loads.
TEST(LoadTimeEvaluation, RowBudgetLeavesHugeRulesToTheirQueries) {
    auto kb = load(product_rule("small", 2) + product_rule("huge", 9) + product_rule("over", 5));
    ASSERT_TRUE(kb->static_facts);
    const auto& tables = kb->static_facts->tables;
    ASSERT_TRUE(tables.contains("small"));
    std::size_t rows = 0;
    for (const auto& [types, id] : tables.at("small"))
        rows += kb->static_facts->row_count(id);
    EXPECT_EQ(rows, 100u);
    EXPECT_FALSE(tables.contains("huge"));
    EXPECT_TRUE(kb->static_rules->contains(0));
    EXPECT_FALSE(kb->static_rules->contains(1));
    for (const auto& [name, shapes] : tables)
        for (const auto& [types, id] : shapes)
            EXPECT_LE(kb->static_facts->row_count(id), compiler::kLoadTimeRowBudget) << name;

    EXPECT_TRUE(holds(*kb, "small(3, 9)"));
    EXPECT_FALSE(holds(*kb, "small(3, 10)"));
    EXPECT_FALSE(tables.contains("over"));
    EXPECT_TRUE(holds(*kb, "over(1, 2, 3, 4, 5)"));
    EXPECT_FALSE(holds(*kb, "over(1, 2, 3, 4, 10)"));
}

TEST(AnswerBudget, CountsAnswersByTheirSizeOnItsThreadOnly) {
    EXPECT_TRUE(stream::AnswerBudget::spend(State{}));
    {
        const stream::AnswerBudget budget(3);
        EXPECT_TRUE(stream::AnswerBudget::spend(State{}));
        EXPECT_TRUE(stream::AnswerBudget::spend(State{}));
        {
            const stream::AnswerBudget inner(0);
            EXPECT_FALSE(stream::AnswerBudget::spend(State{}));
        }
        EXPECT_TRUE(stream::AnswerBudget::spend(State{}));
        EXPECT_FALSE(stream::AnswerBudget::spend(State{}));
    }
    EXPECT_TRUE(stream::AnswerBudget::spend(State{}));

    // A query whose answers pass the budget fails instead of collecting them all.
    auto kb = load(product_rule("small", 2));
    {
        const stream::AnswerBudget budget(50);
        EXPECT_FALSE(query::run_query(term("small(a, b)"), *kb, std::nullopt, std::nullopt));
    }
    EXPECT_TRUE(query::run_query(term("small(a, b)"), *kb, std::nullopt, std::nullopt));
}

// Rules whose answers multiply with every conjunct: signature extraction ends with an error within its
// budget instead of growing until it aborts. Rules with few answers are not affected.
TEST(Signatures, ExponentialRulesEndWithAnError) {
    std::string conjuncts, groups, facts, over_facts;
    for (int i = 0; i < 20; ++i) {
        conjuncts += fmt::format("{}g(x)", i ? " and " : "");
        groups += fmt::format("{}(a(x) or b(x))", i ? " and " : "");
        facts += fmt::format("g{}(1);\n", i);
        over_facts += fmt::format("{}g{}(x)", i ? " and " : "", i);
    }
    const std::vector<std::string> policies = {
        product_rule("f", 9),
        "g(1);\nf(x) if " + conjuncts + ";\n",
        "a(1);\nb(2);\nf(x) if " + groups + ";\n",
        facts + "f(x) if " + over_facts + ";\n",
    };
    for (const auto& policy : policies) {
        zarn_core::Zarn zarn;
        load_test::load(zarn, {policy});
        EXPECT_FALSE(zarn.signatures()) << policy;
    }
    zarn_core::Zarn few;
    load_test::load(few, {"g(1);\nf(x) if g(x) and g(x);\n"});
    EXPECT_TRUE(few.signatures());
}

// The rule order visits each rule's callees in ascending order of id, depth first: the same order as a
// plain depth-first walk of the dependency graph, on rules that call through several definition lists.
TEST(RuleOrder, SeveralCalleeListsKeepTheDepthFirstOrder) {
    std::string policy = "has_relation(1, \"q\", 0);\n";
    for (int i = 0; i < 300; ++i) {
        policy += fmt::format(
            "has_role(a, \"r\", {}) if has_relation({}, \"q\", x) and has_role(a, \"r\", x);\n", i, i);
        policy += fmt::format("g{}(x) if has_role(x, \"r\", {}) and g{}(x) and f(x);\nf({});\n", i, i,
                              (i * 7) % 300, i);
    }
    auto kb = load(policy);
    auto graph = kb->rules.get_rule_dependencies();
    ASSERT_TRUE(graph);
    std::vector<RuleId> expected;
    std::vector<bool> seen(kb->rules.size(), false);
    std::function<void(RuleId)> visit = [&](RuleId id) {
        seen[id] = true;
        for (RuleId dep : graph->at(id))
            if (!seen[dep])
                visit(dep);
        expected.push_back(id);
    };
    for (RuleId id = 0; id < kb->rules.size(); ++id)
        if (!seen[id])
            visit(id);
    EXPECT_EQ(kb->rules.toposorted(), expected);
}

// Errors on one very long line: each report shows a window of the line, so the reports together grow
// with the number of errors only.
TEST(ErrorExcerpts, ManyErrorsOnALongLineStayShort) {
    std::string params;
    for (int i = 0; i < 3000; ++i)
        params += fmt::format("{}v{}", i ? "," : "", i);
    zarn_core::Zarn zarn;
    auto diagnostics = zarn.diagnostic_load(load_test::sources({"f(" + params + ");\n"}));
    // A singleton error and a missing type warning for each variable.
    ASSERT_EQ(diagnostics.size(), 6000u);
    zarn_core::DiagnosticPrinter printer;
    std::string last;
    for (const auto& d : diagnostics) {
        const std::string text = printer.to_string(d);
        EXPECT_LE(text.size(), 600u) << text;
        if (text.starts_with("Singleton variable v2999 "))
            last = text;
    }
    // The caret stays under the variable: 100 characters of the line before it, after the ellipsis.
    EXPECT_TRUE(last.ends_with("at line 1, column 16887 of file policy.zarn:\n\t001: ...982,v2983,v2984,"
                               "v2985,v2986,v2987,v2988,v2989,v2990,v2991,v2992,v2993,v2994,v2995,v2996,"
                               "v2997,v2998,v2999);\n\t" +
                               std::string(5 + 3 + 100, ' ') + "^\n"))
        << last;
}

} // namespace
