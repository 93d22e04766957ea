// Offline test runs: outcomes of fact and query assertions against the policy plus the test's facts.

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "load_helpers.hpp"
#include "plans_log.hpp"
#include "plans_support.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"

namespace {

using zarn_core::test_block::AssertionOutcome;
using zarn_core::test_block::TestRun;

// Loads `policy` (which must load cleanly) and runs every test, in order.
std::vector<TestRun> run_all(const std::string& policy) {
    zarn_core::Zarn zarn;
    EXPECT_EQ(load_test::load(zarn, {policy}), std::vector<std::string>{});
    auto tests = zarn.with_kb([](const zarn_core::KnowledgeBase& kb) { return kb.tests; });
    std::vector<TestRun> out;
    for (auto& t : tests) {
        out.push_back(zarn.run_test(t));
    }
    return out;
}

// One line per outcome: "passed", "failed", "query failed: <message>" or "error: <message>".
std::vector<std::string> outcomes(const TestRun& run) {
    std::vector<std::string> out;
    for (const auto& [assertion, outcome] : run) {
        std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, AssertionOutcome::Passed>) {
                    out.emplace_back("passed");
                } else if constexpr (std::is_same_v<T, AssertionOutcome::Failed>) {
                    out.emplace_back("failed");
                } else if constexpr (std::is_same_v<T, AssertionOutcome::QueryFailed>) {
                    out.push_back("query failed: " + o.message);
                } else {
                    out.push_back("error: " + o.message);
                }
            },
            outcome.value);
    }
    return out;
}

const std::string kPolicy = "f(x: Integer) if g(x);\n"
                            "declare g(Integer);\n";

TEST(TestRunDriver, FactAssertions) {
    const auto runs = run_all(kPolicy + "test \"facts\" {\n"
                                        "  setup { g(1); g(2); }\n"
                                        "  assert f(1);\n"
                                        "  assert_not f(1);\n"
                                        "  assert f(3);\n"
                                        "  assert_not f(3);\n"
                                        "}\n");
    EXPECT_EQ(outcomes(runs.at(0)), (std::vector<std::string>{"passed", "failed", "failed", "passed"}));
    // No assertions, no outcomes.
    EXPECT_TRUE(zarn_core::test_block::run_test_block(zarn_core::KnowledgeBase{}, {}).empty());
}

TEST(TestRunDriver, OnlyTheTestsFactsCount) {
    // Without a setup fact g(5), nothing outside the policy can make f(5) hold.
    const auto runs = run_all(kPolicy + "test \"t\" { setup { g(1); } assert f(5); assert_not f(5); }\n");
    EXPECT_EQ(outcomes(runs.at(0)), (std::vector<std::string>{"failed", "passed"}));
}

TEST(TestRunDriver, QueryAssertions) {
    const auto runs = run_all(kPolicy + "test \"q\" {\n"
                                        "  setup { g(1); g(2); }\n"
                                        "  assert f(x: Integer) iff x in [2, 1];\n"
                                        "  assert f(x: Integer) iff x in [1, 3];\n"
                                        "  assert f(x: Integer);\n"
                                        "  assert f(x: Integer) iff x in [];\n"
                                        "}\n");
    EXPECT_EQ(
        outcomes(runs.at(0)),
        (std::vector<std::string>{
            "passed",
            "query failed: Got unexpected values for `x`. Diff: [\n  1,\n- 3,\n+ 2\n]",
            "query failed: Expected the assertion to hold for any Integer value of `x`, but it holds only "
            "when `x` is in [1, 2]",
            "query failed: Got unexpected values for `x`. Diff: [\n+ 1,\n+ 2\n]",
        }));
    const auto& failed = std::get<AssertionOutcome::QueryFailed>(runs[0][1].second.value);
    ASSERT_TRUE(failed.values.has_value());
    EXPECT_EQ(failed.values->size(), 2u);
}

TEST(TestRunDriver, QueryThatHoldsForAnyValue) {
    const auto runs = run_all("anything(_x: Integer);\n"
                              "test \"any\" {\n"
                              "  setup { }\n"
                              "  assert anything(x: Integer);\n"
                              "  assert anything(x: Integer) iff x in [1];\n"
                              "}\n");
    EXPECT_EQ(
        outcomes(runs.at(0)),
        (std::vector<std::string>{"passed", "query failed: Expected the assertion to hold if and only if `x` "
                                            "is in [1], but it holds when `x` is any Integer"}));
    const auto& failed = std::get<AssertionOutcome::QueryFailed>(runs[0][1].second.value);
    EXPECT_FALSE(failed.values.has_value());
}

TEST(TestRunDriver, ErrorsStayWithTheirAssertion) {
    // A variable that only a comparison constrains cannot be turned into values: those assertions cannot
    // be judged, and the assertions around them still run.
    const auto runs = run_all("big(x: Integer) if x > 1;\n"
                              "two(x: Integer, y: Integer) if x > y;\n"
                              "declare g(Integer);\n"
                              "ok(x: Integer) if g(x);\n"
                              "test \"t\" {\n"
                              "  setup { g(1); }\n"
                              "  assert big(x: Integer);\n"
                              "  assert two(1, 2);\n"
                              "  assert two(x: Integer, 1);\n"
                              "  assert ok(1);\n"
                              "}\n");
    EXPECT_EQ(outcomes(runs.at(0)), (std::vector<std::string>{"error:  Unbound variable: x", "failed",
                                                              "error:  Unbound variable: x", "passed"}));
}

TEST(TestRunDriver, OneDebugEventPerFactAssertion) {
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {kPolicy + "test \"t\" {\n"
                                               "  setup { g(1); }\n"
                                               "  assert f(1);\n"
                                               "  assert_not f(2);\n"
                                               "  assert f(x: Integer) iff x in [1];\n"
                                               "}\n"}),
              std::vector<std::string>{});
    auto test = zarn.with_kb([](const zarn_core::KnowledgeBase& kb) { return kb.tests.at(0); });
    plans_test::Capture capture(zarn_core::plans_log::kZarnTarget);
    const auto run = zarn.run_test(test);
    EXPECT_EQ(outcomes(run), (std::vector<std::string>{"passed", "passed", "passed"}));
    const auto events = capture.texts(base::log::Level::Debug);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_TRUE(e.starts_with("query_result=")) << e;
        EXPECT_EQ(e.find('\n'), std::string::npos);
    }
}

} // namespace

// Assertions of one run share the closures of recursive tables; each must still get its own verdict,
// two relations must not be mixed up, and a later test (other facts) must not see an earlier closure.
TEST(TestRunDriver, RecursiveRelationsAcrossAssertionsAndTests) {
    const std::string policy =
        "declare parent(Integer, Integer);\n"
        "declare link(Integer, Integer);\n"
        "ancestor(x: Integer, y: Integer) if parent(x, y);\n"
        "ancestor(x: Integer, z: Integer) if parent(x, y) and y matches Integer and ancestor(y, z);\n"
        "reach(x: Integer, y: Integer) if link(x, y);\n"
        "reach(x: Integer, z: Integer) if link(x, y) and y matches Integer and reach(y, z);\n"
        "test \"first\" {\n"
        "  setup { parent(1, 2); parent(2, 3); parent(3, 4); link(4, 5); link(5, 6); }\n"
        "  assert ancestor(1, 4);\n"
        "  assert_not ancestor(4, 1);\n"
        "  assert ancestor(2, 4);\n"
        "  assert reach(4, 6);\n"
        "  assert_not reach(1, 4);\n"
        "  assert_not ancestor(4, 6);\n"
        "  assert ancestor(1, x: Integer) iff x in [2, 3, 4];\n"
        "  assert ancestor(1, 5);\n"
        "}\n"
        "test \"second\" {\n"
        "  setup { parent(1, 2); parent(2, 5); parent(5, 7); }\n"
        "  assert ancestor(1, 5);\n"
        "  assert_not ancestor(1, 4);\n"
        "  assert ancestor(1, x: Integer) iff x in [2, 5, 7];\n"
        "}\n";
    const auto runs = run_all(policy);
    ASSERT_EQ(runs.size(), 2u);
    const std::vector<std::string> first = outcomes(runs[0]);
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 7),
              std::vector<std::string>(7, "passed"));
    EXPECT_EQ(first[7], "failed");
    EXPECT_EQ(outcomes(runs[1]), std::vector<std::string>(3, "passed"));
}

// A recursive relation is closed only as far as the assertion's known arguments reach; the verdicts must
// be those of the whole closure: an argument known on either side or on none, two calls joined through
// an unknown variable, answers that leave an argument open, and a recursive rule with a comparison.
TEST(TestRunDriver, RecursiveRelationsAskedForSomeArguments) {
    const std::string policy =
        "declare parent(Integer, Integer);\n"
        "declare top(Integer);\n"
        "ancestor(x: Integer, y: Integer) if parent(x, y);\n"
        "ancestor(x: Integer, z: Integer) if parent(x, y) and y matches Integer and ancestor(y, z);\n"
        "grand(x: Integer, z: Integer) if y matches Integer and ancestor(x, y) and ancestor(y, z);\n"
        "linked(x: Integer, y: Integer) if top(x) and y matches Integer;\n"
        "linked(x: Integer, z: Integer) if parent(x, y) and y matches Integer and linked(y, z);\n"
        "small(x: Integer, y: Integer) if parent(x, y) and y < 4;\n"
        "small(x: Integer, z: Integer) if parent(x, y) and y matches Integer and y < 4 and small(y, z);\n"
        "test \"tree\" {\n"
        "  setup { parent(1, 2); parent(2, 3); parent(3, 4); parent(1, 5); parent(5, 6); top(3); }\n"
        "  assert ancestor(x: Integer, 4) iff x in [1, 2, 3];\n"
        "  assert ancestor(2, x: Integer) iff x in [3, 4];\n"
        "  assert ancestor(1, 6);\n"
        "  assert_not ancestor(2, 6);\n"
        "  assert_not ancestor(6, 1);\n"
        "  assert grand(1, 4);\n"
        "  assert grand(1, 6);\n"
        "  assert_not grand(1, 2);\n"
        "  assert grand(x: Integer, 4) iff x in [1, 2];\n"
        "  assert linked(1, 99);\n"
        "  assert linked(3, 7);\n"
        "  assert_not linked(5, 7);\n"
        "  assert small(1, 3);\n"
        "  assert_not small(1, 4);\n"
        "  assert small(1, x: Integer) iff x in [2, 3];\n"
        "  assert ancestor(x: Integer, 6) iff x in [1];\n"
        "}\n";
    const auto runs = run_all(policy);
    ASSERT_EQ(runs.size(), 1u);
    const auto got = outcomes(runs[0]);
    std::vector<std::string> want(15, "passed");
    want.push_back("query failed: Got unexpected values for `x`. Diff: [\n  1,\n+ 5\n]");
    EXPECT_EQ(got, want);
}

// The assertions of one run share what earlier assertions evaluated; each must still get exactly the
// outcome (and message) it gets when it is the only assertion of its test: roles through resource
// blocks, mutually recursive rules, negations, comparisons and recursive relations, asked in an order
// where later assertions meet tables that earlier ones evaluated alone or inside others.
TEST(TestRunDriver, SharedEvaluationsGiveEachAssertionItsOwnOutcome) {
    const std::string rules =
        "actor User {}\n"
        "resource Org { roles = [\"member\", \"admin\"]; permissions = [\"read\", \"manage\"];\n"
        "  \"member\" if \"admin\"; \"read\" if \"member\"; \"manage\" if \"admin\"; }\n"
        "resource Repo { roles = [\"reader\"]; permissions = [\"read\"]; relations = { org: Org };\n"
        "  \"reader\" if \"member\" on \"org\"; \"read\" if \"reader\"; }\n"
        "declare parent(Integer, Integer);\n"
        "declare base(Integer);\n"
        "ancestor(x: Integer, y: Integer) if parent(x, y);\n"
        "ancestor(x: Integer, z: Integer) if parent(x, y) and y matches Integer and ancestor(y, z);\n"
        "a(x: Integer) if b(x);\n"
        "b(x: Integer) if a(x) or base(x);\n"
        "has_child(x: Integer) if parent(x, y) and y matches Integer;\n"
        "leaf(x: Integer) if base(x) and not has_child(x);\n"
        "deep(x: Integer) if ancestor(1, x) and x > 3;\n";
    const std::vector<std::string> assertions = {
        "assert has_permission(User{\"admin\"}, \"read\", Repo{\"r\"});",
        "assert_not has_permission(User{\"other\"}, \"read\", Repo{\"r\"});",
        "assert has_permission(User{\"admin\"}, \"manage\", Org{\"o\"});",
        "assert has_permission(User{\"member\"}, \"read\", Org{\"o\"});",
        "assert_not has_permission(User{\"member\"}, \"manage\", Org{\"o\"});",
        "assert has_role(User{\"admin\"}, \"reader\", Repo{\"r\"});",
        "assert b(1);",
        "assert a(1);",
        "assert_not b(7);",
        "assert leaf(x: Integer) iff x in [4];",
        "assert has_child(2);",
        "assert_not leaf(1);",
        "assert deep(4);",
        "assert deep(x: Integer) iff x in [4, 5];",
        "assert ancestor(1, 4);",
        // Fails: 3 is an ancestor too.
        "assert ancestor(x: Integer, 4) iff x in [1, 2];",
        "assert_not ancestor(4, 1);",
        "assert has_permission(User{\"member\"}, \"read\", Repo{\"r\"});",
    };
    const std::string setup = "  setup { has_role(User{\"admin\"}, \"admin\", Org{\"o\"});\n"
                              "    has_role(User{\"member\"}, \"member\", Org{\"o\"});\n"
                              "    has_relation(Repo{\"r\"}, \"org\", Org{\"o\"});\n"
                              "    parent(1, 2); parent(2, 3); parent(3, 4); parent(3, 5);\n"
                              "    base(1); base(4); }\n";
    std::string together = rules + "test \"together\" {\n" + setup;
    std::string alone = rules;
    for (std::size_t i = 0; i < assertions.size(); ++i) {
        together += "  " + assertions[i] + "\n";
        alone += "test \"alone " + std::to_string(i) + "\" {\n" + setup + "  " + assertions[i] + "\n}\n";
    }
    together += "}\n";
    const auto shared = run_all(together);
    const auto separate = run_all(alone);
    ASSERT_EQ(shared.size(), 1u);
    ASSERT_EQ(separate.size(), assertions.size());
    const auto got = outcomes(shared[0]);
    ASSERT_EQ(got.size(), assertions.size());
    for (std::size_t i = 0; i < assertions.size(); ++i) {
        EXPECT_EQ(outcomes(separate[i]), std::vector<std::string>{got[i]}) << assertions[i];
    }
    // The outcomes themselves, so that agreement is not agreement on an error.
    std::vector<std::string> want(assertions.size(), "passed");
    want[15] = "query failed: Got unexpected values for `x`. Diff: [\n  1,\n  2,\n+ 3\n]";
    EXPECT_EQ(got, want);
}

// Mutually recursive relations over a chain long enough that their tables are large: each assertion
// inlines one relation's whole table into another's answers, and what a run keeps of that inlining must
// serve only the same inlining. Assertions alternate between the relations (so the same answer lists are
// inlined in the other direction), ask with either argument known, and a second test over other facts
// must see none of the first one's tables. Each outcome must be the one the assertion gets alone.
TEST(TestRunDriver, MutualRecursionOverLargeTablesAcrossAssertionsAndTests) {
    const std::string rules =
        "declare parent(Integer, Integer);\n"
        "odd(x: Integer, y: Integer) if parent(x, y);\n"
        "odd(x: Integer, z: Integer) if parent(x, y) and y matches Integer and even(y, z);\n"
        "even(x: Integer, z: Integer) if parent(x, y) and y matches Integer and odd(y, z);\n"
        // Path lengths by their remainder modulo three: three relations in a cycle.
        "m1(x: Integer, y: Integer) if parent(x, y);\n"
        "m1(x: Integer, z: Integer) if parent(x, y) and y matches Integer and m0(y, z);\n"
        "m2(x: Integer, z: Integer) if parent(x, y) and y matches Integer and m1(y, z);\n"
        "m0(x: Integer, z: Integer) if parent(x, y) and y matches Integer and m2(y, z);\n";
    constexpr int kNodes = 80;
    // `gap`: the one edge left out of the chain, if any.
    auto setup = [&](int gap) {
        std::string s = "  setup {";
        for (int i = 0; i + 1 < kNodes; ++i) {
            if (i != gap)
                s += " parent(" + std::to_string(i) + ", " + std::to_string(i + 1) + ");";
        }
        return s + " }\n";
    };
    auto list = [](int from, int to, int step) {
        std::string s;
        for (int i = from; i <= to; i += step)
            s += (s.empty() ? "" : ", ") + std::to_string(i);
        return "[" + s + "]";
    };
    struct Case {
        std::string assertion;
        std::string outcome;
    };
    const std::vector<Case> whole = {
        {"assert odd(0, 79);", "passed"},
        {"assert even(0, 78);", "passed"},
        {"assert_not odd(0, 78);", "passed"},
        {"assert_not even(79, 0);", "passed"},
        {"assert odd(x: Integer, 79) iff x in " + list(0, 78, 2) + ";", "passed"},
        {"assert even(40, x: Integer) iff x in " + list(42, 78, 2) + ";", "passed"},
        {"assert odd(40, x: Integer) iff x in " + list(41, 79, 2) + ";", "passed"},
        // 4 is missing from the expected values.
        {"assert even(x: Integer, 6) iff x in [0, 2];",
         "query failed: Got unexpected values for `x`. Diff: [\n  0,\n  2,\n+ 4\n]"},
        {"assert m0(0, 78);", "passed"},
        {"assert m1(1, 77);", "passed"},
        {"assert_not m2(0, 78);", "passed"},
        {"assert m2(x: Integer, 79) iff x in " + list(2, 77, 3) + ";", "passed"},
        {"assert_not even(0, 79);", "passed"},
        {"assert m1(70, x: Integer) iff x in [71, 74, 77];", "passed"},
    };
    // Without the edge 40 -> 41 nothing crosses it.
    const std::vector<Case> broken = {
        {"assert_not odd(0, 79);", "passed"},
        {"assert odd(0, 39);", "passed"},
        {"assert even(41, 79);", "passed"},
        {"assert odd(x: Integer, 79) iff x in " + list(42, 78, 2) + ";", "passed"},
        {"assert_not m0(0, 78);", "passed"},
        {"assert m2(x: Integer, 79) iff x in " + list(41, 77, 3) + ";", "passed"},
        {"assert even(0, x: Integer) iff x in " + list(2, 40, 2) + ";", "passed"},
    };
    std::string together = rules;
    std::string alone = rules;
    for (const auto& [name, cases, gap] :
         {std::tuple{"whole", &whole, -1}, std::tuple{"broken", &broken, 40}}) {
        together += std::string("test \"") + name + "\" {\n" + setup(gap);
        for (std::size_t i = 0; i < cases->size(); ++i) {
            together += "  " + (*cases)[i].assertion + "\n";
            alone += std::string("test \"") + name + " " + std::to_string(i) + "\" {\n" + setup(gap) + "  " +
                     (*cases)[i].assertion + "\n}\n";
        }
        together += "}\n";
    }
    const auto shared = run_all(together);
    const auto separate = run_all(alone);
    ASSERT_EQ(shared.size(), 2u);
    ASSERT_EQ(separate.size(), whole.size() + broken.size());
    std::size_t next_alone = 0;
    for (std::size_t t = 0; t < 2; ++t) {
        const auto& cases = t == 0 ? whole : broken;
        const auto got = outcomes(shared[t]);
        ASSERT_EQ(got.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i, ++next_alone) {
            EXPECT_EQ(got[i], cases[i].outcome) << cases[i].assertion;
            EXPECT_EQ(outcomes(separate[next_alone]), std::vector<std::string>{got[i]}) << cases[i].assertion;
        }
    }
}

// With the engine's inlining or merge logs on, each assertion of a run logs its own inlining even where
// an earlier assertion inlined the same tables: a run of the same assertion twice logs twice what a run of
// it once logs.
TEST(TestRunDriver, InliningLogsAreTheSameForEveryAssertionOfARun) {
    const std::string rules =
        "declare parent(Integer, Integer);\n"
        "odd(x: Integer, y: Integer) if parent(x, y);\n"
        "odd(x: Integer, z: Integer) if parent(x, y) and y matches Integer and even(y, z);\n"
        "even(x: Integer, z: Integer) if parent(x, y) and y matches Integer and odd(y, z);\n";
    std::string setup = "  setup {";
    for (int i = 0; i + 1 < 50; ++i)
        setup += " parent(" + std::to_string(i) + ", " + std::to_string(i + 1) + ");";
    setup += " }\n";
    const std::string assertion = "  assert odd(0, 49);\n";
    struct Log {
        std::string target;
        base::log::Level level;
        std::string text;
    };
    for (const auto& log :
         {Log{"zarn_core::qe::optimizations", base::log::Level::Debug, "Inlining non-recursive"},
          Log{"zarn_core::qe::stream", base::log::Level::Trace, "merge "}}) {
        auto lines = [&](int times) {
            std::string test = rules + "test \"t\" {\n" + setup;
            for (int i = 0; i < times; ++i)
                test += assertion;
            zarn_core::Zarn zarn;
            EXPECT_EQ(load_test::load(zarn, {test + "}\n"}), std::vector<std::string>{});
            auto block = zarn.with_kb([](const zarn_core::KnowledgeBase& kb) { return kb.tests.at(0); });
            plans_test::Capture capture(log.target, log.level);
            EXPECT_EQ(outcomes(zarn.run_test(block)), std::vector<std::string>(times, "passed"));
            const auto texts = capture.texts(log.level);
            return std::count_if(texts.begin(), texts.end(),
                                 [&](const std::string& t) { return t.starts_with(log.text); });
        };
        const auto once = lines(1);
        EXPECT_GT(once, 0) << log.target;
        EXPECT_EQ(lines(2), 2 * once) << log.target;
    }
}
