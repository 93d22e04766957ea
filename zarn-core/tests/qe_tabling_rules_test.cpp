// Memo tables, rule application through them, and fresh variable copies.

#include <gtest/gtest.h>

#include "qe_support.hpp"
#include "qe_tabling_support.hpp"
#include "zarn_core/qe/table.hpp"

namespace {

using namespace qe_tabling;
using rules::CacheEntry;
using rules::CacheKey;

CacheKey key_of(std::string name, std::vector<std::optional<std::string>> types) {
    return CacheKey{std::move(name), 3, types, types};
}

TEST(RuleTables, MissCreatesHitCopiesWithFreshVariables) {
    rules::Table table;
    const CacheKey key = key_of("has_role", {"User", std::nullopt});
    EXPECT_FALSE(rules::get_or_create_table(table, key, zarn_ast::SourceInfo::test()));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(rules::display(table), fmt::format("{}(User, _) (memoized): []\n", key.table_name()));

    // A hit while the entry is evaluated marks it recursive.
    auto during = rules::get_or_create_table(table, key, zarn_ast::SourceInfo::test());
    ASSERT_TRUE(during);
    EXPECT_TRUE(table.find(key)->recursive);

    // Finished: answers over out0, out1. A hit renames them apart, consistently.
    CacheEntry& stored = *table.find(key);
    stored.in_progress = false;
    stored.recursive = false;
    stored.noms = {Nom("out0"), Nom("out1")};
    State answer;
    ASSERT_TRUE(answer.unify_in_place(Val::var(stored.noms[0]), Val::var(stored.noms[1])));
    stored.results.assign({answer});
    auto hit = rules::get_or_create_table(table, key, zarn_ast::SourceInfo::test());
    ASSERT_TRUE(hit);
    EXPECT_FALSE(table.find(key)->recursive);
    ASSERT_EQ(hit->noms.size(), 2u);
    EXPECT_EQ(hit->noms[0].name(), "out0");
    EXPECT_NE(hit->noms[0], stored.noms[0]);
    EXPECT_EQ(stream::display(hit->results[0]), stream::display(stored.results[0]));
    EXPECT_TRUE(hit->results[0].sub.find(hit->noms[0]) || hit->results[0].sub.find(hit->noms[1]));
    EXPECT_FALSE(hit->results[0].sub.find(stored.noms[0]) || hit->results[0].sub.find(stored.noms[1]));

    // Keys that differ in one type are different tables with different names.
    const CacheKey other = key_of("has_role", {"Org", std::nullopt});
    const CacheKey untyped = key_of("has_role", {std::nullopt, std::nullopt});
    EXPECT_FALSE(rules::get_or_create_table(table, other, zarn_ast::SourceInfo::test()));
    EXPECT_FALSE(rules::get_or_create_table(table, untyped, zarn_ast::SourceInfo::test()));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_NE(other.table_name(), key.table_name());
    EXPECT_NE(untyped.table_name(), key.table_name());
}

TEST(RuleTables, KeysBuiltApartFindTheSameTable) {
    // A key built from its own lists equals, hashes and sorts like the one the table holds; a copy shares
    // the lists. An absent type differs from every text, an empty one included.
    const CacheKey key = key_of("has_role", {"User", std::nullopt});
    rules::Table table;
    table.append(key, CacheEntry{});
    struct Case {
        CacheKey probe;
        bool same;
    };
    const Case cases[] = {
        {CacheKey{"has_role", 3, {"User", std::nullopt}, {"User", std::nullopt}}, true},
        {CacheKey(key), true},
        {key_of("has_role", {"User", ""}), false},
        {key_of("has_role", {"User"}), false},
        {key_of("has_role", {std::nullopt, "User"}), false},
        {key_of("has_roles", {"User", std::nullopt}), false},
        {CacheKey{"has_role", 4, key.parameters, key.types}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rules::debug(c.probe));
        EXPECT_EQ(c.probe == key, c.same);
        EXPECT_EQ(table.contains(c.probe), c.same);
        EXPECT_EQ((c.probe <=> key) == 0, c.same);
        if (c.same) {
            EXPECT_EQ(rules::CacheKeyHash{}(c.probe), rules::CacheKeyHash{}(key));
        }
    }
}

TEST(RuleTables, PositionsFollowRetainAndReindex) {
    const CacheKey a = key_of("a", {"User"});
    const CacheKey b = key_of("b", {"User"});
    const CacheKey c = key_of("c", {std::nullopt});
    rules::Table table;
    for (const auto& k : {a, b, c})
        table.append(k, CacheEntry{});
    EXPECT_EQ(table.position(b), 1u);

    table.retain_at({true, false, true});
    EXPECT_FALSE(table.contains(b));
    EXPECT_EQ(table.position(a), 0u);
    EXPECT_EQ(table.position(c), 1u);

    // A key changed in place to equal an earlier one: the earlier entry is the one found.
    table.entries()[1].first = a;
    table.reindex();
    EXPECT_EQ(table.position(a), 0u);
    EXPECT_FALSE(table.contains(c));
    EXPECT_EQ(table.find(a), &table.entries()[0].second);
}

TEST(RuleTables, KeptKeyHashesMatchComputedOnes) {
    // A list made for one key keeps that key's hash. Under another name or rule, and for a list made
    // without a key, the hash must still be the one a list made for that very key keeps: equal keys with
    // different hashes would miss each other in every table.
    const rules::KeyTypes::List types{"User", std::nullopt};
    const rules::KeyTypes kept(types, "has_role", 3);
    const rules::KeyTypes plain(types);
    const rules::CacheKeyHash hash;
    struct Case {
        std::string name;
        RuleId rule;
    };
    const Case cases[] = {{"has_role", 3}, {"has_roles", 3}, {"has_rol", 3},
                          {"has_role", 4}, {"", 0},          {"", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.name, c.rule));
        const rules::KeyTypes own(types, c.name, c.rule);
        const std::size_t expected = hash(CacheKey{c.name, c.rule, own, own});
        EXPECT_EQ(hash(CacheKey{c.name, c.rule, kept, kept}), expected);
        EXPECT_EQ(hash(CacheKey{c.name, c.rule, plain, plain}), expected);
    }
}

TEST(RuleTables, SplitByDeclaredAndKnownTypes) {
    CompiledRule rule;
    rule.parameter_types = {{Sym("Org"), Sym("Repo")}, {}};
    Nom x("x"), y("y");
    auto types_of_items = [&](const Vals& args) {
        std::vector<std::string> out;
        for (const auto& item : rules::split_call_by_types(rule, args, State{})) {
            std::string t;
            for (const auto& ty : item.types)
                t += (t.empty() ? "" : ",") + (ty ? ty->text() : "_");
            out.push_back(t);
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(types_of_items({Val::var(x), Val::var(y)}), (V{"Org,_", "Repo,_"}));
    EXPECT_EQ(types_of_items({Val::literal(Sym("Repo"), "r"), Val::num(1)}), (V{"Repo,Integer"}));
    EXPECT_EQ(types_of_items({Val::literal(Sym("User"), "u"), Val::num(1)}), V{});
    EXPECT_EQ(types_of_items({Val::var(x), Val::literal(Sym("User"), "u")}), (V{"Org,User", "Repo,User"}));
}

TEST(RuleApplication, FewAnswersMergeAndManyBecomeTableCalls) {
    auto kb = load("one(x) if x = 1 and x > 0;\n"
                   "@noinline two(x) if (x = 1 or x = 2) and x > 0;\n");
    auto one = run(*kb, "one(a)");
    ASSERT_EQ(one.states.size(), 1u);
    EXPECT_TRUE(one.states[0].table_calls.empty_list());
    EXPECT_EQ(values_of(one, "a"), "1");

    auto two = run(*kb, "two(a)");
    ASSERT_EQ(two.states.size(), 1u);
    ASSERT_EQ(two.states[0].table_calls.size(), 1u);
    const auto& call = two.states[0].table_calls[0];
    ASSERT_EQ(two.table.size(), 1u);
    EXPECT_EQ(call.key, two.table.begin()->first);
    EXPECT_EQ(call.args.at(0).name(), call.key.table_name() + ".out0");
    EXPECT_EQ(two.table.begin()->second.results.size(), 2u);
    EXPECT_FALSE(two.table.begin()->second.recursive);
    EXPECT_EQ(values_of(two, "a"), "1 2");
}

TEST(RuleApplication, RecursiveRulesAreAnsweredThroughTheirTable) {
    auto kb = load("parent(\"a\", \"b\");\nparent(\"b\", \"c\");\nparent(\"c\", \"d\");\n"
                   "anc(x, y) if parent(x, y) or (parent(x, z) and anc(z, y));\n");
    qe_test::LogCapture capture;
    auto r = run(*kb, "anc(\"a\", y)");
    ASSERT_EQ(r.table.size(), 1u);
    const auto& [key, entry] = *r.table.begin();
    EXPECT_TRUE(entry.recursive);
    EXPECT_EQ(key.types, (std::vector<std::optional<std::string>>{"String", std::nullopt}));
    ASSERT_EQ(r.states.size(), 1u);
    EXPECT_EQ(r.states[0].table_calls.size(), 1u);
    EXPECT_EQ(values_of(r, "y"), "\"b\" \"c\" \"d\"");
    auto q = run(*kb, "anc(x, \"d\")");
    EXPECT_EQ(values_of(q, "x"), "\"a\" \"b\" \"c\"");
}

TEST(RuleApplication, RecursionWithoutBaseCaseHasNoAnswers) {
    auto kb = load("loop(x) if loop(x);\n");
    auto r = run(*kb, "loop(y)");
    EXPECT_TRUE(r.states.empty());
    EXPECT_EQ(values_of(r, "y"), "");
}

TEST(RuleApplication, NegationRecordsItsAnswersAsASubquery) {
    auto kb = load("");
    auto none = run(*kb, "x = 1 and not false");
    ASSERT_EQ(none.states.size(), 1u);
    EXPECT_TRUE(none.states[0].negated_subqueries.empty_list());
    auto some = run(*kb, "x = 2 and not x = 1");
    ASSERT_EQ(some.states.size(), 1u);
    EXPECT_EQ(some.states[0].negated_subqueries.size(), 1u);
    // The subquery contradicts the bindings and is dropped when the result is read.
    EXPECT_EQ(values_of(some, "x"), "2");
    EXPECT_EQ(values_of(run(*kb, "x = 1 and not x = 1"), "x"), "");
}

// A chain of rule calls r0 -> r1 -> ... -> r{n} whose deepest goals run at solver depth `depth`: the call
// of r{k} runs at depth k, its body at k + 1, and the two goals under the conjunction of the last body at
// n + 2. The comparison keeps every link a compiled rule.
std::string chain(std::size_t depth) {
    const std::size_t n = depth - 2;
    std::string p;
    for (std::size_t i = 0; i < n; ++i)
        p += fmt::format("r{}(x) if r{}(x);\n", i, i + 1);
    return p + fmt::format("r{}(x) if x = 1 and x > 0;\n", n);
}

TEST(RuleApplication, RecursionLimits) {
    {
        auto kb = load(chain(127));
        qe_test::LogCapture capture(base::log::Level::Info);
        EXPECT_EQ(values_of(run(*kb, "r0(y)"), "y"), "1");
        EXPECT_TRUE(capture.texts(base::log::Level::Info).empty());
    }
    {
        auto kb = load(chain(128));
        qe_test::LogCapture capture(base::log::Level::Info);
        EXPECT_EQ(values_of(run(*kb, "r0(y)"), "y"), "1");
        auto infos = capture.texts(base::log::Level::Info);
        ASSERT_FALSE(infos.empty());
        EXPECT_TRUE(infos[0].starts_with("Hit soft recursion limit; continuing but may be slow")) << infos[0];
    }
    {
        auto kb = load(chain(159));
        EXPECT_EQ(values_of(run(*kb, "r0(y)"), "y"), "1");
    }
    {
        auto kb = load(chain(160));
        qe_test::LogCapture capture(base::log::Level::Warn);
        auto r = query::run_query(term("r0(y)"), *kb, std::nullopt, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Query recursion limit reached");
        auto warns = capture.texts(base::log::Level::Warn);
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_TRUE(warns[0].starts_with("Exceeded recursion limit; pruning to prevent stack overflow"))
            << warns[0];
    }
}

// ---- Fresh variables ---------------------------------------------------------------------------------

TEST(FreshCopies, CopiesShareNoVariableButPrintAlike) {
    Nom x("x");
    GoalPtr g = Goal::make(goals::Unify{Val::var(x), Val::var(x)});
    Renaming r1, r2;
    GoalPtr a = rules::copy_goal(r1, g);
    GoalPtr b = rules::copy_goal(r2, g);
    const auto& ua = *a->get<goals::Unify>();
    const auto& ub = *b->get<goals::Unify>();
    EXPECT_EQ(ua.left, ua.right);
    EXPECT_NE(ua.left, Val::var(x));
    EXPECT_NE(ua.left, ub.left);
    EXPECT_EQ(shape(*a), shape(*b));
    EXPECT_EQ(shape(*a), "Unify(x, x)");
}

TEST(FreshCopies, HeadBindingBindsTheBodysOwnVariable) {
    Nom x("x"), y("y");
    CompiledRule rule;
    rule.parameters = {x, y};
    rule.body = Goal::make(goals::Compare{Val::var(x), Op::GreaterThan, Val::var(y)});
    auto bound = rules::bind_head(rule, {Val::num(5)}, State{});
    ASSERT_TRUE(bound.state);
    const Nom fresh_x = *bound.body->get<goals::Compare>()->left.as_var();
    const Nom fresh_y = *bound.body->get<goals::Compare>()->right.as_var();
    EXPECT_NE(fresh_x, x);
    auto r = stream::resolve_val(bound.state->sub, fresh_x);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->val(), Val::num(5));
    // Fewer arguments than parameters: the rest stay unbound.
    EXPECT_FALSE(stream::resolve_val(bound.state->sub, fresh_y));

    // A contradiction leaves no state, the body is still copied.
    State s;
    Nom z("z");
    ASSERT_TRUE(s.unify_in_place(Val::var(z), Val::num(1)));
    auto clash = rules::bind_head(rule, {Val::var(z), Val::var(z)}, s);
    ASSERT_TRUE(clash.state);
    rule.parameters = {x, x};
    EXPECT_FALSE(rules::bind_head(rule, {Val::num(1), Val::num(2)}, State{}).state);
}

} // namespace
