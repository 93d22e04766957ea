/*
 * Loads small policies through the Zarn facade and compares the diagnostics, in order, with
 * "message @ line:column" strings. The stages show in that order: parse and declaration errors
 * come first, then the validations, and an error that stops the load leaves the compiled rules
 * empty. Where the list is not enough, a test looks into the knowledge base through with_kb. A
 * Zarn keeps what it has loaded, so tests about accumulated state hold one instance, while
 * load(text) uses a new one per call.
 */
#include "load_helpers.hpp"

#include <gtest/gtest.h>

namespace {

using Diags = std::vector<std::string>;

TEST(LoadPipeline, EmptyLoadGivesNothing) {
    zarn_core::Zarn zarn;
    // No sources at all and one source with empty text are different inputs; both must stay
    // silent.
    EXPECT_EQ(load_test::load(zarn, {}), Diags{});
    EXPECT_EQ(load_test::load(""), Diags{});
}

// Repeating a name is an error only when the two declarations disagree. "reader" twice as a role
// passes, and so does `parent: Folder` in two blocks, but "owner" as role and relation, or
// `parent` with types Folder and Org, is reported at the second one.
TEST(LoadPipeline, DeclarationItemsAndTheirErrors) {
    // Columns show what each message points at. In the first row `relations` starts at column 14
    // and its list at 26, so a wrong shape is reported at the value; an unknown name such as
    // `role` is reported at the name, column 14.
    const struct {
        const char* policy;
        Diags expected;
    } cases[] = {
        {R"(resource R { relations = ["a", "b"]; })",
         {"Expected 'relations' declaration to be a dictionary; found a list @ 1:26"}},
        {R"(resource R { roles = { a: B }; })",
         {"Expected 'roles' declaration to be a list of strings; found a dictionary @ 1:22"}},
        {R"(resource R { permissions = { a: B }; })",
         {"Expected 'permissions' declaration to be a list of strings; found a dictionary @ 1:28"}},
        {R"(resource R { role = ["a"]; })",
         {"Unexpected declaration 'role'. Did you mean for this to be 'roles = [ ... ];' or 'permissions = [ "
          "... "
          "];'? @ 1:14"}},
        {R"(resource R { relation = { a: B }; })",
         {"Unexpected declaration 'relation'. Did you mean for this to be 'relations = { ... };'? @ 1:14"}},
        {R"(resource R { roles = ["owner"]; relations = { owner: User }; })",
         {"Multiple \"owner\" declarations in `R` resource block. @ 1:54"}},
        {R"(resource R { roles = ["reader", "reader"]; })", {}},
        {"resource R { relations = { parent: Folder }; }\nresource R { relations = { parent: Org }; }",
         {"Multiple \"parent\" declarations in `R` resource block. @ 2:36"}},
        {"resource R { relations = { parent: Folder }; }\nresource R { relations = { parent: Folder }; }",
         {}},
        {"declare f();", {"Cannot store 0-argument facts in Vek Cloud: declare f(): f() @ 1:9"}},
    };
    for (const auto& c : cases) {
        // Each row gets its own Zarn, so the many blocks named R do not merge across rows.
        EXPECT_EQ(load_test::load(c.policy), c.expected) << c.policy;
    }
}

// The suggestion depends on the shape of the value as well as the name. A list with a name close
// to `roles` or `permissions` gets that word and "xyzzy" gets none, while a dictionary gets
// `relations` whatever its name, as "anything" shows.
TEST(LoadPipeline, DeclarationNameSuggestions) {
    const struct {
        const char* policy;
        std::optional<std::string> edit;
    } cases[] = {
        {R"(resource R { role = ["a"]; })", "roles"},
        {R"(resource R { permission = ["a"]; })", "permissions"},
        {R"(resource R { xyzzy = ["a"]; })", std::nullopt},
        {R"(resource R { relation = { a: B }; })", "relations"},
        {R"(resource R { anything = { a: B }; })", "relations"},
    };
    for (const auto& c : cases) {
        zarn_core::Zarn zarn;
        auto diags = zarn.diagnostic_load(load_test::sources({c.policy}));
        ASSERT_EQ(diags.size(), 1U) << c.policy;
        auto s = diags[0].suggestion();
        // Checks presence on both sides first, so the block below may skip rows without a
        // suggestion and still catch a missing one.
        EXPECT_EQ(s.has_value(), c.edit.has_value()) << c.policy;
        if (s && c.edit) {
            EXPECT_EQ(*s->edit, *c.edit);
            EXPECT_EQ(s->title, fmt::format("Replace with '{}'", *c.edit));
        }
    }
}

TEST(LoadPipeline, OrderAcrossSourcesAndStops) {
    // The entries follow the stages rather than the sources, and the text form carries no file
    // name: 1:3 is in the first source, the 2:14 entries are in the second. The type messages for
    // x and y come after the singleton message.
    zarn_core::Zarn zarn;
    // The first source fails to parse, the second has a bad declaration; both stop the load after the
    // validations, so the singleton from the validations is the last entry.
    EXPECT_EQ(load_test::load(zarn, {"f(", "resource R { relations = [\"a\"]; }\nf(x) if g(x, y);"}),
              (Diags{"hit the end of the file unexpectedly. Did you forget a semi-colon @ 1:3",
                     "Expected 'relations' declaration to be a dictionary; found a list @ 1:26",
                     "Singleton variable y is unused or undefined; did you mean x? @ 2:14",
                     "No type found for `x`. Try adding a type annotation. @ 2:3",
                     "No type found for `y`. Try adding a type annotation. @ 2:14"}));
    // Nothing was rewritten or compiled.
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        // The rule f was stored before the load stopped, so it is present even though nothing was
        // compiled.
        EXPECT_EQ(kb.rules.size(), 1U);
        EXPECT_TRUE(kb.compiled_rules->empty());
    });
}

TEST(LoadPipeline, SingletonsDoNotStopTheLoad) {
    zarn_core::Zarn zarn;
    // x occurs in head and body, while abc occurs once and is reported, with its own name in the
    // suggested `_abc`.
    EXPECT_EQ(load_test::load(zarn, {"f(x: Integer, abc: Integer) if g(x);"}),
              Diags{"Singleton variable abc is unused or undefined; try renaming to _abc or _ @ 1:15"});
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        // Adds both collections because a compiled rule may land in either one, and the test is
        // concerned only with the load having gone on to compile it.
        EXPECT_EQ(kb.compiled_rules->size() + kb.static_rules->size(), 1U);
    });
}

TEST(LoadPipeline, RewritingErrorsStopBeforeCompilation) {
    zarn_core::Zarn zarn;
    EXPECT_EQ(
        load_test::load(zarn, {"resource R { roles = [\"a\"]; \"b\" if \"a\"; }\nf(x: Integer) if g(x);"}),
        Diags{"Term \"b\" is not declared in the 'R' resource block. Did you mean \"a\"? @ 1:29"});
    // The rule f in the same text has no error of its own, yet it is not compiled either.
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) { EXPECT_TRUE(kb.compiled_rules->empty()); });
}

// U is opened as an actor in one source and as a resource in the other. The shorthand rule in the
// second source uses the role "a" from the first, so blocks have to be merged before shorthand is
// rewritten.
TEST(LoadPipeline, BlocksMergeAcrossLinesAndSources) {
    zarn_core::Zarn zarn;
    EXPECT_EQ(load_test::load(zarn, {"actor U { roles = [\"a\"]; }",
                                     "resource U { permissions = [\"p\"]; \"p\" if \"a\"; }\n"
                                     "global { roles = [\"g\"]; }"}),
              Diags{});
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        const auto& u = kb.resource_blocks.at("U");
        std::vector<std::string> ext;
        for (const auto& e : u.extends) {
            ext.push_back(e->text());
        }
        // The merged block extends both bases, one from each keyword.
        EXPECT_EQ(ext, (std::vector<std::string>{"Actor", "Resource"}));
        // One role and one permission, each from a different source.
        EXPECT_EQ(u.declarations.size(), 2U);
        EXPECT_TRUE(kb.resource_blocks.at("global").extends.empty());
        EXPECT_EQ(load_test::rules_named(zarn_core::Zarn(), "x"), std::vector<std::string>{});
    });
    // Since "a" is a role of U, the shorthand `"p" if "a"` becomes a has_permission rule whose
    // body asks for has_role on the same resource.
    EXPECT_EQ(
        load_test::rules_named(zarn, "has_permission"),
        std::vector<std::string>{"has_permission(actor: Actor, \"p\", u: U) if has_role(actor, \"a\", u);"});
}

TEST(LoadPipeline, RelationsDeclareInKeyOrder) {
    zarn_core::Zarn zarn;
    EXPECT_EQ(load_test::load(zarn, {"resource R { relations = { parent: A, owner: B }; }"}), Diags{});
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        const auto& decls = kb.resource_blocks.at("R").declarations;
        ASSERT_EQ(decls.size(), 2U);
        // The policy writes `parent` before `owner`; the declarations iterate by key, so `owner`
        // comes first.
        EXPECT_EQ(decls.begin()->first, "owner");
        EXPECT_EQ(decls.begin()->second->as_relation()->type, "B");
    });
}

TEST(LoadPipeline, FixturesAndTests) {
    zarn_core::Zarn zarn;
    const std::string policy = R"(actor User { roles = ["admin"]; }
test fixture base { has_role(User{"a"}, "admin", User{"b"}); }
test fixture base { has_role(User{"c"}, "admin", User{"d"}); }
test fixture extra { has_role(User{"e"}, "admin", User{"f"}); }
test "t" {
  setup { fixture base; fixture missing; has_role(User{"x"}, "viewer", User{"y"}); }
  assert has_role(User{"c"}, "admin", User{"d"});
}
)";
    EXPECT_EQ(
        load_test::load(zarn, {policy}),
        (Diags{
            "Fixture `base` already defined; fixture names must be unique @ 3:14",
            "Fixture `missing` not found @ 6:33", "Fixture `extra` is unused. @ 4:14",
            "Failed to match against has_role(Actor, \"admin\", User)\nExpected parameter 2 to be \"admin\", "
            "but it was \"viewer\" @ 6:42"}));
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        ASSERT_EQ(kb.tests.size(), 1U);
        // The later definition of the fixture is the one used.
        std::vector<std::string> facts;
        for (const auto& f : kb.tests[0]->facts) {
            facts.push_back(zarn_ast::formatting::to_zarn(*f));
        }
        // One fact from the later `base` plus the "viewer" fact written in the setup, which is
        // kept although it was reported. Joining both `base` definitions would give three.
        EXPECT_EQ(facts.size(), 2U);
        EXPECT_NE(std::find(facts.begin(), facts.end(), "has_role(User{\"c\"}, \"admin\", User{\"d\"});"),
                  facts.end());
        // The load uses the default LoadFacts::Used: has_role occurs in this policy and is
        // included, has_relation does not occur and is left out.
        EXPECT_TRUE(kb.include_facts.contains("has_role"));
        EXPECT_FALSE(kb.include_facts.contains("has_relation"));
    });
}

TEST(LoadPipeline, SecondLoadAddsToTheFirst) {
    zarn_core::Zarn zarn;
    EXPECT_EQ(load_test::load(zarn, {"f(x: Integer) if g(x);"}), Diags{});
    EXPECT_EQ(load_test::load(zarn, {"h(x: Integer) if g(x);"}), Diags{});
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) { EXPECT_EQ(kb.rules.size(), 2U); });
}

TEST(LoadPipeline, ExtendsCyclesAndChains) {
    // Both blocks lie on the cycle, but it is reported once, at the first of them.
    EXPECT_EQ(load_test::load("resource A extends B {}\nresource B extends A {}"),
              Diags{"Cyclic extends in resources A, B @ 1:1"});
    EXPECT_EQ(load_test::load("resource Repo extends Missing {}"),
              Diags{"Resource Missing found in extends chain [Repo, Missing] for Repo, but the resource does "
                    "not exist. "
                    "Try declaring one `resource Missing { ... }` @ 1:1"});

    // Builds n + 1 resources, C0 to Cn, each extending the next and the last extending nothing.
    // chain(8) therefore has nine names and chain(9) ten. The doubled braces are the fmt escape
    // for a literal `{}`.
    auto chain = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            text += fmt::format("resource C{} extends C{} {{}}\n", i, i + 1);
        }
        return text + fmt::format("resource C{} {{}}\n", n);
    };
    // A chain of nine names resolves; the tenth is refused.
    EXPECT_EQ(load_test::load(chain(8)), Diags{});
    EXPECT_EQ(
        load_test::load(chain(9)),
        Diags{"Extends chain exceeds limit of 10 in resources C0, C1, C2, C3, C4, C5, C6, C7, C8, C9 @ 1:1"});
}

// A cycle hidden behind a reported chain error survives into the type checks; they must still end.
TEST(LoadPipeline, TypeChecksTerminateOnCyclicExtends) {
    zarn_core::Zarn zarn;
    auto diags = load_test::load(zarn, {"resource A extends B {}\nresource B extends A {}"});
    ASSERT_EQ(diags.size(), 1U);
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        using zarn_core::Type;
        EXPECT_TRUE(kb.is_subtype_of(Type::cls("A"), Type::cls("B")));
        // Org is not on the cycle, so the search has to exhaust A and B and then stop, instead of
        // ending early on a match.
        EXPECT_FALSE(kb.is_subtype_of(Type::cls("A"), Type::cls("Org")));
        // The result includes the starting type itself, and each name once despite the cycle.
        EXPECT_EQ(zarn_core::kb::types_of(kb.resource_blocks, "A"), (std::set<std::string>{"A", "B"}));
    });
}

} // namespace
