// Loading test blocks: names, fixtures, setup facts and the diagnostics of a load.

#include <gtest/gtest.h>

#include "load_helpers.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"

namespace {

using load_test::load;

// Per registered test: its name and its facts as policy text.
std::vector<std::pair<std::string, std::vector<std::string>>> registered(const zarn_core::Zarn& zarn) {
    // Turns everything into strings inside the callback, so the result doesn't depend on the
    // knowledge base after it returns.
    return zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& t : kb.tests) {
            std::vector<std::string> facts;
            for (const auto& f : t->facts) {
                facts.push_back(zarn_ast::formatting::display(*f));
            }
            out.emplace_back(*t->name, std::move(facts));
        }
        return out;
    });
}

const std::string kRules = "f(x: Integer) if g(x);\n"
                           "declare g(Integer);\n";

TEST(TestBlockLoad, NoTestsNoDiagnostics) {
    zarn_core::Zarn zarn;
    EXPECT_EQ(load(zarn, {kRules}), std::vector<std::string>{});
    EXPECT_TRUE(registered(zarn).empty());
}

// Naming `two` twice gets a diagnostic at the second mention, 6:52, but doesn't reject the block:
// it is still registered, and g(2) and g(3) are added once.
TEST(TestBlockLoad, FixturesAndSetupOrder) {
    zarn_core::Zarn zarn;
    const auto diagnostics =
        load(zarn, {kRules + "test fixture one { g(1); }\n"
                             "test fixture two { g(2); g(3); }\n"
                             "test \"a\" {\n"
                             "  setup { fixture two; g(10); fixture one; fixture two; g(11); }\n"
                             "  assert f(1);\n"
                             "}\n"
                             "test \"b\" { setup { fixture one; } assert f(1); }\n"});
    EXPECT_EQ(diagnostics,
              std::vector<std::string>{
                  "Multiple references to idempotent fixture `two` in this setup block. @ 6:52"});
    const auto tests = registered(zarn);
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests[0].first, "a");
    // Inline facts first, then each fixture once, in the order first referenced.
    EXPECT_EQ(tests[0].second, (std::vector<std::string>{"g(10);", "g(11);", "g(2);", "g(3);", "g(1);"}));
    // The second test names `one` again, so a fixture isn't used up by the first test that refers
    // to it.
    EXPECT_EQ(tests[1].second, std::vector<std::string>{"g(1);"});
}

// Diagnostics come in stages: problems found block by block, then unused fixtures, then facts that
// don't fit a rule or declaration, which is why 5:23 comes after 7:48. A fixture that no test
// references still has its facts checked, and `empty_unused` is reported twice, once for each
// reason.
TEST(TestBlockLoad, ProblemsAreReportedAndBlocksStillRegistered) {
    zarn_core::Zarn zarn;
    const auto diagnostics = load(
        zarn, {kRules + "test fixture empty_used { }\n"
                        "test fixture empty_unused { }\n"
                        "test fixture unused { g(\"not an integer\"); g(4); }\n"
                        "test \"t\" { setup { fixture empty_used; fixture missing; g(1); } assert f(1); }\n"
                        "test \"t\" { setup { } assert f(x); assert_not f(y: Integer); }\n"});
    EXPECT_EQ(
        diagnostics,
        (std::vector<std::string>{
            "Fixture `empty_used` is empty. @ 3:14",
            "Fixture `empty_unused` is empty. @ 4:14",
            "Fixture `missing` not found @ 6:48",
            "Test names must be unique @ 7:6",
            "Missing type constraint on query assertion variable @ 7:31",
            "Variables and @current_unix_time are not supported in `assert_not` @ 7:48",
            "Fixture `empty_unused` is unused. @ 4:14",
            "Fixture `unused` is unused. @ 5:14",
            "Failed to match against g(Integer)\nExpected parameter 1 to be of type Integer, but it was "
            "\"not an integer\"\nFailed to match against g(x)\nExpected parameter 1 to be of type Integer, "
            "but it was \"not an integer\" @ 5:23",
        }));
    const auto tests = registered(zarn);
    ASSERT_EQ(tests.size(), 2u);
    // The unknown and the empty fixture add nothing, and the inline fact remains.
    EXPECT_EQ(tests[0].second, std::vector<std::string>{"g(1);"});
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        // `registered` returns only names and facts, so the assertions are counted here. The
        // second block keeps its place despite its duplicate name.
        EXPECT_EQ(kb.tests[0]->assertions.size(), 1u);
        EXPECT_TRUE(kb.tests[1]->assertions.empty())
            << "a block whose assertions all fail is still registered";
        return 0;
    });
}

// The second definition replaces the first instead of adding to it: the test gets g(2) and not
// g(1). The diagnostic points at the second name, 4:14.
TEST(TestBlockLoad, DuplicateFixtureDefinitionKeepsTheLaterFacts) {
    zarn_core::Zarn zarn;
    const auto diagnostics = load(zarn, {kRules + "test fixture fx { g(1); }\n"
                                                  "test fixture fx { g(2); }\n"
                                                  "test \"t\" { setup { fixture fx; } assert f(2); }\n"});
    EXPECT_EQ(diagnostics,
              std::vector<std::string>{"Fixture `fx` already defined; fixture names must be unique @ 4:14"});
    EXPECT_EQ(registered(zarn).at(0).second, std::vector<std::string>{"g(2);"});
}

} // namespace
