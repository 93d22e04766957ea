// Canonical substitutions, the canonical order of pending facts and table calls, the tautology test and
// call discharge.

#include <gtest/gtest.h>

#include "qe_support.hpp"

using namespace qe_test;

namespace {

using Strings = std::vector<std::string>;

std::string sub_text(const State& s) {
    std::string out;
    for (const auto& [n, e] : s.sub)
        out += n.name() + "=" + display(e) + ";";
    return out;
}

Strings fact_texts(const State& s) {
    Strings out;
    for (const auto& f : s.facts) {
        std::string t = f.predicate.text() + "(";
        for (std::size_t i = 0; i < f.args.size(); ++i)
            t += (i ? "," : "") + f.args[i].name();
        out.push_back(t + ")");
    }
    return out;
}

void fact(State& s, const char* pred, std::vector<Nom> args) {
    s.facts.push_back(PendingFact{{}, std::nullopt, std::move(args), Sym(pred)});
}

} // namespace

TEST(QeCanonical, ChainTurnsToTheFirstVariable) {
    Nom a("a"), b("b"), c("c");
    State s;
    s.sub.set(a, Substitution{var(b), std::nullopt});
    s.sub.set(b, Substitution{var(c), std::nullopt});
    State t = s;

    LogCapture cap;
    s.canonicalize_substitutions({a, b, c});
    EXPECT_EQ(sub_text(s), "b=a;c=a;");
    EXPECT_FALSE(s.sub.find(a));
    const Strings expected_events{"swap " + val::debug(c) + " -> " + val::debug(a), "remove " + val::debug(a),
                                  "update " + val::debug(b) + " -> " + val::debug(a),
                                  "update " + val::debug(c) + " -> " + val::debug(a)};
    Strings got;
    for (const auto& e : cap.texts(base::log::Level::Trace)) {
        if (e.starts_with("swap") || e.starts_with("remove") || e.starts_with("update") ||
            e.starts_with("insert"))
            got.push_back(e);
    }
    EXPECT_EQ(got, expected_events);

    // In the other order the unbound end of the chain represents the group.
    t.canonicalize_substitutions({c, b, a});
    EXPECT_EQ(sub_text(t), "a=c;b=c;");
}

TEST(QeCanonical, EntriesOutsideTheVariablesAreDropped) {
    Nom a("a"), z("z"), x("x");
    State s;
    s.sub.set(a, Substitution{var(z), std::nullopt});
    s.sub.set(z, Substitution{var(x), std::nullopt});
    s.canonicalize_substitutions({a});
    EXPECT_TRUE(s.sub.empty());

    // A typed terminal hands its type to the representative.
    Nom t("t"), b("b");
    State u;
    u.sub.set(t, Substitution{std::nullopt, Sym("User")});
    u.sub.set(b, Substitution{var(t), std::nullopt});
    u.canonicalize_substitutions({b});
    EXPECT_EQ(sub_text(u), "b=_: User;");

    // Bound through a chain: straight to the value with the chain's type.
    Nom p("p"), q("q");
    State v;
    v.sub.set(p, Substitution{var(q), std::nullopt});
    v.sub.set(q, Substitution{num(4), Sym("Integer")});
    v.canonicalize_substitutions({p});
    EXPECT_EQ(sub_text(v), "p=4: Integer;");
}

// A state whose substitutions another copy still shares comes out as it would alone, and the copy keeps
// its entries: a typed terminal handed to its representative, a variable pointed at that representative,
// and a chain that ends in a value.
TEST(QeCanonical, SharedSubstitutionsComeOutAsUnsharedOnes) {
    Nom a("a"), b("b"), t("t"), p("p"), q("q");
    State s;
    s.sub.set(b, Substitution{var(t), std::nullopt});
    s.sub.set(t, Substitution{std::nullopt, Sym("User")});
    s.sub.set(a, Substitution{var(t), std::nullopt});
    s.sub.set(p, Substitution{var(q), std::nullopt});
    s.sub.set(q, Substitution{num(4), Sym("Integer")});
    const std::string before = sub_text(s);
    const std::string canonical = "a=b;b=_: User;p=4: Integer;";

    State copy = s;
    s.canonicalize_substitutions({b, a, p});
    EXPECT_EQ(sub_text(s), canonical);
    EXPECT_EQ(sub_text(copy), before);
    // The copy now holds its entries alone.
    copy.canonicalize_substitutions({b, a, p});
    EXPECT_EQ(sub_text(copy), canonical);
}

// Lists of variables long enough to be looked up through sets rather than scanned: the variables of
// facts, then the extra ones, all joined in one chain that ends unbound, beside entries of variables the
// state does not hold.
TEST(QeCanonical, LongListsOfVariablesKeepTheirFirstMemberAndDropTheRest) {
    for (const std::size_t n : {3u, 17u, 40u}) {
        SCOPED_TRACE(n);
        std::vector<Nom> vars;
        for (std::size_t i = 0; i < n; ++i)
            vars.emplace_back(fmt::format("v{:02}", i));
        State s;
        // The chain runs from the last variable to the first, which every other one then points at.
        for (std::size_t i = n; i-- > 1;)
            s.sub.set(vars[i], Substitution{var(vars[i - 1]), std::nullopt});
        Nom stray("stray"), end("end");
        s.sub.set(stray, Substitution{num(1), std::nullopt});
        s.sub.set(vars[0], Substitution{var(end), std::nullopt});
        const std::size_t half = n / 2;
        fact(s, "f", std::vector<Nom>(vars.begin(), vars.begin() + static_cast<std::ptrdiff_t>(half)));
        s.canonicalize_substitutions(
            std::vector<Nom>(vars.begin() + static_cast<std::ptrdiff_t>(half), vars.end()));

        std::string expected;
        for (std::size_t i = 1; i < n; ++i)
            expected += vars[i].name() + "=" + vars[0].name() + ";";
        EXPECT_EQ(sub_text(s), expected);
        EXPECT_FALSE(s.sub.find(vars[0]));
    }
}

TEST(QeCanonical, ComparisonsAreRewrittenWithResolvedSides) {
    Nom x("x"), y("y");
    State s;
    s.sub.set(x, Substitution{num(5), std::nullopt});
    s.comparisons.push_back(Comparison{var(x), Op::GreaterThan, num(3)});
    s.comparisons.push_back(Comparison{var(y), Op::GreaterThan, num(3)});
    s.canonicalize_substitutions({x, y});
    EXPECT_EQ(s.comparisons[0], (Comparison{num(5), Op::GreaterThan, num(3)}));
    EXPECT_EQ(s.comparisons[1], (Comparison{var(y), Op::GreaterThan, num(3)}));
}

TEST(QeCanonical, NegatedSubqueriesUseTheirOwnVariables) {
    Nom v("v"), w("w"), o("o");
    State inner;
    inner.sub.set(v, Substitution{var(w), std::nullopt});
    inner.sub.set(o, Substitution{num(1), std::nullopt});
    State s;
    s.negated_subqueries.push_back(NegatedSubquery{{}, {v}, {inner}});
    s.canonicalize_substitutions({});
    EXPECT_EQ(sub_text(s.negated_subqueries[0].states[0]), "");
}

TEST(QeCanonical, CallsOrderByShapeThenByVariables) {
    Nom x("x"), y("y"), u("u");
    // Different predicates: name order; with no ties the negated subqueries are not visited.
    State inner;
    fact(inner, "z", {u});
    fact(inner, "a", {u});
    State s;
    fact(s, "q", {x});
    fact(s, "p", {x});
    s.negated_subqueries.push_back(NegatedSubquery{{}, {}, {inner}});
    canonicalize_calls(s, {});
    EXPECT_EQ(fact_texts(s), (Strings{"p(x)", "q(x)"}));
    EXPECT_EQ(fact_texts(s.negated_subqueries[0].states[0]), (Strings{"z(u)", "a(u)"}));

    // A tie on shape: the fact over the root variable comes first, and nested states are ordered too.
    State t;
    fact(t, "p", {y});
    fact(t, "p", {x});
    t.negated_subqueries.push_back(NegatedSubquery{{}, {}, {inner}});
    canonicalize_calls(t, {x});
    EXPECT_EQ(fact_texts(t), (Strings{"p(x)", "p(y)"}));
    EXPECT_EQ(fact_texts(t.negated_subqueries[0].states[0]), (Strings{"a(u)", "z(u)"}));
}

TEST(QeCanonical, CallsTiedOnNumbersOrderByValueThenPosition) {
    Nom a("a"), b("b"), c("c"), d("d");
    State s;
    s.sub.set(a, Substitution{str("zeta"), std::nullopt});
    s.sub.set(b, Substitution{str("alpha"), std::nullopt});
    fact(s, "p", {a});
    fact(s, "p", {b});
    canonicalize_calls(s, {});
    EXPECT_EQ(fact_texts(s), (Strings{"p(b)", "p(a)"}));

    // Fresh variables used nowhere else keep their order.
    State t;
    fact(t, "p", {d});
    fact(t, "p", {c});
    canonicalize_calls(t, {});
    EXPECT_EQ(fact_texts(t), (Strings{"p(d)", "p(c)"}));

    // Typed arguments sort after bound parameters and before untyped ones.
    Nom e("e"), f("f"), g("g");
    State k;
    k.sub.set(f, Substitution{std::nullopt, Sym("User")});
    k.sub.set(g, Substitution{Val::bind_param(Sym("User"), "u"), std::nullopt});
    fact(k, "p", {e});
    fact(k, "p", {f});
    fact(k, "p", {g});
    canonicalize_calls(k, {});
    EXPECT_EQ(fact_texts(k), (Strings{"p(g)", "p(f)", "p(e)"}));
}

TEST(QeCanonical, EquivalentStatesComeOutAlike) {
    // The same two facts produced in either order, over differently named fresh variables, print alike.
    Nom r("r");
    auto make = [&](bool swapped) {
        Nom m("m"), n("n");
        State s;
        if (swapped) {
            fact(s, "member", {n, r});
            fact(s, "member", {m, n});
        } else {
            fact(s, "member", {m, n});
            fact(s, "member", {n, r});
        }
        canonicalize_calls(s, {r});
        return fact_texts(s);
    };
    EXPECT_EQ(make(false), make(true));
}

TEST(QeCanonical, TautologicalForQuery) {
    Nom a("actor"), b("action"), c("resource");
    State s;
    fact(s, "has_permission", {a, b, c});
    EXPECT_TRUE(is_tautological_for_query(s, "allow", {a, b, c}));
    EXPECT_TRUE(is_tautological_for_query(s, "has_permission", {a, b, c}));
    EXPECT_FALSE(is_tautological_for_query(s, "other", {a, b, c}));
    EXPECT_FALSE(is_tautological_for_query(s, "allow", {a, b}));
    EXPECT_FALSE(is_tautological_for_query(s, "allow", {a, c, b}));

    State with_cmp = s;
    with_cmp.comparisons.push_back(Comparison{num(1), Op::LessThan, num(2)});
    EXPECT_FALSE(is_tautological_for_query(with_cmp, "allow", {a, b, c}));
    State two = s;
    fact(two, "has_permission", {a, b, c});
    EXPECT_FALSE(is_tautological_for_query(two, "allow", {a, b, c}));
}

TEST(QeCanonical, DischargeMatchingCalls) {
    Nom x("x"), y("y");
    State s;
    fact(s, "p", {x});
    fact(s, "q", {y});
    fact(s, "p", {y});

    EXPECT_TRUE(State::discharge_matching_calls(s, "r", {num(1)}).empty());
    EXPECT_TRUE(State::discharge_matching_calls(s, "p", {num(1), num(2)}).empty());

    // Two matching facts: {f1}, {f2}, {f1, f2}, each without the facts it satisfied.
    auto out = State::discharge_matching_calls(s, "p", {num(1)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(fact_texts(out[0]), (Strings{"q(y)", "p(y)"}));
    EXPECT_EQ(fact_texts(out[1]), (Strings{"p(x)", "q(y)"}));
    EXPECT_EQ(fact_texts(out[2]), (Strings{"q(y)"}));
    EXPECT_EQ(val::display(*stream::resolve_val(out[2].sub, y)->val()), "1");

    // An argument already bound to another value cannot be satisfied.
    State bound;
    bound.sub.set(x, Substitution{num(2), std::nullopt});
    fact(bound, "p", {x});
    EXPECT_TRUE(State::discharge_matching_calls(bound, "p", {num(1)}).empty());

    // Table calls match by their table name.
    rules::CacheKey key{"r", 1, {std::nullopt}, {std::nullopt}};
    State tc;
    tc.table_calls.push_back(TableCall{{}, std::nullopt, key, {x}});
    auto tout = State::discharge_matching_calls(tc, key.table_name(), {num(3)});
    ASSERT_EQ(tout.size(), 1u);
    EXPECT_TRUE(tout[0].table_calls.empty_list());
}

TEST(QeCanonical, TableCallsOrderByKeyThenByVariables) {
    Nom x("x"), y("y");
    const rules::CacheKey a{"a", 1, {std::nullopt}, {std::nullopt}};
    const rules::CacheKey b{"b", 0, {std::nullopt}, {std::nullopt}};
    auto args_of = [](const State& s) {
        Strings out;
        for (const auto& c : s.table_calls)
            out.push_back(c.key.name + "(" + c.args[0].name() + ")");
        return out;
    };
    State s;
    s.table_calls.push_back(TableCall{{}, std::nullopt, b, {x}});
    s.table_calls.push_back(TableCall{{}, std::nullopt, a, {y}});
    s.table_calls.push_back(TableCall{{}, std::nullopt, a, {x}});
    canonicalize_calls(s, {x});
    EXPECT_EQ(args_of(s), (Strings{"a(x)", "a(y)", "b(x)"}));
}
