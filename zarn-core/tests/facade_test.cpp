/*
 * Drives the facade as a caller would: policy text goes in through the shared load helper, which
 * hands back the diagnostics as strings, and the tests then query the facade for test results,
 * signatures, type checks or copies of its knowledge base. Several tests work by comparison: two
 * instances receive equivalent policies, one is loaded or treated differently, and their signature
 * listings must still agree. In those tests the forgetting calls come after the load and before
 * the listing that is compared.
 */
#include "load_helpers.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "zarn_ast/parser.hpp"
#include "zarn_core/qe/signatures.hpp"

namespace {

using zarn_core::KnowledgeBase;
using zarn_core::kb::IncludeFacts;

using zarn_core::test_block::AssertionOutcome;

// Builds a test block named `t` directly, without the parser, holding the given facts and
// `assertions` copies of the assertion `f()`. Its nodes come from into_ast and so have no source
// positions. run_test is expected to give one result for each copy.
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

// The fact and query signatures of the loaded policy, one line each.
std::vector<std::string> signature_lines(const zarn_core::Zarn& zarn) {
    auto sigs = zarn.signatures();
    // An ASSERT macro cannot be used here, because its bare `return` does not compile in a
    // function that returns a value. The failure is recorded instead, and the caller gets an empty
    // list.
    EXPECT_TRUE(sigs) << sigs.error().message();
    std::vector<std::string> out;
    if (!sigs)
        return out;
    // The prefix keeps a fact and a query with the same text apart. Order is kept too, so two
    // listings are equal only if their signatures also come in the same order.
    for (const auto& s : sigs->facts)
        out.push_back("fact " + zarn_core::qe::signatures::display(s));
    for (const auto& s : sigs->queries)
        out.push_back("query " + zarn_core::qe::signatures::display(s));
    return out;
}

TEST(Facade, RunTestReportsACompileFailureForEveryAssertion) {
    // Wraps `g()` in 130 nested negations, which is over the limit of 128 expressions.
    std::string deep = "f() if ";
    for (int i = 0; i < 130; ++i) {
        deep += "not (";
    }
    deep += "g()" + std::string(130, ')') + ";";
    zarn_core::Zarn zarn;
    // The failed load is only the set-up. The instance must stay usable, and the test run that
    // follows has to report the same error by itself.
    ASSERT_EQ(load_test::load(zarn, {deep}),
              std::vector<std::string>{"Exceeded limit of 128 expressions when compiling rules"});
    const auto results = zarn.run_test(test_with_facts({}, 2));
    ASSERT_EQ(results.size(), 2U);
    for (const auto& [_, outcome] : results) {
        // The kind is asserted first because std::get throws when the variant holds another
        // alternative, which would hide the real outcome.
        ASSERT_EQ(outcome.kind(), AssertionOutcome::Kind::Error);
        EXPECT_EQ(std::get<AssertionOutcome::Error>(outcome.value).message,
                  "Exceeded limit of 128 expressions when compiling rules");
    }
}

TEST(Facade, RunTestLeavesTheKnowledgeBaseUnchanged) {
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {"f(x: Integer) if g(x);"}), std::vector<std::string>{});
    const zarn_ast::Fact fact{zarn_ast::Symbol("g"), {zarn_ast::ConcreteValue::number(1)}};
    // Only the number of results is checked, not whether the assertion holds; what matters is the
    // state left behind by a run that brought its own fact, `g(1)`.
    const auto results = zarn.run_test(test_with_facts({fact}, 1));
    EXPECT_EQ(results.size(), 1U);
    zarn.with_kb([](const KnowledgeBase& kb) {
        // One rule was loaded and one must remain, and the `g` fact of the test block must not
        // have made `g` an included fact.
        EXPECT_EQ(kb.rules.size(), 1U);
        EXPECT_FALSE(kb.include_facts.contains("g"));
    });
}

TEST(Facade, CopiesSetTheirFactInclusion) {
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {"allow(x: Integer) if member(x) and f(x);\nf(x: Integer) if g(x);"}),
              std::vector<std::string>{});
    // Even the copy that includes all facts leaves `allow` out.
    auto all = zarn.copy_of_kb_with_all_facts();
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->include_facts.contains("allow"));
    EXPECT_TRUE(all->include_facts.contains("member"));

    // This copy also leaves out the names that rules define, here `f` and `allow`. Names without a
    // rule stay in, such as `member` and `g`.
    auto except_rules = zarn.copy_of_kb_with_all_facts_except_rules();
    ASSERT_TRUE(except_rules);
    EXPECT_TRUE(except_rules->include_facts.contains("member"));
    EXPECT_TRUE(except_rules->include_facts.contains("g"));
    // The policy never mentions `has_relation`, so inclusion is not limited to the names found in
    // its text.
    EXPECT_TRUE(except_rules->include_facts.contains("has_relation"));
    EXPECT_FALSE(except_rules->include_facts.contains("f"));
    EXPECT_FALSE(except_rules->include_facts.contains("allow"));

    // The facade's own knowledge base is not touched.
    zarn.with_kb([](const KnowledgeBase& kb) { EXPECT_FALSE(kb.include_facts.contains("member")); });
}

TEST(Facade, SignaturesOfAnEmptyPolicyAreEmpty) {
    zarn_core::Zarn zarn;
    // Nothing has been loaded at this point; the call must succeed with empty lists and not report
    // an error.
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
    // The policy has no rules, so this one signature can come only from the declaration. Comparing
    // the whole list also shows that the two type blocks add none.
    EXPECT_EQ(facts, std::vector<std::string>{"has_role(User, String, Org)"});
}

// What a load says and the signatures read from it, whichever facts the load compiles its rules with.
TEST(Facade, LoadingWithAllFactsChangesNoDiagnosticNorSignature) {
    using zarn_core::zarn::LoadFacts;
    // Signatures are compared by their displayed text and in order, so a mere reordering counts as
    // a change.
    const auto listed = [](const zarn_core::qe::SignatureList& sigs) {
        std::vector<std::string> out;
        for (const auto& s : sigs) {
            out.push_back(zarn_core::qe::signatures::display(s));
        }
        return out;
    };
    const std::vector<std::pair<std::string, bool>> policies = {
        // text, rejected
        {"allow(x: Integer) if member(x) and f(x);\nf(x: Integer) if g(x);", false},
        // A test block that stores `allow` facts: signatures still never fetch `allow` as a fact.
        {"declare allow(User, String, Org);\nactor User {}\nresource Org { roles = [\"admin\"]; }\n"
         "has_role(u: User, \"admin\", o: Org) if is_admin(u, o);\n"
         "allow(u: User, \"read\", o: Org) if has_role(u, \"admin\", o);\n"
         "test \"t\" { setup { allow(User{\"a\"}, \"read\", Org{\"o\"}); } "
         "assert allow(User{\"a\"}, \"read\", Org{\"o\"}); }",
         false},
        {"declare is_admin(User, Org);\nactor User {}\nresource Org {}\nallow(u: User, _, o: Org) if "
         "is_admin(u, o);",
         false},
        // Rejected policies keep their errors.
        {"allow(x) if undefined_rule(x) and", true},
        {"actor User {}\nresource Org { roles = [\"admin\"]; \"admin\" if \"owner\"; }", true},
    };
    // A failed ASSERT returns from the whole test, so the policies after a failing one are not
    // tried. The trace names the policy at fault, since they all share the same assertion lines.
    for (const auto& [policy, rejected] : policies) {
        SCOPED_TRACE(policy);
        zarn_core::Zarn used;
        zarn_core::Zarn all;
        // The messages of the load that names no LoadFacts are the reference; the second load must
        // repeat them exactly, in the same order.
        const auto said = load_test::load(used, {policy});
        ASSERT_EQ(load_test::load(all, {policy}, LoadFacts::AllExceptAllow), said);
        // Ties the table's flag to what really happened: a policy marked as rejected must produce
        // a message, and the others must load silently.
        ASSERT_EQ(!said.empty(), rejected);
        if (rejected) {
            continue;
        }
        all.with_kb([](const KnowledgeBase& kb) {
            EXPECT_FALSE(kb.include_facts.contains("allow"));
            // Holds for the first policy as well, which never names `is_admin`.
            EXPECT_TRUE(kb.include_facts.contains("is_admin"));
        });
        auto from_copy = used.signatures();
        auto from_load = all.signatures();
        ASSERT_TRUE(from_copy) << from_copy.error().message();
        ASSERT_TRUE(from_load) << from_load.error().message();
        EXPECT_EQ(listed(from_load->facts), listed(from_copy->facts));
        EXPECT_EQ(listed(from_load->queries), listed(from_copy->queries));
        // Two empty listings would also be equal, so this makes sure that the comparison had
        // something to compare.
        EXPECT_FALSE(listed(from_load->queries).empty());
    }
}

// The built-in `allow` rules take the signatures of `has_permission` under their own name; the same rules
// written in the policy run their own query, which must give the same signatures.
TEST(Facade, BuiltInAllowSignaturesMatchTheSameRulesWritten) {
    const std::string written =
        "\nallow(actor, action, resource) if has_permission(actor, action, resource);\n"
        "allow(actor, action) if has_permission(actor, action);\n";
    const std::vector<std::string> policies = {
        // Roles, permissions and a relation, as most policies have them.
        "actor User {}\nresource Org { roles = [\"member\", \"owner\"]; permissions = [\"read\"];\n"
        "\"member\" if \"owner\"; \"read\" if \"member\"; }\n"
        "resource Repo { roles = [\"reader\"]; permissions = [\"read\", \"push\"]; relations = { parent: Org "
        "};\n"
        "\"reader\" if \"member\" on \"parent\"; \"read\" if \"reader\"; \"push\" if \"read\" and "
        "\"reader\"; }",
        // `has_permission` rules of its own beside the blocks, of two and of three arguments, one reading
        // `has_permission` facts.
        "actor User {}\nresource Doc { permissions = [\"read\", \"write\"]; roles = [\"editor\"];\n"
        "\"write\" if \"editor\"; }\n"
        "has_permission(_: User, \"read\", d: Doc) if is_public(d, true);\n"
        "has_permission(u: User, \"share\", d: Doc) if has_permission(u, \"write\", d) and owns(u, d);\n"
        "has_permission(u: User, \"login\") if is_active(u);",
    };
    using zarn_core::zarn::LoadFacts;
    for (const auto& policy : policies) {
        SCOPED_TRACE(policy);
        // Both instances end up with the same `allow` rules. `built_in` receives them as a
        // separate source holding the parser's default text, while `own` has them appended to the
        // policy itself.
        zarn_core::Zarn built_in;
        zarn_core::Zarn own;
        // Only warnings: the parameters of both `allow` rules are untyped.
        load_test::load(built_in, {policy, std::string(zarn_ast::parser::default_allow_rules)},
                        LoadFacts::AllExceptAllow);
        load_test::load(own, {policy + written}, LoadFacts::AllExceptAllow);
        const auto expected = signature_lines(own);
        EXPECT_EQ(signature_lines(built_in), expected);
        // Without an `allow` query in the listing, the match above would say nothing about these
        // rules. The searched prefix is the one signature_lines puts before queries.
        EXPECT_TRUE(std::find_if(expected.begin(), expected.end(), [](const std::string& line) {
                        return line.starts_with("query allow(");
                    }) != expected.end());
    }
}

TEST(Facade, CheckTypeAnswersFromTheLoadedPolicy) {
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {"actor User {}\nresource Org { roles = [\"admin\"]; }"}),
              std::vector<std::string>{});
    using zarn_core::Type;
    // An empty result means the types are accepted; a value means they are refused. `Org` in the
    // first place is refused below although it is a declared type, because it is a resource and
    // not an actor.
    EXPECT_EQ(zarn.check_type("has_role", {Type::cls("User"), Type::string_value("admin"), Type::cls("Org")}),
              std::nullopt);
    EXPECT_TRUE(
        zarn.check_type("has_role", {Type::cls("Org"), Type::string_value("admin"), Type::cls("Org")}));
}

// Forgetting the uses leaves the signatures as they were; only the checks of facts lose what they read.
TEST(Facade, ForgettingUseTypesKeepsSignatures) {
    using zarn_core::zarn::LoadFacts;
    const std::string policy =
        "actor User {}\nresource Org { roles = [\"admin\"]; permissions = [\"read\"];\n"
        "\"read\" if \"admin\"; }\nallow(u: User, a: String, o: Org) if has_permission(u, a, o);";
    zarn_core::Zarn kept;
    zarn_core::Zarn forgot;
    ASSERT_EQ(load_test::load(kept, {policy}, LoadFacts::AllExceptAllow), std::vector<std::string>{});
    ASSERT_EQ(load_test::load(forgot, {policy}, LoadFacts::AllExceptAllow), std::vector<std::string>{});
    using zarn_core::Type;
    const std::vector<Type> role{Type::cls("User"), Type::string_value("admin"), Type::cls("Org")};
    // The same arguments pass before the forgetting and fail after it, which pins the change on
    // that one call. A caller that still needs check_type must therefore not forget the use types
    // yet.
    ASSERT_EQ(forgot.check_type("has_role", role), std::nullopt);
    forgot.forget_use_types();
    EXPECT_TRUE(forgot.check_type("has_role", role));
    const auto expected = signature_lines(kept);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(signature_lines(forgot), expected);
}

// The signatures of a knowledge base compiled for them come from the compiled rules: without the written
// bodies they stay the same, for shorthand rules, recursion, negation and comparisons. A knowledge base
// compiled otherwise keeps its bodies, which its signatures compile again.
TEST(Facade, ForgettingRuleBodiesKeepsSignatures) {
    using zarn_core::zarn::LoadFacts;
    const std::vector<std::string> policies = {
        "actor User {}\nresource Org { roles = [\"admin\", \"member\"]; permissions = [\"read\"];\n"
        "relations = { parent: Org };\n\"member\" if \"admin\"; \"member\" if \"member\" on \"parent\";\n"
        "\"read\" if \"member\"; }\nallow(u: User, a: String, o: Org) if has_permission(u, a, o);",
        "actor User {}\nok(x: Integer) if limit(x) and x > 1 and not bad(x);\nbad(x: Integer) if x = 3;",
        "actor User {}\nresource Org { relations = { parent: Org }; }\n"
        "ancestor(a: Org, b: Org) if has_relation(a, \"parent\", b);\n"
        "ancestor(a: Org, c: Org) if has_relation(a, \"parent\", b) and b matches Org and ancestor(b, c);\n"
        "allow(a: Org, _: String, c: Org) if ancestor(a, c);",
    };
    for (const auto& policy : policies) {
        // Each policy runs in both modes, so the call is tested on a knowledge base compiled for
        // signatures and on one that is not.
        for (const LoadFacts facts : {LoadFacts::AllExceptAllow, LoadFacts::Used}) {
            SCOPED_TRACE(policy);
            zarn_core::Zarn kept;
            zarn_core::Zarn forgot;
            // A policy added to the table has to load without any message, or the test stops here.
            ASSERT_EQ(load_test::load(kept, {policy}, facts), std::vector<std::string>{});
            ASSERT_EQ(load_test::load(forgot, {policy}, facts), std::vector<std::string>{});
            // No signatures were requested from `forgot` before this call, so the listing compared
            // below cannot be an earlier result.
            forgot.forget_rule_bodies();
            const auto expected = signature_lines(kept);
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(signature_lines(forgot), expected);
        }
    }
}

} // namespace
