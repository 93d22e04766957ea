// Reification of hand-built engine states and memo tables into plans.

#include <gtest/gtest.h>

#include "plans_log.hpp"
#include "plans_support.hpp"
#include "zarn_core/qe/reify.hpp"

namespace {

using namespace plans_test;
using zarn_core::ZarnError;
using zarn_core::qe::Comparison;
using zarn_core::qe::NegatedSubquery;
using zarn_core::qe::Nom;
using zarn_core::qe::PendingFact;
using zarn_core::qe::State;
using zarn_core::qe::Substitution;
using zarn_core::qe::Sym;
using zarn_core::qe::TableCall;
using zarn_core::qe::Val;
using zarn_core::qe::goal::Op;
using zarn_core::qe::query::QueryResult;
using zarn_core::qe::reify::reify_state;
using zarn_core::qe::reify::reify_tables;
using zarn_core::qe::reify::reify_tables_skipping_errors;
using zarn_core::qe::rules::CacheEntry;
using zarn_core::qe::rules::CacheKey;
using COp = zarn_core::bindings::ComparisonOperator;

// Position in the list matters: facts are numbered in the order they are added, so the first call
// on an outermost state makes f0.
void add_fact(State& s, const char* pred, std::vector<Nom> args) {
    s.facts.push_back(PendingFact{{}, std::nullopt, std::move(args), Sym(pred)});
}
// The entry is written without a type. A test that needs both a value and a type calls set_type
// afterwards.
void bind(State& s, const Nom& n, Val v) {
    s.sub.set(n, Substitution{std::move(v), std::nullopt});
}
// Changes the type within the variable's entry, so it serves for variables that have a value and
// for those that have none.
void set_type(State& s, const Nom& n, const char* type) {
    s.sub.entry(n).set_type(Sym(type));
}
void compare(State& s, Val l, Op op, Val r) {
    s.comparisons.push_back(Comparison{std::move(l), op, std::move(r)});
}
// vars names the variables the negation ranges over, whether or not the enclosing state binds
// them; states are the alternative answers of the negated part.
void negate(State& s, std::vector<Nom> vars, std::vector<State> states) {
    s.negated_subqueries.push_back(NegatedSubquery{{}, std::move(vars), std::move(states)});
}

// The result has two layers: an error when the state cannot be expressed as a plan, and an empty
// optional when it can never hold. Either one is recorded as a failure, and an empty plan is
// returned so that the calling test can go on without reading a missing value.
Bindings plan_of(const std::vector<Nom>& noms, State s) {
    auto r = reify_state(noms, std::move(s));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : Bindings{};
}

// Looks at the outer layer only, so a state that merely yields no plan also comes back as "<no
// error>".
std::string error_of(const std::vector<Nom>& noms, State s) {
    auto r = reify_state(noms, std::move(s));
    return r ? std::string("<no error>") : r.error().message();
}

TEST(Reify, StateWithoutFactsReportsItsVariables) {
    Nom x("x"), y("y"), z("z");
    State s;
    bind(s, x, Val::str("admin"));
    set_type(s, y, "User");
    // All three requested variables are reported: x by its value, y by its type alone, and z,
    // which has no entry in the substitutions, as an underscore.
    const Bindings p = plan_of({x, y, z}, s);
    EXPECT_EQ(display(p), "VARS\n"
                          "  x: \"admin\"\n"
                          "  y: User:_\n"
                          "  z: _\n");
    // With nothing asked of constants, the table holds one empty row. No rows at all would mean
    // that the plan cannot be satisfied.
    EXPECT_EQ(p.constants, ExtractedConstantsTable{ConstantsRow{}});
}

TEST(Reify, FactArgumentsJoinAndCarryValuesAndTypes) {
    Nom u("u"), r("r"), a("a"), b("b"), c("c");
    State s;
    add_fact(s, "has_role", {a, b, c});
    // c occurs in both facts. Its first place, f0.arg2, stands for it, and the later place gets
    // the equality f1.arg0 = f0.arg2, which is how a join is expressed.
    add_fact(s, "parent", {c, r});
    // a leads to u, so u is found at a's place, f0.arg0, and the type set on u ends up as a
    // constraint there.
    bind(s, a, Val::var(u));
    set_type(s, u, "User");
    bind(s, b, Val::str("owner"));
    const Bindings p = plan_of({u, r}, s);
    EXPECT_EQ(display(p), "VARS\n"
                          "  r: f1.arg1\n"
                          "  u: f0.arg0\n"
                          "FACTS\n"
                          "  f0: has_role/3\n"
                          "  f1: parent/2\n"
                          "FACT CONSTRAINTS\n"
                          "  f0.arg0 => User\n"
                          "  f0.arg1 = \"owner\"\n"
                          "  f1.arg0 = f0.arg2\n");
    // The VARS row of u shows its place and not its type, so the type is checked separately.
    EXPECT_EQ(p.var_types.at("u"), "User");
}

TEST(Reify, NumbersRunOverFactsThenTableCallsThenSubqueries) {
    Nom x("x"), y("y"), w("w");
    CacheKey key{"rule", 3, {std::nullopt}, {std::nullopt}};
    State inner;
    add_fact(inner, "blocked", {y});
    State s;
    // The table call is added before the facts but is still numbered after them: a and b take 0
    // and 1, the call takes 2, and the fact within the subquery takes 3.
    s.table_calls.push_back(TableCall{{}, zarn_core::bindings::FactSource::tabled(), key, {y}});
    add_fact(s, "a", {x});
    add_fact(s, "b", {x, y});
    negate(s, {y}, {inner});
    const Bindings p = plan_of({x}, s);
    std::vector<std::string> keys;
    for (const auto& [f, m] : p.facts) {
        keys.push_back(display(f) + " " + m.name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"f0 a", "f1 b", "t2 " + key.table_name()}));
    ASSERT_EQ(p.negated_subqueries.size(), 1u);
    ASSERT_EQ(p.negated_subqueries[0].size(), 1u);
    const Bindings& sub = p.negated_subqueries[0][0];
    // The count runs on into the subquery and does not restart, so a number means the same fact on
    // both levels and the subquery can name f1.arg1 of its parent without ambiguity.
    EXPECT_TRUE(sub.facts.contains(fact(3)));
    // The subquery's variable is the parent's f1.arg1 and its own f3.arg0.
    EXPECT_EQ(display(sub), "FACTS\n  f3: blocked/1\nFACT CONSTRAINTS\n  f3.arg0 = f1.arg1\n");
    // The table call's pattern gives its arguments' types.
    EXPECT_EQ(p.get_arg_type(arg(table(2), 0)), std::nullopt);
    EXPECT_EQ(p.facts.at(table(2)).origin->source, zarn_core::bindings::FactSource::tabled());
    (void)w;
}

TEST(Reify, NegatedSubqueryVariablesAndParentConstraints) {
    Nom x("x"), y("y"), inner_x("x");
    // Inside the subquery its variable is bound to a constant and typed.
    State inner;
    // y already has a place in the parent, f0.arg1, and the subquery has no fact of its own. What
    // it demands of y must therefore be stated about the parent's argument.
    bind(inner, y, Val::literal(Sym("Org"), "acme"));
    set_type(inner, y, "Org");
    State s;
    add_fact(s, "member", {x, y});
    negate(s, {y}, {inner});
    const Bindings p = plan_of({x}, s);
    ASSERT_EQ(p.negated_subqueries.size(), 1u);
    EXPECT_EQ(display(p.negated_subqueries[0][0]), "PARENT FACT CONSTRAINTS\n"
                                                   "  f0.arg1 => Org\n"
                                                   "  f0.arg1 = Org { acme }\n");

    // A subquery all of whose states are unsatisfiable leaves no entry.
    State never;
    // 1 > 2 is decided while the plan is built and is false, so this state yields no plan. With no
    // plan left in the subquery the whole entry goes, since negating something that cannot hold
    // demands nothing.
    compare(never, Val::num(1), Op::GreaterThan, Val::num(2));
    State t;
    add_fact(t, "member", {x, y});
    negate(t, {y}, {never});
    EXPECT_TRUE(plan_of({x}, t).negated_subqueries.empty());
    (void)inner_x;
}

TEST(Reify, LocalSubqueryVariables) {
    Nom x("x"), v("v");
    State inner;
    add_fact(inner, "banned", {v});
    // v is not bound by the enclosing state: local to the subquery, unbound afterwards.
    State s;
    add_fact(s, "a", {x});
    negate(s, {v}, {inner});
    const Bindings p = plan_of({x}, s);
    ASSERT_EQ(p.negated_subqueries.size(), 1u);
    // v occurs only once and joins with nothing, so f1.arg0 gets no constraint and the section is
    // left out.
    EXPECT_EQ(display(p.negated_subqueries[0][0]), "FACTS\n  f1: banned/1\n");

    // A second subquery over the same variable has nothing to bind it to.
    State twice = s;
    // A variable can be local to one subquery only. Two subqueries over v would have to agree on
    // its value, and the enclosing state has no place for it, so this is reported as an error.
    negate(twice, {v}, {inner});
    EXPECT_EQ(error_of({x}, twice),
              " Any variable that is used in a negated expression must also be used in a (not "
              "negated) fact, but `v` does not appear in any facts.");

    // Compared after the subquery, it is an unbound variable.
    State compared = s;
    // The comparison belongs to the enclosing state. The place v had inside the subquery is not
    // visible there.
    compare(compared, Val::var(v), Op::GreaterThan, Val::num(1));
    EXPECT_EQ(error_of({x}, compared), " Unbound variable: v");

    // A query variable that no fact binds may not be used in a subquery either.
    State q;
    // Unlike v above, x is an output of the query, so it cannot pass as local to the subquery.
    // Without a fact to bind it, the state is refused.
    negate(q, {x}, {inner});
    EXPECT_EQ(error_of({x}, q),
              " Any variable that is used in a negated expression must also be used in a (not "
              "negated) fact, but `x` does not appear in any facts.");
}

TEST(Reify, UnifiedOutputVariablesNameTheLaterFirst) {
    Nom a("a"), b("b");
    State s;
    // Neither variable has a value or a fact argument that a plan could name, so their equality
    // cannot be written down. The message follows the order of the requested variables, with the
    // later one on the left.
    bind(s, b, Val::var(a));
    EXPECT_EQ(error_of({a, b}, s),
              " Evaluating the query requires handling the constraint: b = a which is not possible");
}

TEST(Reify, Comparisons) {
    Nom x("x"), p("p");
    const Val bp = Val::bind_param(Sym("Integer"), "limit");
    struct Case {
        const char* name;
        Val left;
        Op op;
        Val right;
        std::string want; // plan text, "<none>" for no plan, or the error text
    };
    // Variables and parameters end up on the left, so 3 < x turns into f0.arg0 > 3. Comparisons
    // between known values are settled at once: a true one leaves no trace and a false one removes
    // the plan. Values of different kinds are unequal, not an error, but ordering strings is an
    // error. p occurs in no fact, so it is unbound on either side.
    const Case cases[] = {
        {"var > 3", Val::var(x), Op::GreaterThan, Val::num(3),
         "FACTS\n  f0: f/1\nFACT CONSTRAINTS\n  f0.arg0 > 3\n"},
        {"3 < var flips", Val::num(3), Op::LessThan, Val::var(x),
         "FACTS\n  f0: f/1\nFACT CONSTRAINTS\n  f0.arg0 > 3\n"},
        {"var = param", Val::var(x), Op::EqualTo, bp,
         "FACTS\n  f0: f/1\nFACT CONSTRAINTS\n  f0.arg0 = $$limit\n"},
        {"param >= 5", bp, Op::GreaterThanOrEqualTo, Val::num(5),
         "FACTS\n  f0: f/1\nPARAMETER CONSTRAINTS\n  $$limit >= 5\n"},
        {"5 > param flips", Val::num(5), Op::GreaterThan, bp,
         "FACTS\n  f0: f/1\nPARAMETER CONSTRAINTS\n  $$limit < 5\n"},
        {"false ordering", Val::num(2), Op::LessThan, Val::num(1), "<none>"},
        {"true ordering", Val::num(1), Op::LessThanOrEqualTo, Val::num(1), "FACTS\n  f0: f/1\n"},
        {"now > 0", Val::current_unix_time(), Op::GreaterThan, Val::num(0), "FACTS\n  f0: f/1\n"},
        {"now = now", Val::current_unix_time(), Op::EqualTo, Val::current_unix_time(), "FACTS\n  f0: f/1\n"},
        {"now = integer", Val::current_unix_time(), Op::EqualTo, Val::num(0), "<none>"},
        {"1 = \"1\"", Val::num(1), Op::EqualTo, Val::str("1"), "<none>"},
        {"1 != \"1\"", Val::num(1), Op::NotEqualTo, Val::str("1"), "FACTS\n  f0: f/1\n"},
        {"strings ordered", Val::str("a"), Op::LessThan, Val::str("b"), "Invalid comparison \"a\" < \"b\""},
        {"unbound var", Val::var(p), Op::GreaterThan, Val::num(1), " Unbound variable: p"},
        {"unbound right", Val::var(x), Op::GreaterThan, Val::var(p), " Unbound variable: p"},
    };
    for (const auto& c : cases) {
        State s;
        add_fact(s, "f", {x});
        compare(s, c.left, c.op, c.right);
        // No output variables are requested, which is why none of the expected plans has a VARS
        // section.
        auto r = reify_state({}, s);
        // Folds the three outcomes into one string. The error is tested first because the optional
        // may be read only when there is a value.
        std::string got = !r ? r.error().message() : *r ? display(**r) : "<none>";
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(Reify, ComparisonThroughInheritedVariableTargetsTheParent) {
    Nom x("x"), y("y");
    State inner;
    // The inner state neither binds y nor has a fact that contains it. The comparison therefore
    // lands on the place inherited from the parent, f0.arg1, and under the parent's constraints.
    compare(inner, Val::var(y), Op::GreaterThan, Val::num(10));
    State s;
    add_fact(s, "score", {x, y});
    negate(s, {y}, {inner});
    const Bindings p = plan_of({x}, s);
    ASSERT_EQ(p.negated_subqueries.size(), 1u);
    EXPECT_EQ(display(p.negated_subqueries[0][0]), "PARENT FACT CONSTRAINTS\n  f0.arg1 > 10\n");
}

// noms are the table's argument variables in argument order, and the result states are expressed
// over them.
CacheEntry entry_with(std::vector<Nom> noms, std::vector<State> results) {
    CacheEntry e;
    e.noms = std::move(noms);
    for (auto& s : results) {
        e.results.push_back(std::move(s));
    }
    e.in_progress = false;
    return e;
}

TEST(Reify, ResultsAndTables) {
    Nom x("x"), out0("out0"), out1("out1");
    CacheKey key{"ancestor", 1, {std::nullopt, std::string("User")}, {std::nullopt, std::string("User")}};
    CacheKey empty_key{"lonely", 2, {}, {}};

    State base;
    add_fact(base, "parent", {out0, out1});
    State rec;
    add_fact(rec, "parent", {out0, x});
    // This answer calls the very table it belongs to, which puts it among the recursive cases;
    // base rests on a fact alone.
    rec.table_calls.push_back(TableCall{{}, zarn_core::bindings::FactSource::tabled(), key, {x, out1}});

    QueryResult result;
    result.noms = {x};
    // The recursive answer first: the split keeps base cases apart whatever the answer order.
    result.table.append(key, entry_with({out0, out1}, {rec, base}));
    // A table without answers is still reported, with both lists of cases empty.
    result.table.append(empty_key, entry_with({}, {}));
    State s1;
    add_fact(s1, "f", {x});
    State s2 = s1; // reifies to the same plan
    State s3;
    bind(s3, x, Val::num(1));
    result.states = {s1, s2, s3};

    auto reified = reify_tables(result);
    ASSERT_TRUE(reified.has_value());
    // Three states give two plans: s1 and s2 reify to equal plans and are merged, and the order of
    // first appearance is kept.
    ASSERT_EQ(reified->plans.size(), 2u);
    EXPECT_EQ(display(reified->plans[0]), "VARS\n  x: f0.arg0\nFACTS\n  f0: f/1\n");
    EXPECT_EQ(display(reified->plans[1]), "VARS\n  x: 1\n");
    ASSERT_EQ(reified->tables.size(), 2u);
    const auto& t = reified->tables[0];
    EXPECT_EQ(display(t.metadata), key.table_name() + "(_, User:_) tabled");
    ASSERT_EQ(t.base_cases.size(), 1u);
    ASSERT_EQ(t.recursive_cases.size(), 1u);
    // Numbering starts afresh in each case: the parent fact is f0, so the call that follows it is
    // t1.
    EXPECT_TRUE(t.recursive_cases[0].facts.contains(table(1)));
    // The type comes from the second entry of the key's pattern; no type is set on out1 in the
    // state itself.
    EXPECT_EQ(t.recursive_cases[0].get_arg_type(arg(table(1), 1)), "User");
    EXPECT_EQ(display(reified->tables[1]), "Table: " + empty_key.table_name() +
                                               "() tabled\n  Base cases:\n    (no base cases [!?])\n"
                                               "  Recursive cases:\n    (no recursive cases)\n");
}

TEST(Reify, StrictAndLenientErrors) {
    Nom x("x"), y("y");
    State bad;
    add_fact(bad, "f", {x});
    compare(bad, Val::var(y), Op::GreaterThan, Val::num(1));
    State good;
    add_fact(good, "f", {x});

    QueryResult result;
    result.noms = {x};
    // The failing state comes first, so the lenient run has to carry on past an error to reach the
    // good one.
    result.states = {bad, good};
    // A single failing state makes the whole strict result an error, and the plan of the good
    // state is not returned.
    auto strict = reify_tables(result);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind(), "RuntimeError::ReificationError");
    EXPECT_EQ(strict.error().message(), " Unbound variable: y");
    // The text form is the bare message, leading space included, without the error kind.
    EXPECT_EQ(strict.error().to_string(), " Unbound variable: y");

    auto lenient = reify_tables_skipping_errors(result);
    ASSERT_EQ(lenient.plans.size(), 1u);

    // A memo table that cannot be reified: strict fails, lenient keeps the plans and drops the tables.
    CacheKey key{"t", 0, {std::nullopt}, {std::nullopt}};
    QueryResult with_table = result;
    // Only the good state is kept, so a failure below can come from nowhere but the memo table.
    with_table.states = {good};
    with_table.table.append(key, entry_with({x}, {bad}));
    EXPECT_FALSE(reify_tables(with_table).has_value());
    auto kept = reify_tables_skipping_errors(with_table);
    EXPECT_EQ(kept.plans.size(), 1u);
    EXPECT_TRUE(kept.tables.empty());
}

TEST(Reify, PolicyStringsCannotForgeLogLines) {
    Nom x("x");
    State s;
    // The value holds a line break followed by text shaped like a log entry. Written raw to a log,
    // it would look like two events.
    bind(s, x, Val::str("ok\n[error] forged line"));
    // Events are recorded only while the capture is alive, so it has to exist before the state is
    // reified.
    Capture capture(zarn_core::plans_log::kReifyTarget);
    const Bindings p = plan_of({x}, s);
    // The plan text keeps the string as it is; the log events stay on one line each.
    EXPECT_EQ(display(p), "VARS\n  x: \"ok\n[error] forged line\"\n");
    // Without at least one event the loop below would pass without checking anything.
    ASSERT_FALSE(capture.events().empty());
    for (const auto& e : capture.events()) {
        EXPECT_EQ(e.text.find('\n'), std::string::npos) << e.text;
    }
}

} // namespace
