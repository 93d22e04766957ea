// Signatures read from a result whose memoised answers were folded together, checked against the same
// query run without folding: the same signature sets, or the same error.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "load_helpers.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/query.hpp"
#include "zarn_core/qe/signatures.hpp"

namespace {

using namespace zarn_core;
using namespace zarn_core::qe;

std::string text_of(const std::expected<std::pair<SignatureList, SignatureList>, ZarnError>& r) {
    if (!r)
        return "error " + r.error().to_string();
    std::string out;
    for (const auto& s : r->first)
        out += "fact " + signatures::display(s) + "\n";
    for (const auto& s : r->second)
        out += "query " + signatures::display(s) + "\n";
    return out;
}

struct Totals {
    std::size_t signatures = 0;
    std::size_t folded_states = 0;
    std::size_t plain_states = 0;
    // Rules whose folded result failed a check that the unfolded one passed.
    std::size_t refolded = 0;
};

// Queries every rule of the policy as the facade does, folded and not, and compares the readings.
Totals expect_same_signatures(const std::string& policy) {
    Zarn zarn;
    for (const auto& d : zarn.diagnostic_load(load_test::sources({policy})))
        EXPECT_FALSE(d.is_error()) << load_test::brief(d);
    auto copy = zarn.copy_of_kb_with_all_facts();
    EXPECT_TRUE(copy);
    if (!copy)
        return {};
    std::set<std::pair<std::string, std::size_t>> pairs;
    zarn.with_kb([&](const KnowledgeBase& kb) {
        for (const auto& rule : kb.rules.definitions)
            pairs.emplace(rule->name.text(), rule->params.size());
    });
    Totals totals;
    for (const auto& [name, arity] : pairs) {
        zarn_ast::Call call{zarn_ast::Symbol(name), {}};
        for (std::size_t k = 0; k < arity; ++k)
            call.args.push_back(zarn_ast::into_ast(zarn_ast::Value::variable(fmt::format("arg{}", k))));
        auto term = zarn_ast::into_ast(zarn_ast::Expression::call(std::move(call)));
        auto plain = query::run_query(term, *copy, std::nullopt, std::nullopt);
        auto folded = query::run_query(term, *copy, std::nullopt, std::nullopt, name);
        EXPECT_EQ(bool(plain), bool(folded)) << name;
        if (!plain || !folded)
            continue;
        totals.plain_states += plain->states.size();
        totals.folded_states += folded->states.size();
        auto expected = std::move(*plain).extract_signatures(name);
        auto got = std::move(*folded).extract_signatures(name);
        // A folded result may fail a check that the plain one passes (it holds more facts per state); the
        // facade then runs the query again unfolded. It never passes one that the plain result fails.
        if (!got && expected) {
            ++totals.refolded;
            continue;
        }
        EXPECT_EQ(text_of(got), text_of(expected)) << name << "/" << arity;
        if (got)
            totals.signatures += got->first.size() + got->second.size();
    }
    return totals;
}

// Resource blocks in a tree, each inheriting roles from its parent: the rules whose answers multiply
// with the depth of the tree.
std::string resource_tree(std::size_t blocks) {
    std::string out = "actor User {}\nresource Root { roles = [\"viewer\"]; }\n";
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::string parent = i == 0 ? "Root" : fmt::format("Node{}", (i - 1) / 2);
        out += fmt::format(R"(resource Node{0} {{
    roles = ["viewer", "editor", "owner"];
    permissions = ["read", "write", "share"];
    relations = {{ parent: {1}, creator: User }};
    "viewer" if "editor";
    "editor" if "owner";
    "viewer" if "viewer" on "parent";
    "owner" if "creator";
    "read" if "viewer";
    "write" if "editor" or "owner";
    "share" if "owner" and "editor";
}}
)",
                           i, parent);
    }
    return out + "allow(actor, action, resource) if has_permission(actor, action, resource);\n";
}

TEST(SignatureFolding, ResourceTree) {
    const auto totals = expect_same_signatures(resource_tree(12));
    EXPECT_GT(totals.signatures, 0U);
    // The tree is deep enough for answers to fold: the folded results hold fewer states.
    EXPECT_LT(totals.folded_states, totals.plain_states);
}

// Answers that differ in a parameter's value, type or joins; answers that restate the query (a state that
// is only the query is dropped, and folding must not hide it in a larger one); answers with comparisons,
// negations and table calls; answers read inside a negation or under a recursive rule.
const std::string kMustNotFoldAlike = R"(actor User {}
resource Org {}
pair(a, b) if f1(a) and g(b);
pair(a, b) if g(a) and f2(b);
pair(a, b) if a = b and f3(a) and g(b);
pair(a, b) if a = 1 and f4(a) and g(b);
pair(a, b) if a = 2 and f5(a) and g(b);
pair(a: User, b) if f6(a) and g(b);
pair(a: Org, b) if f7(a) and h(b);
pair(a, b) if f8(a) and g(b) and b matches Org;
uses_pair(a, b) if pair(a, b) and k(a);
has_permission(a, b, c) if perm(a, b, c);
has_permission(a, b, c) if other(a, b, c) and more(a);
has_role(a, b, c) if role(a, b, c) and more(c);
allow(a, b, c) if wrapper(a, b, c);
wrapper(a, b, c) if has_permission(a, b, c);
wrapper(a, b, c) if has_role(a, b, c);
outer(a, b) if uses_pair(a, b);
outer(a, b) if restates(a, b);
outer(a, b) if compared(a, b);
restates(a, b) if pair(a, b);
restates(a, b) if restates_base(a, b);
compared(a, b) if pair(a, b) and a > 0;
compared(a, b) if pair(a, b) and b != 3;
negated(a: User, b) if k(a) and k(b) and not pair(a, b);
negated(a: User, b) if k(a) and k(b) and not (pair(a, x) and pair(x, b));
path(a, b) if pair(a, b);
path(a, b) if pair(a, x) and path(x, b);
reach(a: User, b) if path(a, b) and k(b);
)";

TEST(SignatureFolding, AnswersThatMustNotFoldAlike) {
    const auto totals = expect_same_signatures(kMustNotFoldAlike);
    EXPECT_GT(totals.signatures, 0U);
    EXPECT_LT(totals.folded_states, totals.plain_states);
}

TEST(SignatureFolding, FixedArgumentsKeepTheirKinds) {
    // The answers of `tagged` fold into one summary whose facts hold constants that look alike but differ
    // in kind, and types: each argument reads as it does unfolded.
    const auto totals = expect_same_signatures(R"(actor User {}
resource Org {}
tagged(x: User) if mark(x, 1) and mark(x, "1");
tagged(x: User) if mark(x, true) and mark(x, "true");
tagged(x: User) if mark(x, Org{"1"}) and mark(x, y) and y matches Org;
tagged(x: User) if mark(x, 1) and mark(x, y) and y matches User;
outer(x: User) if tagged(x) and k(x);
)");
    EXPECT_GT(totals.signatures, 0U);
    EXPECT_LT(totals.folded_states, totals.plain_states);
}

TEST(SignatureFolding, FactLimitVerdictIsTheUnfoldedOne) {
    // Each answer of `wrap` holds three facts, but three calls of its folded answers hold more than the
    // limit of facts per state: the facade still returns the signatures of the unfolded result.
    std::string policy = "actor User {}\n";
    for (int i = 0; i < 12; ++i)
        policy += fmt::format("part(x: User) if p{0}(x) and q{0}(x);\n", i);
    policy += "wrap(x: User) if part(x) and w(x);\n";
    policy += "whole(x: User) if wrap(x) and link(x, y) and wrap(y) and link(y, z) and wrap(z);\n";
    const auto totals = expect_same_signatures(policy);
    EXPECT_GT(totals.signatures, 0U);
    EXPECT_GT(totals.refolded, 0U);

    Zarn zarn;
    for (const auto& d : zarn.diagnostic_load(load_test::sources({policy})))
        ASSERT_FALSE(d.is_error()) << load_test::brief(d);
    auto sigs = zarn.signatures();
    ASSERT_TRUE(sigs) << sigs.error().to_string();
    std::set<std::string> queries;
    for (const auto& s : sigs->queries)
        queries.insert(signatures::display(s));
    EXPECT_TRUE(queries.contains("whole(User)"));
    EXPECT_TRUE(queries.contains("part(User)"));
}

TEST(SignatureFolding, SummariesCountTheFactsTheyStandFor) {
    // `leaf` and `mid` have one answer each, so nothing folds together: every summary must count exactly
    // the facts it replaces (a summary inside a summary included), and the query of `top` meets the limit of
    // facts per state exactly where the unfolded one does, on both sides of it.
    for (const std::size_t total : {std::size_t{64}, std::size_t{65}}) {
        SCOPED_TRACE(total);
        constexpr std::size_t leaf_facts = 40;
        std::string policy = "actor User {}\nleaf(x: User) if f0(x)";
        for (std::size_t i = 1; i < leaf_facts; ++i)
            policy += fmt::format(" and f{}(x)", i);
        policy += ";\nmid(x: User) if leaf(x) and g(x);\ntop(x: User) if mid(x)";
        for (std::size_t i = leaf_facts + 1; i < total; ++i)
            policy += fmt::format(" and h{}(x)", i);
        policy += ";\n";
        const auto totals = expect_same_signatures(policy);
        EXPECT_GT(totals.signatures, 0U);
        EXPECT_EQ(totals.refolded, 0U);
    }
}

TEST(SignatureFolding, AnswersJoinTheFirstGroupWithRoom) {
    // The answers of `whole` read alike and hold 2 facts (`part` given as a fact, and `w`), 25, 10 and 5,
    // where a summary holds at most 32: the third starts a group of its own, and the fourth, which fits in
    // either group, joins the one made first.
    const std::vector<std::size_t> sizes{24, 9, 4};
    std::string policy = "actor User {}\n";
    for (std::size_t r = 0; r < sizes.size(); ++r) {
        policy += fmt::format("part(x: User) if a{}_0(x)", r);
        for (std::size_t i = 1; i < sizes[r]; ++i)
            policy += fmt::format(" and a{}_{}(x)", r, i);
        policy += ";\n";
    }
    policy += "whole(x: User) if part(x) and w(x);\n";
    Zarn zarn;
    for (const auto& d : zarn.diagnostic_load(load_test::sources({policy})))
        ASSERT_FALSE(d.is_error()) << load_test::brief(d);
    auto copy = zarn.copy_of_kb_with_all_facts();
    ASSERT_TRUE(copy);
    zarn_ast::Call call{zarn_ast::Symbol("whole"), {}};
    call.args.push_back(zarn_ast::into_ast(zarn_ast::Value::variable("arg0")));
    const auto term = zarn_ast::into_ast(zarn_ast::Expression::call(std::move(call)));
    auto result = query::run_query(term, *copy, std::nullopt, std::nullopt, "whole");
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->fact_bundles);
    // Each summary as the answers whose facts it holds, in order: `part`, or the rule of `part` (`a0`, `a1`).
    std::vector<std::vector<std::string>> groups;
    for (const auto& bundle : result->fact_bundles->list) {
        std::vector<std::string> answers;
        for (const auto& fact : bundle.facts) {
            const std::string name(fact.predicate.view());
            const std::string answer = name.substr(0, name.find('_'));
            if (answer != "w" && (answers.empty() || answers.back() != answer))
                answers.push_back(answer);
        }
        groups.push_back(std::move(answers));
    }
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"part", "a0", "a2"}, {"a1"}}));
}

TEST(SignatureFolding, QueriesOverOneTableReadAsEachAlone) {
    // `has_permission` and `has_role` evaluated and folded over one memo table: each reads as it does when
    // run on its own, including where a lone `has_role` fact restates the `has_role` query.
    for (const std::string& policy : {resource_tree(12), kMustNotFoldAlike}) {
        Zarn zarn;
        for (const auto& d : zarn.diagnostic_load(load_test::sources({policy})))
            ASSERT_FALSE(d.is_error()) << load_test::brief(d);
        auto copy = zarn.copy_of_kb_with_all_facts();
        ASSERT_TRUE(copy);
        const std::vector<std::string_view> names{"has_permission", "has_role"};
        std::vector<zarn_ast::Ast<zarn_ast::Expression>> terms;
        std::vector<std::string> alone;
        for (const auto name : names) {
            zarn_ast::Call call{zarn_ast::Symbol(std::string(name)), {}};
            for (std::size_t k = 0; k < 3; ++k)
                call.args.push_back(zarn_ast::into_ast(zarn_ast::Value::variable(fmt::format("arg{}", k))));
            terms.push_back(zarn_ast::into_ast(zarn_ast::Expression::call(std::move(call))));
            auto result = query::run_query(terms.back(), *copy, std::nullopt, std::nullopt, name);
            ASSERT_TRUE(result) << name;
            alone.push_back(text_of(std::move(*result).extract_signatures(name)));
        }
        std::vector<std::string> together(names.size());
        query::run_queries_for_signatures(terms, names, *copy, Zarn::kSignatureAnswersBudget,
                                          [&](std::size_t i, std::expected<query::QueryResult, ZarnError> r) {
                                              ASSERT_TRUE(r) << names[i];
                                              together[i] =
                                                  text_of(std::move(*r).extract_signatures(names[i]));
                                          });
        EXPECT_EQ(together, alone);
        EXPECT_NE(alone[1].find("query has_role("), std::string::npos);
    }
}

} // namespace
