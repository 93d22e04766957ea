// The query entry, query results, validation with the engine limits, inlining and signatures.

#include <gtest/gtest.h>

#include "qe_support.hpp"
#include "qe_tabling_support.hpp"
#include "zarn_core/cancel.hpp"
#include "zarn_core/qe/dependency_graph.hpp"
#include "zarn_core/qe/optimizations.hpp"

namespace {

using namespace qe_tabling;
using query::QueryResult;

// Runs the query under a results limit and gives the error text, or "" on success. Validation is
// not part of it, so only compile, cancellation and limit errors can show here.
std::string error_of(const KnowledgeBase& kb, std::string_view text, std::optional<std::size_t> limit) {
    auto r = query::run_query(term(text), kb, limit, std::nullopt);
    return r ? "" : r.error().to_string();
}

// Gives the message of a failed validation, or "" when the result passes. The result is taken by
// value and handed over to validate.
std::string validation_error(QueryResult r) {
    auto v = query::validate(std::move(r));
    return v ? "" : v.error().message();
}

// "f(x) and f(x) and ..." with `n` calls.
std::string calls(std::string_view call, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? " and " : "") + std::string(call);
    return out;
}

TEST(QueryEntry, DistinctStatesInFirstOrder) {
    auto kb = load("");
    auto r = run(*kb, "x = 2 or x = 1 or x = 2");
    ASSERT_EQ(r.states.size(), 2u);
    // values_of lists values in sorted order, so it cannot show which state came first. The next
    // check does: the first state must print like that of the plain query x = 2.
    EXPECT_EQ(values_of(r, "x"), "1 2");
    EXPECT_EQ(stream::display(r.states[0]), stream::display(run(*kb, "x = 2").states[0]));

    // Past a handful of kept answers repeats are found through buckets of hashes, which must hold the
    // answers kept before them too: a late repeat of an early answer is dropped like any other.
    auto many = run(*kb, "x = 1 or x = 2 or x = 1 or x = 3 or x = 4 or x = 5 or x = 6 or x = 7 or x = 8 or "
                         "x = 2 or x = 9 or x = 8 or x = 10 or x = 1 or x = 11 or x = 10");
    // The query has sixteen alternatives, five of them repeats, which leaves eleven. Each kept
    // state is compared with the state of a query for that one value, so both the order and the
    // content are checked.
    const std::vector<int> first_order{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_EQ(many.states.size(), first_order.size());
    for (std::size_t i = 0; i < first_order.size(); ++i)
        EXPECT_EQ(stream::display(many.states[i]),
                  stream::display(run(*kb, fmt::format("x = {}", first_order[i])).states[0]));
}

TEST(QueryEntry, ResultsLimitFailsOnceTwiceTheLimitIsHeld) {
    auto kb = load("");
    // The check is made when a further state arrives: with limit 1, two states may be held, and
    // the third finds 2 of them. The message gives the number held and the limit itself, not its
    // double.
    EXPECT_EQ(error_of(*kb, "x = 1 or x = 2", 1), "");
    EXPECT_EQ(error_of(*kb, "x = 1 or x = 2 or x = 3", 1), "Exceeded results limit: 2 >= 1");
    // A duplicate after the limit is reached fails as well.
    EXPECT_EQ(error_of(*kb, "x = 1 or x = 2 or x = 1", 1), "Exceeded results limit: 2 >= 1");
    // Twice zero is zero, so the very first state fails with none held. A query without states,
    // like the next one, passes even a limit of 0.
    EXPECT_EQ(error_of(*kb, "x = 1", 0), "Exceeded results limit: 0 >= 0");
    EXPECT_EQ(error_of(*kb, "false", 0), "");
    // States multiplied by inlining count too.
    auto two = load("two(x) if (x = 1 or x = 2) and x > 0;\n");
    // two(a) has two answers and already fails with limit 1, unlike the two plain alternatives
    // above. Limit 2 is enough for it.
    EXPECT_EQ(error_of(*two, "two(a)", 1), "Exceeded results limit: 2 >= 1");
    EXPECT_EQ(error_of(*two, "two(a)", 2), "");
}

TEST(QueryEntry, CompilerErrorsAndCancellation) {
    auto kb = load("");
    zarn_ast::Ast<zarn_ast::Expression> deep = term("x = 1");
    // 200 negations are beyond the compiler's depth of 128. run_query must turn that into an error
    // and not go on with the partly compiled goal.
    for (int i = 0; i < 200; ++i)
        deep = zarn_ast::into_ast(zarn_ast::Expression::not_(deep));
    auto r = query::run_query(deep, *kb, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "ValidationError::ExpressionLimit");

    // The flag stays set for any later query until it is reset, so the reset must remain the last
    // step.
    cancel::CANCEL = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(error_of(*kb, "x = 1", std::nullopt), "Query was cancelled");
    cancel::CANCEL.reset();
}

TEST(QueryResults, EmptyResult) {
    auto kb = load("");
    auto r = run(*kb, "x = 1 and false");
    EXPECT_TRUE(r.states.empty());
    // The query's variables are listed even when no state is left.
    EXPECT_EQ(query::display(r), "Noms:x, \nStates:\n\nTable: \n");
    EXPECT_EQ(r.holds(), false);
    EXPECT_EQ(values_of(r, "x"), "");
}

// Integers are listed before strings and repeats once. "any" means that the query holds while the
// variable has no value, as for y in y = z; an empty text goes with a query that does not hold.
TEST(QueryResults, ValuesAndHolds) {
    auto kb = load("");
    struct Case {
        std::string_view query;
        std::string_view values;
        bool holds;
    } cases[] = {
        {"x = 1 or x = 1", "1", true},
        {"x = \"s\" or x = 3 or x = 1", "1 3 \"s\"", true},
        {"y = z", "any", true},
        {"x = 1 and x > 2", "", false},
        {"x = 3 and x > 2", "3", true},
        {"x = 1 and not x = 1", "", false},
        {"x = 1 and not x = 2", "1", true},
    };
    for (const auto& c : cases) {
        auto r = run(*kb, c.query);
        std::string_view var = c.query.starts_with("y") ? "y" : "x";
        EXPECT_EQ(values_of(r, var), c.values) << c.query;
        auto v = query::validate(r);
        ASSERT_TRUE(v) << c.query;
        EXPECT_EQ(v->holds(), c.holds) << c.query;
    }
}

TEST(QueryResults, ComparisonAfterTableExpansion) {
    auto kb = load("@noinline num(x) if (x = 1 or x = 5) and x > 0;\n");
    auto r = run(*kb, "num(x) and x > 3");
    // @noinline keeps the answers 1 and 5 in a table, so x has no value yet when x > 3 is met. The
    // comparison has to wait in the state and is decided once the answers are read: 5 stays and 1
    // goes.
    EXPECT_EQ(values_of(r, "x"), "5");
    auto none = run(*kb, "num(x) and x > 7");
    auto v = query::validate(none);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->holds(), false);
}

TEST(QueryEntry, UnreachedTablesArePruned) {
    // `one` has a single answer, merged into the caller at once: its entry is reached by no state.
    auto kb = load("one(x) if x = 1 and x > 0;\n@noinline two(x) if (x = 1 or x = 2) and x > 0;\n");
    EXPECT_TRUE(run(*kb, "one(a)").table.empty());
    auto r = run(*kb, "one(a) and two(b)");
    // two is marked @noinline, so the final state still calls it and its entry stays reachable.
    // The entry of one has no caller left and is gone.
    ASSERT_EQ(r.table.size(), 1u);
    EXPECT_EQ(r.table.begin()->first.name, "two");
}

// ---- Limits ------------------------------------------------------------------------------------------

TEST(ResultValidation, FactsPerStateLimit) {
    auto kb = load("", Facts::All);
    // Sixty-four is still allowed. Each written call counts, even though all of them ask for the
    // same f(x).
    EXPECT_EQ(validation_error(run(*kb, calls("f(x)", 64))), "");
    // The capture starts after the passing run and has to be alive during the failing one; exactly
    // one warning is expected from it.
    base::log::Capture capture(base::log::Level::Warn, std::string(zarn_core::qe::kQueryTarget));
    EXPECT_EQ(
        validation_error(run(*kb, calls("f(x)", 65))),
        "Query exceeded the maximum number of facts that can be fetched in a single query. Queries can only "
        "include 64 facts.");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "query exceeded the maximum number of facts");

    // Table calls count with pending facts.
    auto mixed = load("@noinline two(x) if (x = 1 or x = 2) and x > 0;\n", Facts::All);
    // 62 facts and 2 table calls make 64 and pass; with 63 facts the sum is 65.
    EXPECT_EQ(validation_error(run(*mixed, calls("f(x)", 62) + " and two(a) and two(b)")), "");
    EXPECT_NE(validation_error(run(*mixed, calls("f(x)", 63) + " and two(a) and two(b)")), "");
}

// Builds a base rule and a rule that recurses with its first argument replaced by z. For arity 2
// that is "r(p0, p1) if g(p0, p1);" and "r(p0, p1) if g(z, p1) and r(z, p1);".
std::string recursive_rule(std::size_t arity) {
    std::string params, shifted;
    for (std::size_t i = 0; i < arity; ++i) {
        params += fmt::format("{}p{}", i ? ", " : "", i);
        shifted += fmt::format("{}{}", i ? ", " : "", i ? fmt::format("p{}", i) : "z");
    }
    return fmt::format("r({0}) if g({0});\nr({0}) if g({1}) and r({1});\n", params, shifted);
}

TEST(ResultValidation, RecursiveTablesHaveAtMostFiveArguments) {
    auto five = load(recursive_rule(5), Facts::All);
    EXPECT_EQ(validation_error(run(*five, "r(a, b, c, d, e)")), "");
    auto six = load(recursive_rule(6), Facts::All);
    EXPECT_EQ(validation_error(run(*six, "r(a, b, c, d, e, f)")),
              "Policy contains a recursive rule (r) with over five arguments. This is not supported.");
}

// One recursive call per answer is accepted. Refused are two calls of the table in one answer, two
// tables that each recurse and also call each other, and a table that calls itself under a
// negation.
TEST(ResultValidation, RecursionShapes) {
    struct Case {
        // `{}` takes extra base answers.
        std::string_view policy;
        std::string_view query;
        std::string_view message_start;
    } cases[] = {
        {"path(x, y) if {}edge(x, y);\npath(x, y) if edge(x, z) and path(z, y);\n", "path(a, b)", ""},
        {"path(x, y) if {}edge(x, y) or (path(x, z) and path(z, y));\n", "path(a, b)",
         "The computed query for path would need to perform a recursive search through two fact sets "
         "simultaneously. This is not currently supported.\n\nTo resolve this issue, try rewriting your "
         "rules so "
         "that they can only recurse on one rule at a time.\n\n"},
        {"a(x) if {}f(x) or a(x) or b(x);\nb(x) if g(x) or b(x) or a(x);\n", "a(v)",
         "Two recursive queries reference each other. This is not currently supported.\n\nTo resolve this "
         "issue, "
         "try rewriting your rules so that they can only recurse on one rule at a time.\n\n"},
        {"r(x) if {}(f(x) and not r(x));\n", "r(v)",
         "The rule r at line 1, column 1 negates a recursive call to itself."},
    };
    // The shapes are found alike in short tables and in tables long enough for what validation reads of
    // them to be kept, and again when a test run's later query meets the same tables.
    for (std::size_t extra : {0, 80}) {
        // Every alternative ends in "or ", so the text can be put directly in front of a rule
        // body; with extra = 0 it is empty and the body stands alone.
        std::string alternatives;
        for (std::size_t i = 0; i < extra; ++i)
            alternatives += fmt::format("x = {} or ", i);
        for (const auto& c : cases) {
            // The policy comes from the table of cases, so it is no compile-time format string and
            // needs fmt::runtime.
            auto kb = load(fmt::format(fmt::runtime(c.policy), alternatives), Facts::All);
            // Declared outside the rounds so that it lives through both; inside the loop, the
            // second query would start afresh.
            rules::EvaluationReuse reuse;
            for (int round = 0; round < 2; ++round) {
                std::string msg = validation_error(run(*kb, c.query));
                if (c.message_start.empty())
                    EXPECT_EQ(msg, "") << c.policy << " extra " << extra;
                else
                    EXPECT_TRUE(msg.starts_with(c.message_start)) << c.policy << " extra " << extra << "\n"
                                                                  << msg;
            }
        }
    }
}

TEST(ResultValidation, OrderingKeepsEachTableOnceAfterItsCallees) {
    auto kb = load("@noinline leaf(x) if (x = 1 or x = 2) and x > 0;\n"
                   "@noinline mid(x) if leaf(x) or (f(x) and leaf(x));\n"
                   "@noinline top(x) if mid(x) or (g(x) and leaf(x));\n",
                   Facts::All);
    auto v = query::validate(run(*kb, "top(a)"));
    ASSERT_TRUE(v);
    std::vector<std::string> order;
    for (const auto& [k, e] : v->table)
        order.push_back(k.name);
    // leaf is called by both mid and top but appears once, before either of them. The order is
    // that of the validated table itself, so code that walks it meets a table only after the ones
    // it calls.
    EXPECT_EQ(order, (std::vector<std::string>{"leaf", "mid", "top"}));
}

// ---- Inlining ----------------------------------------------------------------------------------------

TEST(Inlining, EveryCallOfAnEntryIsInlined) {
    auto kb = load("two(x) if (x = 1 or x = 2) and x > 0;\n");
    auto r = run(*kb, "two(a) and two(b)");
    // Two answers for a times two for b give four states. With the calls replaced by their answers
    // nothing refers to the entry, so the table is empty.
    EXPECT_EQ(r.states.size(), 4u);
    EXPECT_TRUE(r.table.empty());
    // A contradicting answer is dropped alone.
    EXPECT_EQ(run(*kb, "two(a) and a = 2").states.size(), 1u);
    EXPECT_EQ(run(*kb, "two(a) and a = 3").states.size(), 0u);
}

TEST(Inlining, AnnotationsSteerInlining) {
    auto noinline = load("@noinline two(x) if (x = 1 or x = 2) and x > 0;\n");
    auto r = run(*noinline, "two(a)");
    // The annotation leaves one state that calls the table, in place of one state for each answer.
    EXPECT_EQ(r.table.size(), 1u);
    EXPECT_EQ(r.states[0].table_calls.size(), 1u);

    // The three alternatives are a fact, a direct call of the rule itself, and a negation that
    // contains such a call. @nonrec removes only the second, which leaves two answers.
    auto nonrec =
        load("@nonrec r(x) if f(x) or r(x) or not (g(x) and r(x));\n", Facts::None, false, {"f", "g"});
    auto n = run(*nonrec, "r(v)");
    ASSERT_EQ(n.table.size(), 1u);
    const auto& results = n.table.begin()->second.results;
    ASSERT_EQ(results.size(), 2u);
    // The answer calling its own table directly is gone; the one calling it under `not` stays.
    for (const auto& s : results)
        EXPECT_TRUE(s.table_calls.empty_list());
    EXPECT_EQ(results[1].negated_subqueries.size(), 1u);
}

TEST(Inlining, CallsInsideNegatedSubqueriesAreInlinedThere) {
    auto kb = load("two(x) if (x = 1 or x = 2) and x > 0;\n");
    auto r = run(*kb, "a = 1 and not two(a)");
    EXPECT_TRUE(r.table.empty());
    ASSERT_EQ(r.states.size(), 1u);
    ASSERT_EQ(r.states[0].negated_subqueries.size(), 1u);
    // The subquery receives both answers, x = 1 and x = 2, while the outer state is not
    // multiplied. As a = 1 agrees with the first, the negation fails and a has no values.
    EXPECT_EQ(r.states[0].negated_subqueries[0].states.size(), 2u);
    EXPECT_EQ(values_of(r, "a"), "");
}

// A state is unsupported when a parameter has neither a value nor a reader, or when it calls a
// table from the given set of keys. The five states below differ in just these points.
TEST(Inlining, UnsupportedAnswers) {
    Nom p("out0"), v("v"), w("w");
    rules::CacheKey other{"o", 1, {std::nullopt}, {std::nullopt}};
    std::set<rules::CacheKey> keys{other};
    auto state = [&](auto&& build) {
        State s;
        build(s);
        return s;
    };
    auto bound = state([&](State& s) { (void)s.unify_in_place(Val::var(p), Val::num(1)); });
    auto free_var = state([&](State& s) { (void)s.unify_in_place(Val::var(p), Val::var(v)); });
    auto read_var = state([&](State& s) {
        (void)s.unify_in_place(Val::var(p), Val::var(v));
        // The pending fact reads v, so the parameter will get its value from the fact. This is the
        // only difference from free_var, and it turns the answer around.
        s.facts.push_back(stream::PendingFact{{}, std::nullopt, {v}, Sym("f")});
    });
    // The fact here reads w, which has no link to the parameter, so out0 stays open.
    auto unbound = state([&](State& s) {
        s.facts.push_back(stream::PendingFact{{}, std::nullopt, {w}, Sym("f")});
    });
    auto calls_other = state([&](State& s) {
        (void)s.unify_in_place(Val::var(p), Val::num(1));
        s.table_calls.push_back(TableCall{{}, stream::FactSource::tabled(), other, {w}});
    });
    EXPECT_FALSE(optimizations::is_unsupported_state(bound, keys, {p}));
    EXPECT_TRUE(optimizations::is_unsupported_state(free_var, keys, {p}));
    EXPECT_FALSE(optimizations::is_unsupported_state(read_var, keys, {p}));
    EXPECT_TRUE(optimizations::is_unsupported_state(unbound, keys, {p}));
    // out0 has a value here, so the call of a listed table alone makes the state unsupported.
    EXPECT_TRUE(optimizations::is_unsupported_state(calls_other, keys, {p}));
}

TEST(Inlining, NonRecursiveEntriesMarkedRecursiveAreInlinedAtValidation) {
    // b is reached from a while a is evaluated: a is marked recursive, but only b calls a.
    auto kb = load("@noinline a(x) if f(x) or b(x);\n@noinline b(x) if g(x) or a(x);\n", Facts::All);
    auto r = run(*kb, "a(v)");
    // The entry is picked by what its answers call, not by its recursive mark: a calls b but not
    // itself.
    auto next = optimizations::next_non_recursive_entry(r.table);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first.name, "a");
    auto v = query::validate(std::move(r));
    ASSERT_TRUE(v);
    // Validation merges the answers of a into b, whose alternatives are then g, f and b itself.
    // That entry is truly recursive and stays.
    ASSERT_EQ(v->table.size(), 1u);
    EXPECT_EQ(v->table.begin()->first.name, "b");
}

// ---- Facts and signatures ----------------------------------------------------------------------------

TEST(QueryResults, ApplyFactSatisfiesPendingFacts) {
    auto kb = load("", Facts::All);
    auto r = run(*kb, "f(x) and g(x)");
    // f(7) satisfies the pending f(x), which is removed from the state, and g is still waiting.
    r.apply_fact(zarn_ast::Fact{zarn_ast::Symbol("f"), {zarn_ast::ConcreteValue::number(7)}});
    ASSERT_EQ(r.states.size(), 1u);
    EXPECT_EQ(r.states[0].facts.size(), 1u);
    EXPECT_EQ(r.states[0].facts[0].predicate.view(), "g");
    // No pending fact is an h, so the state cannot use this fact and is dropped. Applying a fact
    // thus keeps only the states that it satisfies.
    r.apply_fact(zarn_ast::Fact{zarn_ast::Symbol("h"), {zarn_ast::ConcreteValue::number(7)}});
    EXPECT_TRUE(r.states.empty());
}

// Builds a call with distinct variables arg0, arg1 and so on, the form from which the signatures
// are read.
zarn_ast::Ast<zarn_ast::Call> call_term(std::string_view name, std::size_t arity) {
    zarn_ast::Call c{zarn_ast::Symbol(name), {}};
    for (std::size_t i = 0; i < arity; ++i)
        c.args.push_back(zarn_ast::into_ast(zarn_ast::Value::variable(fmt::format("arg{}", i))));
    return zarn_ast::into_ast(std::move(c));
}

// Gives one line for each signature, the fact ones before the query ones. Failures come back as
// text starting with "error: ", so they cannot pass for an empty list.
std::string signatures(const KnowledgeBase& kb, std::string_view name, std::size_t arity) {
    auto r = query::query(call_term(name, arity), kb, std::nullopt, std::nullopt);
    if (!r)
        return "error: " + r.error().to_string();
    // The signatures are extracted from a copy of the query result.
    auto sigs = query::QueryResult(**r).extract_signatures(name);
    if (!sigs)
        return "error: " + sigs.error().to_string();
    std::string out;
    for (const auto& s : sigs->first)
        out += "fact " + display(s) + "\n";
    for (const auto& s : sigs->second)
        out += "query " + display(s) + "\n";
    return out;
}

TEST(Signatures, ParametersFollowArgumentPositions) {
    std::string params, body;
    // Eleven parameters are needed: sorted as text, arg10 would come between arg1 and arg2 and the
    // result would read wide(0, 1, 10, 2, ...).
    for (int i = 0; i <= 10; ++i) {
        params += fmt::format("{}a{}", i ? ", " : "", i);
        body += fmt::format("{}a{} = {}", i ? " and " : "", i, i);
    }
    auto kb = load(fmt::format("wide({}) if {};\n", params, body));
    EXPECT_EQ(signatures(*kb, "wide", 11), "query wide(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)\n");
}

TEST(Signatures, FactsAndTypesOfRules) {
    auto kb = load("has(u: User, r) if owner(u, r) and r = Repo{\"x\"};\n", Facts::All);
    // u has no value, so its declared type stands in for it, while r is fixed to Repo{"x"}. Both
    // reach the owner fact as well as the query itself.
    EXPECT_EQ(signatures(*kb, "has", 2), "fact owner(User, Repo{\"x\"})\nquery has(User, Repo{\"x\"})\n");
}

TEST(Signatures, TautologicalAllowIsDropped) {
    auto kb = load("", Facts::AllButAllow, true);
    // The empty text means that neither a fact nor a query signature is left, and also that no
    // error occurred.
    EXPECT_EQ(signatures(*kb, "allow", 2), "");
}

} // namespace

namespace {

TEST(Inlining, PartialInliningOfUnsupportedAnswers) {
    // With at most one answer inlined whole, an entry of three answers stays; its answer that leaves the
    // parameter open is merged into the caller, which keeps its table call for the two others.
    auto kb = load("three(x) if (x = 1 or x = 2 or x = z) and x != 5;\n"
                   "mostly_open(x) if (x = 1 or x = z or x = y) and x != 5;\n");
    // The last argument is the largest number of answers an entry may have and still be inlined
    // whole; nullopt sets no such limit.
    auto r = query::run_query(term("three(a)"), *kb, std::nullopt, 1);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->table.size(), 1u);
    // x = 1 and x = 2 remain in the entry. The first state is the merged open answer x = z and
    // needs no table call; the second still calls the table for the other two.
    EXPECT_EQ(r->table.begin()->second.results.size(), 2u);
    ASSERT_EQ(r->states.size(), 2u);
    EXPECT_TRUE(r->states[0].table_calls.empty_list());
    EXPECT_EQ(r->states[1].table_calls.size(), 1u);

    // Two open answers: the one supported answer left is small enough to go as well, and so does the entry.
    auto open = query::run_query(term("mostly_open(a)"), *kb, std::nullopt, 1);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->table.empty());
    // The two open answers and x = 1 each become a state of their own, so all three are there
    // without a table.
    EXPECT_EQ(open->states.size(), 3u);
    for (const auto& s : open->states)
        EXPECT_TRUE(s.table_calls.empty_list());

    // Without the limit every memoised entry is inlined in the first phase.
    auto all = query::run_query(term("three(a)"), *kb, std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->table.empty());
    EXPECT_EQ(all->states.size(), 3u);
}

} // namespace

namespace {

// A result whose query state calls one recursive table of `arity` parameters whose one answer holds
// `facts` pending facts and a call of the table itself.
QueryResult one_recursive_table(std::size_t arity, std::size_t facts) {
    // Both lists of the key get one empty slot for each parameter. The key is reused by the two
    // calls and the table entry, which have to agree on it.
    std::vector<std::optional<std::string>> types(arity);
    rules::CacheKey key{"r", 0, types, types};
    rules::CacheEntry entry;
    entry.recursive = true;
    entry.in_progress = false;
    for (std::size_t i = 0; i < arity; ++i)
        entry.noms.emplace_back(fmt::format("out{}", i));
    auto call = [&](std::vector<Nom> args) {
        return TableCall{zarn_ast::SourceInfo::ffi(), stream::FactSource::tabled(), key, std::move(args)};
    };
    State answer;
    for (std::size_t i = 0; i < facts; ++i)
        answer.facts.push_back(stream::PendingFact{{}, std::nullopt, {entry.noms[0]}, Sym("f")});
    // The answer must really call its own table. The recursive mark alone would not do, as
    // validation inlines marked entries that do not call themselves, and the limits for recursive
    // tables would then not apply.
    answer.table_calls.push_back(call(entry.noms));
    entry.results.assign({answer});
    QueryResult r;
    State top;
    std::vector<Nom> args;
    for (std::size_t i = 0; i < arity; ++i)
        args.emplace_back(fmt::format("a{}", i));
    top.table_calls.push_back(call(args));
    r.states.push_back(top);
    // The entry is moved into the table last, because its variables are still read while the
    // answer is built.
    r.table.append(key, std::move(entry));
    return r;
}

TEST(ResultValidation, TableLimitsAreCheckedPerAnswerAndInOrder) {
    const std::string too_many =
        "Query exceeded the maximum number of facts that can be fetched in a single query. Queries can only "
        "include 64 facts.";
    const std::string too_wide =
        "Policy contains a recursive rule (r) with over five arguments. This is not supported.";
    // 63 facts and the answer's call of its own table make 64, the most allowed; one more fact
    // makes 65. The limit thus applies inside a table too, as the query state itself holds just
    // one call.
    EXPECT_EQ(validation_error(one_recursive_table(5, 63)), "");
    EXPECT_EQ(validation_error(one_recursive_table(5, 64)), too_many);
    EXPECT_EQ(validation_error(one_recursive_table(6, 63)), too_wide);
    // The fact limit is checked before the argument limit.
    EXPECT_EQ(validation_error(one_recursive_table(6, 64)), too_many);
    // The ignoring form hands the result back with the message.
    auto outcome = query::validate_but_allow_errors_to_be_ignored(one_recursive_table(6, 1));
    ASSERT_TRUE(std::holds_alternative<query::Ignorable>(outcome));
    EXPECT_EQ(std::get<query::Ignorable>(outcome).message, too_wide);
    // The result comes back with its table, so a caller that chooses to ignore the message can go
    // on with it.
    EXPECT_EQ(std::get<query::Ignorable>(outcome).result.table.size(), 1u);
}

} // namespace
