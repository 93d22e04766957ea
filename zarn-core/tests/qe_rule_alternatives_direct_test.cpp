// A call's rule alternatives are applied without building their goals while nothing is traced; with
// tracing on, each alternative runs as its goal. Both ways give the same answers, tables and deepest
// recursion depth.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qe_support.hpp"
#include "qe_tabling_support.hpp"
#include "zarn_core/qe/table.hpp"

namespace {

using namespace qe_tabling;

struct Outcome {
    std::string answers;
    std::string tables;
    std::uint64_t deepest = 0;
};

Outcome outcome(const KnowledgeBase& kb, std::string_view query, bool traced) {
    std::optional<qe_test::LogCapture> capture;
    if (traced)
        capture.emplace(base::log::Level::Trace);
    auto& deepest = stream::deepest_recursion_depth();
    const std::uint64_t outer = std::exchange(deepest, 0);
    auto r = run(kb, query);
    Outcome out;
    out.deepest = std::exchange(deepest, outer);
    for (const auto& s : r.states)
        out.answers += stream::display(s) + "\n";
    out.tables = rules::display(r.table);
    return out;
}

TEST(RuleAlternativesDirect, AgreesWithTheAlternativesAsGoals) {
    // Ground parameters in front of, between and after passed ones; alternatives that fail at the first
    // or a later ground unification; a rule reached through another; and enough definitions of one name
    // for the call to look them up by type.
    std::string policy = "g(\"a\", x, 1) if f(x);\n"
                         "g(\"b\", x, 2) if f(x) and x = 3;\n"
                         "g(\"a\", x, 2) if h(x, \"a\");\n"
                         "g(y, x, 3) if f(x) and f(y);\n"
                         "h(x, \"a\") if f(x);\n"
                         "h(x, \"b\") if g(\"a\", x, 1);\n"
                         "k(x) if g(\"a\", x, y) and y > 0;\n";
    for (int i = 0; i < 36; ++i)
        policy += fmt::format("m(x: T{0}, \"t{0}\") if f(x);\n", i);
    policy += "m(x, \"any\") if f(x);\n";
    auto kb = load(policy, Facts::None, false, {"f"});
    const std::string_view queries[] = {
        "g(\"a\", x, 1)",
        "g(\"a\", x, y)",
        "g(z, x, y)",
        "g(\"b\", 3, y)",
        "g(\"c\", x, 2)",
        "h(x, \"b\")",
        "h(x, y)",
        "k(x)",
        "x matches T7 and m(x, y)",
        "m(x, \"t3\")",
        "m(x, y)",
        "not k(1)",
        // Typed arguments that no ground parameter unifies with: the alternatives end at their first,
        // second or third unification, and nothing runs deeper than they do.
        "z matches Integer and g(z, x, y)",
        "y matches String and g(\"a\", x, y)",
        "z matches String and y matches String and g(z, x, y)",
    };
    for (auto q : queries) {
        SCOPED_TRACE(q);
        const Outcome direct = outcome(*kb, q, false);
        const Outcome goals = outcome(*kb, q, true);
        EXPECT_EQ(direct.answers, goals.answers);
        EXPECT_EQ(direct.tables, goals.tables);
        EXPECT_EQ(direct.deepest, goals.deepest);
        EXPECT_GT(direct.deepest, 0u);
    }
}

} // namespace
