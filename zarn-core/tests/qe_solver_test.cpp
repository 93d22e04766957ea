// The solver step: answers and their order for each goal kind, laziness, and the recursion limits.

#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

#include "qe_support.hpp"
#include "zarn_core/qe/rules.hpp"
#include "zarn_core/qe/static_facts.hpp"

using namespace qe_test;

namespace {

// Runs small goal trees through the solver and checks which answers come out, in what order, and
// how deep the run went. The helpers build goals directly, `solve` drains the answer stream from
// an empty state, and `values_of` turns the answers into text that can be compared in order. Calls
// and negations go to a recording table and static facts to a small store, both handed over in the
// `QueryState`. Depth tests wrap a goal with `nested` so that it starts at an exact depth. Those
// that read the deepest depth must set that counter to zero before each run.
GoalPtr unify(Val l, Val r) {
    return Goal::make(goals::Unify{std::move(l), std::move(r)});
}
GoalPtr in(Val v, Vals vs) {
    return Goal::make(goals::In{std::move(v), std::move(vs)});
}
GoalPtr and_raw(GoalPtr l, GoalPtr r) {
    return Goal::make(goals::And{std::move(l), std::move(r)});
}
GoalPtr or_raw(std::vector<GoalPtr> alts) {
    return Goal::make(goals::Or{std::move(alts)});
}

// A chain of one-alternative disjunctions `levels` deep around `inner`: `inner` starts at depth `levels`.
GoalPtr nested(std::size_t levels, GoalPtr inner) {
    GoalPtr g = std::move(inner);
    // Each wrap adds one level and no further alternative, so the answers stay those of `inner`
    // until a limit is met. Zero levels return `inner` itself.
    for (std::size_t i = 0; i < levels; ++i)
        g = or_raw({g});
    return g;
}

// Pulls the stream to its end, so a test of laziness has to use `stream::run` directly. The
// default `QueryState` is enough for goals that need no rules, tables or stored facts.
std::vector<Answer> solve(const GoalPtr& g, QueryState qs = {}) {
    return stream::collect(stream::run(State{}, g, qs));
}

// The value each answer gives `n`, in display form; "<error>" for an error answer.
std::vector<std::string> values_of(const std::vector<Answer>& answers, const Nom& n) {
    // Each answer gives exactly one entry, errors and unbound variables included, so positions in
    // the list match positions in the stream.
    std::vector<std::string> out;
    for (const auto& a : answers) {
        if (!a) {
            out.push_back("<error>");
            continue;
        }
        auto r = stream::resolve_val(a->sub, n);
        out.push_back(r ? val::display(*r->val()) : "<unbound>");
    }
    return out;
}

using Strings = std::vector<std::string>;

// Rule tables that record the calls they receive.
class RecordingTable final : public rules::MemoTable {
public:
    // Rule id and displayed arguments of each call, in the order received. A call is recorded as
    // soon as `apply_rule` is entered, which lets a test see when the solver reached it.
    std::vector<std::pair<RuleId, std::string>> calls;
    // Unset, the negation succeeds with the state it was given. Set to an empty state, it fails
    // and gives no answer; set to an error, it gives one error answer.
    std::optional<std::expected<std::optional<State>, RecursionLimitExceeded>> negation_result;
    std::size_t negations = 0;

    // The rule's body is not run, so an answer that binds the argument to 7 can only have come
    // through this table. A call needs at least one argument, since `at(0)` throws on an empty
    // list.
    Answers apply_rule(State state, Vals args, std::shared_ptr<const CompiledRule> rule, QueryState qs,
                       const zarn_ast::SourceInfo&) override {
        calls.emplace_back(rule->id, val::display(args));
        // Answer by unifying the first argument with 7 at the depth the caller reached.
        return stream::run(std::move(state), unify(args.at(0), num(7)), std::move(qs));
    }
    // Counts the negation without running the negated goal, so the outcome depends on
    // `negation_result` alone.
    std::expected<std::optional<State>, RecursionLimitExceeded>
    step_table_call(State state, const std::vector<Nom>&, const GoalPtr&, QueryState,
                    const zarn_ast::SourceInfo&) override {
        ++negations;
        if (negation_result)
            return *negation_result;
        return std::optional<State>(std::move(state));
    }
};

// A store whose table 0 holds has_role(User, String) for bob (admin), alice (member) and carol (admin).
std::shared_ptr<StaticFacts> three_roles() {
    using zarn_ast::terms::ConcreteValue;
    // The first predicate inserted gets table id 0, which the goals below name directly. The names
    // are not in alphabetical order, so a store that sorted its rows would be noticed.
    auto sf = std::make_shared<StaticFacts>();
    for (auto [u, r] : {std::pair{"bob", "admin"}, {"alice", "member"}, {"carol", "admin"}})
        sf->insert("has_role", {ConcreteValue::literal("User", u), ConcreteValue::string(r)});
    return sf;
}

} // namespace

TEST(QeSolver, SimpleGoals) {
    Nom x("x");
    EXPECT_EQ(solve(Goal::pass()).size(), 1u);
    EXPECT_TRUE(solve(Goal::fail()).empty());
    EXPECT_EQ(values_of(solve(unify(var(x), num(1))), x), Strings{"1"});
    // The first goal binds x to 1, and the second cannot unify 1 with 2.
    EXPECT_TRUE(solve(and_raw(unify(var(x), num(1)), unify(var(x), num(2)))).empty());
    // An unbound variable cannot be compared yet, so the goal still answers once. A string against
    // a number can never hold and gives nothing.
    EXPECT_EQ(solve(Goal::make(goals::Compare{var(x), Op::LessThan, num(3)})).size(), 1u);
    EXPECT_TRUE(solve(Goal::make(goals::Compare{str("a"), Op::LessThan, num(3)})).empty());
    EXPECT_EQ(solve(Goal::make(goals::Matches{var(x), Sym("User")})).size(), 1u);
    EXPECT_TRUE(solve(Goal::make(goals::Matches{num(1), Sym("User")})).empty());
}

TEST(QeSolver, MembershipYieldsOneAnswerPerFittingCandidateInOrder) {
    Nom x("x");
    EXPECT_TRUE(solve(in(var(x), {})).empty());
    // Candidate 2 appears twice and answers twice: membership does not remove duplicates.
    EXPECT_EQ(values_of(solve(in(var(x), {num(2), num(1), num(2)})), x), (Strings{"2", "1", "2"}));
    // Candidates that do not unify are skipped.
    auto g =
        and_raw(Goal::make(goals::Matches{var(x), Sym("Integer")}), in(var(x), {str("a"), num(1), str("b")}));
    EXPECT_EQ(values_of(solve(g), x), Strings{"1"});
}

TEST(QeSolver, ConjunctionIsDepthFirstAndDisjunctionKeepsOrder) {
    Nom x("x"), y("y");
    auto both = and_raw(in(var(x), {num(1), num(2)}), in(var(y), {str("a"), str("b")}));
    auto answers = solve(both);
    // The first left answer, x = 1, is paired with both values of y before the left side is asked
    // for x = 2.
    EXPECT_EQ(values_of(answers, x), (Strings{"1", "1", "2", "2"}));
    EXPECT_EQ(values_of(answers, y), (Strings{"\"a\"", "\"b\"", "\"a\"", "\"b\""}));

    auto either =
        or_raw({in(var(x), {num(3), num(4)}), unify(var(x), num(1)), Goal::fail(), unify(var(x), num(2))});
    // The first alternative gives both its answers before the second starts, and the failing one
    // leaves no gap.
    EXPECT_EQ(values_of(solve(either), x), (Strings{"3", "4", "1", "2"}));
    EXPECT_TRUE(solve(or_raw({})).empty());
}

TEST(QeSolver, AnswersAreComputedOnlyWhenPulled) {
    Nom x("x");
    auto table = std::make_shared<RecordingTable>();
    auto rules = std::make_shared<CompiledRules>();
    (*rules)[4] = std::make_shared<const CompiledRule>(CompiledRule{4, "r", {}, {}, Goal::pass(), {}});
    QueryState qs{rules, nullptr, table, 0};
    // The goal names its rule only by id 4, so the solver must find it in `rules` before the table
    // can receive it.
    auto call = Goal::make(goals::Call{{}, {var(x)}, 4});

    // `solve` would pull everything at once, so this test takes the answers one by one.
    auto answers = stream::run(State{}, or_raw({unify(var(x), num(1)), call}), qs);
    ASSERT_TRUE(answers->next());
    EXPECT_TRUE(table->calls.empty()) << "the second alternative must not run before it is asked for";
    auto second = answers->next();
    ASSERT_TRUE(second && *second);
    ASSERT_EQ(table->calls.size(), 1u);
    EXPECT_EQ(table->calls[0], (std::pair<RuleId, std::string>{4, "[x]"}));
    // Had the first alternative's x = 1 leaked into the second, unifying x with 7 would have
    // failed.
    EXPECT_EQ(val::display(*stream::resolve_val((*second)->sub, x)->val()), "7");
    EXPECT_FALSE(answers->next());

    // nth skips answers.
    auto many = stream::run(State{}, in(var(x), {num(1), num(2), num(3)}), qs);
    // `nth` counts from zero: `nth(2)` drops the answers 1 and 2 and returns 3.
    auto third = many->nth(2);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(val::display(*stream::resolve_val((*third)->sub, x)->val()), "3");
}

TEST(QeSolver, NegationIsHandedToTheRuleTables) {
    Nom x("x");
    auto table = std::make_shared<RecordingTable>();
    QueryState qs{nullptr, nullptr, table, 0};
    // Negating a goal that passes would normally give no answer, so the one answer shows that the
    // table's verdict is used.
    auto neg = Goal::make(goals::Not{{}, {x}, Goal::pass()});
    EXPECT_EQ(solve(neg, qs).size(), 1u);
    // This sets the outer optional and leaves the inner state empty: the table has replied, and
    // its reply is that the negation fails.
    table->negation_result = std::optional<State>{};
    EXPECT_TRUE(solve(neg, qs).empty());
    table->negation_result = std::unexpected(RecursionLimitExceeded{});
    auto err = solve(neg, qs);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_FALSE(err[0].has_value());
    // One request for each of the three runs, whatever the reply was.
    EXPECT_EQ(table->negations, 3u);
}

TEST(QeSolver, FactGoalsRecordPendingFacts) {
    Nom a("a"), b("b");
    auto fact = Goal::make(goals::Fact{{}, {a, b}, Sym("has_role"), {}});
    // The same fact twice gives one answer holding two entries: pending facts are not merged when
    // they are recorded.
    auto answers = solve(and_raw(fact, fact));
    ASSERT_EQ(answers.size(), 1u);
    const State& s = *answers[0];
    ASSERT_EQ(s.facts.size(), 2u);
    EXPECT_EQ(s.facts[1].predicate, Sym("has_role"));
    EXPECT_EQ(s.facts[1].args, (std::vector<Nom>{a, b}));
    EXPECT_FALSE(s.facts[1].source);
}

TEST(QeSolver, BoundFactsRunAsTheirConjunctionsAtEveryDepth) {
    // A fact bound to a call's arguments is applied in place away from the limits and as its conjunctions
    // near them or while traced: either way it must give what `goals::expanded` gives, in every place a
    // goal can stand, from the top down to past the hard limit.
    Nom x("x"), y("y"), a0("p.arg0"), a1("p.arg1");
    // The values are the call's arguments, paired by position with the parameter names in `args`.
    const auto bound = [&](Vals values, std::vector<Nom> args) {
        return Goal::make(goals::Fact{{}, std::move(args), Sym("p"), Rc<Vals>::make(std::move(values))});
    };
    const std::vector<GoalPtr> facts = {
        bound({var(x), num(1)}, {a0, a1}),
        bound({num(1), num(2)}, {a0, a0}), // the second unification fails
        bound({var(x), var(y)}, {a0, a1}),
    };
    // The fact stands alone, right of a binding, left of a binding, right of a goal with two
    // answers (so that it runs once for each), and in both alternatives of a disjunction.
    const std::vector<std::function<GoalPtr(GoalPtr)>> places = {
        [](GoalPtr g) { return g; },
        [&](GoalPtr g) { return and_raw(unify(var(x), num(1)), std::move(g)); },
        [&](GoalPtr g) { return and_raw(std::move(g), unify(var(y), num(3))); },
        [&](GoalPtr g) {
            return and_raw(in(var(y), {num(1), num(2)}), std::move(g));
        },
        [&](GoalPtr g) {
            // Both alternatives share one goal node, so running it must not change it for the
            // second.
            return or_raw({g, g});
        },
    };
    struct Outcome {
        Strings answers;
        std::uint64_t deepest;
        Strings logs;
        bool operator==(const Outcome&) const = default;
    };
    const auto outcome = [](const GoalPtr& g, base::log::Level level) {
        LogCapture cap(level);
        // The counter keeps the largest depth seen, so without this reset a shallow case would
        // report the depth of an earlier, deeper one.
        stream::deepest_recursion_depth() = 0;
        Outcome out;
        for (const auto& a : solve(g))
            out.answers.push_back(a ? stream::debug(*a) : "<error>");
        out.deepest = stream::deepest_recursion_depth();
        for (const auto& e : cap.events())
            out.logs.push_back(e.text);
        return out;
    };
    // Info compares the messages about the limits, and Trace adds the events of the single steps,
    // so the two forms must also log alike.
    for (const auto level : {base::log::Level::Info, base::log::Level::Trace}) {
        for (std::size_t f = 0; f < facts.size(); ++f) {
            const GoalPtr conjunctions = goals::expanded(*facts[f]->get<goals::Fact>());
            for (std::size_t p = 0; p < places.size(); ++p) {
                // With the hard limit at 160 this runs 0 to 162 levels, so the cut falls on each
                // step inside the fact in turn and finally above it.
                for (std::size_t levels = 0; levels <= stream::kHardRecursionLimit + 2; ++levels) {
                    EXPECT_EQ(outcome(nested(levels, places[p](facts[f])), level),
                              outcome(nested(levels, places[p](conjunctions)), level))
                        << "fact " << f << " place " << p << " levels " << levels;
                }
            }
        }
    }
}

TEST(QeSolver, StaticFactGoalsAnswerPerMatchingRowInInsertionOrder) {
    auto sf = three_roles();
    QueryState qs{nullptr, sf, nullptr, 0};
    Nom u("u"), r("r");
    auto fact = Goal::make(goals::StaticFact{{}, {var(u), var(r)}, Sym("has_role"), StaticFactTableId{0}});

    auto all = solve(fact, qs);
    // Rows come back as inserted, bob before alice.
    EXPECT_EQ(values_of(all, u), (Strings{"User{\"bob\"}", "User{\"alice\"}", "User{\"carol\"}"}));
    // A bound column narrows the rows without changing their order.
    auto admins = solve(and_raw(unify(var(r), str("admin")), fact), qs);
    EXPECT_EQ(values_of(admins, u), (Strings{"User{\"bob\"}", "User{\"carol\"}"}));
    EXPECT_TRUE(solve(and_raw(unify(var(r), str("owner")), fact), qs).empty());
    EXPECT_TRUE(solve(and_raw(unify(var(u), num(1)), fact), qs).empty());
    // A typed variable that no row fits.
    EXPECT_TRUE(solve(and_raw(Goal::make(goals::Matches{var(u), Sym("Org")}), fact), qs).empty());

    // A zero-argument fact answers once with the state unchanged.
    sf->insert("maintenance", {});
    // Table ids follow the order in which predicates are first inserted, so `maintenance` is table
    // 1. `qs` shares the store, so it sees a row added after `qs` was built.
    auto zero = Goal::make(goals::StaticFact{{}, {}, Sym("maintenance"), StaticFactTableId{1}});
    EXPECT_EQ(solve(zero, qs).size(), 1u);
}

TEST(QeSolver, StaticFactGoalsTakeTheCallsOwnArguments) {
    auto sf = three_roles();
    QueryState qs{nullptr, sf, nullptr, 0};
    Nom u("u"), r("r");
    auto lookup = [](Vals args) {
        return Goal::make(goals::StaticFact{{}, std::move(args), Sym("has_role"), StaticFactTableId{0}});
    };

    // A constant argument narrows the rows as a bound variable does.
    EXPECT_EQ(values_of(solve(lookup({var(u), str("admin")}), qs), u),
              (Strings{"User{\"bob\"}", "User{\"carol\"}"}));
    EXPECT_TRUE(solve(lookup({var(u), num(1)}), qs).empty());
    // A variable bound to a parameter keeps it: each row of its type is compared with it instead.
    auto param = unify(var(u), Val::bind_param(Sym("User"), "who"));
    // Which user `who` stands for is unknown, so all three rows stay possible. Each answer leaves
    // u bound to the parameter and carries the one comparison that must hold for its row.
    auto answers = solve(and_raw(param, lookup({var(u), var(r)})), qs);
    EXPECT_EQ(values_of(answers, r), (Strings{"\"admin\"", "\"member\"", "\"admin\""}));
    for (const auto& a : answers) {
        ASSERT_TRUE(a.has_value());
        EXPECT_TRUE(a->sub.find(u)->val()->as_bind_param());
        EXPECT_EQ(a->comparisons.size(), 1u);
    }

    // The lookup goes as deep as `And(And(Unify(a0, u), Unify(a1, "admin")), lookup(a0, a1))` over fresh
    // variables would: its last binding two levels below the entry, the hard limit passed from 158 on.
    for (std::size_t depth : {0, 126, 127, 157}) {
        stream::deepest_recursion_depth() = 0;
        EXPECT_EQ(solve(nested(depth, lookup({var(u), str("admin")})), qs).size(), 2u) << depth;
        // The counter reads one more than the depth of the deepest goal. From depth 157 the last
        // binding runs at 157 + 2 = 159, the last depth allowed, and the counter reads 160.
        EXPECT_EQ(stream::deepest_recursion_depth(), depth + 3) << depth;
    }
    // Here the last binding would run at depth 160. It is cut before any row is looked up, so
    // there is one error and not one for each matching row.
    EXPECT_EQ(values_of(solve(nested(158, lookup({var(u), str("admin")})), qs), u), Strings{"<error>"});
}

TEST(QeSolver, HardRecursionLimitCutsOnlyTheDeepBranch) {
    LogCapture cap(base::log::Level::Info);
    // Innermost goal at depth 159 runs; at depth 160 it is replaced by one error answer.
    EXPECT_EQ(solve(nested(159, Goal::pass())).size(), 1u);
    EXPECT_TRUE(cap.texts(base::log::Level::Warn).empty());

    // The outer disjunction adds a level, which moves the first `Pass` from depth 159 to 160,
    // while its sibling runs at depth 1.
    auto answers = solve(or_raw({nested(159, Goal::pass()), Goal::pass()}));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].has_value());
    EXPECT_EQ(answers[0].error(), RecursionLimitExceeded{});
    EXPECT_TRUE(answers[1].has_value()) << "sibling branches still answer";
    EXPECT_EQ(
        cap.texts(base::log::Level::Warn),
        Strings{"Exceeded recursion limit; pruning to prevent stack overflow recursion_limit=160 goal=Pass"});
}

TEST(QeSolver, ConjunctionPassesLeftErrorsThroughInPlace) {
    Nom x("x");
    // 170 levels pass the limit of 160 well before the innermost goal, so the first alternative
    // gives only an error.
    auto left = or_raw({nested(170, Goal::pass()), unify(var(x), num(1))});
    auto answers = solve(and_raw(left, unify(var(x), num(1))));
    // The right side runs only for the good answer, and the error keeps its place in front of it.
    EXPECT_EQ(values_of(answers, x), (Strings{"<error>", "1"}));
}

TEST(QeSolver, SoftRecursionLimitIsReportedAtExactlyDepth128) {
    struct Case {
        std::size_t levels;
        std::size_t infos;
    };
    // 129 levels still give one message: it is logged when depth 128 is reached and not again for
    // each deeper goal.
    for (auto [levels, infos] : {Case{127, 0}, Case{128, 1}, Case{129, 1}}) {
        LogCapture cap(base::log::Level::Info);
        solve(nested(levels, Goal::pass()));
        auto texts = cap.texts(base::log::Level::Info);
        EXPECT_EQ(texts.size(), infos) << levels;
        if (!texts.empty()) {
            // Only the start is compared, because the goal's own text follows it.
            EXPECT_TRUE(texts[0].starts_with(
                "Hit soft recursion limit; continuing but may be slow recursion_limit=128 "
                "goal="))
                << texts[0];
        }
    }
}

TEST(QeSolver, LogTextIsNotBuiltWhenItsLevelIsOff) {
    // With TRACE off a fact goal logs nothing; with it on, its event names the predicate.
    Nom a("a");
    auto fact = Goal::make(goals::Fact{{}, {a}, Sym("p"), {}});
    {
        // The inner scope ends this capture before the one at Trace level begins, so the two do
        // not overlap.
        LogCapture cap(base::log::Level::Info);
        solve(fact);
        EXPECT_TRUE(cap.events().empty());
    }
    LogCapture cap(base::log::Level::Trace);
    solve(fact);
    EXPECT_EQ(cap.texts(base::log::Level::Trace), Strings{"Fact: p"});
}

#if (defined(VEK_DEBUG_CHECKS) && VEK_DEBUG_CHECKS) || !defined(NDEBUG)
// The rule map is empty, so id 9 breaks the rule that called rules are compiled first. Builds with
// checks must stop with this message; `EXPECT_DEATH` runs the call in a child process, so the test
// program itself goes on.
TEST(QeSolverDeathTest, CallOfANeverCompiledRuleStopsDebugBuilds) {
    auto table = std::make_shared<RecordingTable>();
    QueryState qs{std::make_shared<CompiledRules>(), nullptr, table, 0};
    auto call = Goal::make(goals::Call{{}, {}, 9});
    EXPECT_DEATH(solve(call, qs), "Compiled rule with index 9 not found");
}
#else
// Without the checks, the same call logs the error and gives no answers instead of stopping the
// process.
TEST(QeSolver, CallOfANeverCompiledRuleLogsAnError) {
    LogCapture cap(base::log::Level::Info);
    auto table = std::make_shared<RecordingTable>();
    QueryState qs{std::make_shared<CompiledRules>(), nullptr, table, 0};
    EXPECT_TRUE(solve(Goal::make(goals::Call{{}, {}, 9}), qs).empty());
    EXPECT_EQ(
        cap.texts(base::log::Level::Error),
        Strings{"Compiled rule with index 9 not found. This implies that we did not (correctly) compile our "
                "rules before running the query. This is a bug in the compiler."});
    // The missing rule is noticed before the table is asked.
    EXPECT_TRUE(table->calls.empty());
}
#endif

TEST(QeSolver, EvaluationToTheHardLimitFitsASmallThreadStack) {
    // Pool threads run queries; the engine's own frames for 160 nested steps must stay far below their
    // stack size. Run the deepest evaluation the limit allows on a thread with a 512 KiB stack.
    Nom x("x");
    GoalPtr g = unify(var(x), num(1));
    // 200 wraps exceed the limit of 160, so no branch gets as far as the innermost goal.
    // Alternating the two kinds puts the frames of both conjunctions and disjunctions on the
    // stack. `Matches` succeeds and `Fail` gives nothing, so the run always continues into `g`.
    for (int i = 0; i < 200; ++i)
        g = (i % 2) ? and_raw(Goal::make(goals::Matches{var(x), Sym("Integer")}), g)
                    : or_raw({Goal::fail(), g});
    // The goal and the answers belong to this frame, so only the solving itself uses the small
    // stack.
    struct Job {
        GoalPtr goal;
        std::vector<Answer> answers;
    } job{g, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      j->answers = solve(j->goal);
                      return nullptr;
                  },
                  &job),
              0);
    // The thread writes into `job`, which lives in this frame, so it must have ended before the
    // answers are read or the test returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // Without this check an empty list would pass the loop below.
    ASSERT_FALSE(job.answers.empty());
    for (const auto& a : job.answers)
        EXPECT_FALSE(a.has_value()) << "every branch is cut off at the hard limit";
}
