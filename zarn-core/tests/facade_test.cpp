#include "load_helpers.hpp"

#include <gtest/gtest.h>

#include "zarn_core/qe/signatures.hpp"

namespace {

using zarn_core::KnowledgeBase;
using zarn_core::kb::IncludeFacts;

using zarn_core::test_block::AssertionOutcome;

zarn_ast::Ast<zarn_core::test_block::TestBlock> test_with_facts(const std::vector<zarn_ast::Fact>& facts,
                                                                std::size_t assertions) {
    zarn_core::test_block::TestBlock t;
    t.name = zarn_ast::into_ast(std::string("t"));
    for (const auto& f : facts) {
        t.facts.push_back(zarn_ast::into_ast(f));
    }
    const zarn_core::test_block::Assertion::Assert a{
        zarn_ast::into_ast(zarn_ast::Fact{zarn_ast::Symbol("f"), {}})};
    t.assertions.assign(assertions, zarn_core::test_block::Assertion{a});
    return zarn_ast::into_ast(std::move(t));
}

TEST(Facade, RunTestReportsACompileFailureForEveryAssertion) {
    std::string deep = "f() if ";
    for (int i = 0; i < 130; ++i) {
        deep += "not (";
    }
    deep += "g()" + std::string(130, ')') + ";";
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {deep}),
              std::vector<std::string>{"Exceeded limit of 128 expressions when compiling rules"});
    const auto results = zarn.run_test(test_with_facts({}, 2));
    ASSERT_EQ(results.size(), 2U);
    for (const auto& [_, outcome] : results) {
        ASSERT_EQ(outcome.kind(), AssertionOutcome::Kind::Error);
        EXPECT_EQ(std::get<AssertionOutcome::Error>(outcome.value).message,
                  "Exceeded limit of 128 expressions when compiling rules");
    }
}

TEST(Facade, RunTestLeavesTheKnowledgeBaseUnchanged) {
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {"f(x: Integer) if g(x);"}), std::vector<std::string>{});
    const zarn_ast::Fact fact{zarn_ast::Symbol("g"), {zarn_ast::ConcreteValue::number(1)}};
    const auto results = zarn.run_test(test_with_facts({fact}, 1));
    EXPECT_EQ(results.size(), 1U);
    zarn.with_kb([](const KnowledgeBase& kb) {
        EXPECT_EQ(kb.rules.size(), 1U);
        EXPECT_FALSE(kb.include_facts.contains("g"));
    });
}

TEST(Facade, CopiesSetTheirFactInclusion) {
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {"allow(x: Integer) if member(x) and f(x);\nf(x: Integer) if g(x);"}),
              std::vector<std::string>{});
    auto all = zarn.copy_of_kb_with_all_facts();
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->include_facts.contains("allow"));
    EXPECT_TRUE(all->include_facts.contains("member"));

    auto except_rules = zarn.copy_of_kb_with_all_facts_except_rules();
    ASSERT_TRUE(except_rules);
    EXPECT_TRUE(except_rules->include_facts.contains("member"));
    EXPECT_TRUE(except_rules->include_facts.contains("g"));
    EXPECT_TRUE(except_rules->include_facts.contains("has_relation"));
    EXPECT_FALSE(except_rules->include_facts.contains("f"));
    EXPECT_FALSE(except_rules->include_facts.contains("allow"));

    // The facade's own knowledge base is not touched.
    zarn.with_kb([](const KnowledgeBase& kb) { EXPECT_FALSE(kb.include_facts.contains("member")); });
}

TEST(Facade, SignaturesOfAnEmptyPolicyAreEmpty) {
    zarn_core::Zarn zarn;
    auto sigs = zarn.signatures();
    ASSERT_TRUE(sigs) << sigs.error().message();
    EXPECT_TRUE(sigs->facts.empty());
    EXPECT_TRUE(sigs->queries.empty());
}

TEST(Facade, DeclaredSignaturesJoinTheFactSignatures) {
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {"declare has_role(User, String, Org);\nactor User {}\nresource Org {}"}),
              std::vector<std::string>{});
    auto sigs = zarn.signatures();
    ASSERT_TRUE(sigs) << sigs.error().message();
    std::vector<std::string> facts;
    for (const auto& s : sigs->facts) {
        facts.push_back(zarn_core::qe::signatures::display(s));
    }
    EXPECT_EQ(facts, std::vector<std::string>{"has_role(User, String, Org)"});
}

TEST(Facade, CheckTypeAnswersFromTheLoadedPolicy) {
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {"actor User {}\nresource Org { roles = [\"admin\"]; }"}),
              std::vector<std::string>{});
    using zarn_core::Type;
    EXPECT_EQ(zarn.check_type("has_role", {Type::cls("User"), Type::string_value("admin"), Type::cls("Org")}),
              std::nullopt);
    EXPECT_TRUE(
        zarn.check_type("has_role", {Type::cls("Org"), Type::string_value("admin"), Type::cls("Org")}));
}

} // namespace
