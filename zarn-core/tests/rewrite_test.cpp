/*
 * Checks how shorthand rules inside resource blocks turn into full `has_permission` and `has_role`
 * rules, and which diagnostics appear when they can't. The two table-driven tests append one
 * shorthand line to a shared policy prefix, load it into a fresh Zarn and compare a single string,
 * either a diagnostic or the generated rule. The other tests do their own loading, which lets them
 * look at several diagnostics, at rule flags and source spans, or at the knowledge base through
 * `with_kb`.
 */
#include "load_helpers.hpp"

#include <gtest/gtest.h>

namespace {

const char* const blocks = R"(
actor User {}
resource Organization { roles = ["reader", "admin"]; }
global { roles = ["admin"]; permissions = ["read"]; }
resource Repository {
  roles = ["reader", "admin"];
  permissions = ["read"];
  relations = { parent: Organization, owner: User };
)";

struct Case {
    const char* shorthand;
    const char* expected; // the generated rule's text, or the error's message
};

// Returns one string for either result: the first diagnostic if the load reported one, otherwise
// the text of the sole generated rule. `extra` goes after the closing brace, at the top level of
// the policy.
std::string rewrite(const std::string& shorthand, const std::string& extra = "") {
    zarn_core::Zarn zarn;
    auto diags = load_test::load(zarn, {std::string(blocks) + shorthand + "\n}\n" + extra});
    // Later diagnostics are dropped, so a table case pins only the first problem reported.
    if (!diags.empty()) {
        return diags.front();
    }
    auto perms = load_test::rules_named(zarn, "has_permission");
    auto roles = load_test::rules_named(zarn, "has_role");
    perms.insert(perms.end(), roles.begin(), roles.end());
    // Both rule names were collected, so the shorthand's head may be a role or a permission. With
    // no rule or more than one, the count is returned, such as `0 rules`, and the comparison fails
    // with readable text.
    return perms.size() == 1 ? perms.front() : fmt::format("{} rules", perms.size());
}

// A role becomes a `has_role` call and a permission a `has_permission` call. `on "parent"` binds a
// new variable to the relation's type, ties it to the repository with `has_relation` and asks for
// the role on that variable; a second use in the same rule takes `parent_1`, so the two branches
// don't share a binding. `global` drops the resource argument, and a bare `role` or `permission`
// stays a variable.
TEST(Rewrite, EachShorthandFormAgainstItsLonghandRule) {
    const Case cases[] = {
        {R"("read" if "reader";)",
         R"(has_permission(actor: Actor, "read", repository: Repository) if has_role(actor, "reader", repository);)"},
        {R"("reader" if "reader" on "parent";)",
         R"(has_role(actor: Actor, "reader", repository: Repository) if parent matches Organization and has_relation(repository, "parent", parent) and has_role(actor, "reader", parent);)"},
        {R"("read" if "reader" on "parent" or "admin" on "parent";)",
         R"(has_permission(actor: Actor, "read", repository: Repository) if parent matches Organization and has_relation(repository, "parent", parent) and has_role(actor, "reader", parent) or parent_1 matches Organization and has_relation(repository, "parent", parent_1) and has_role(actor, "admin", parent_1);)"},
        {R"("read" if "owner";)",
         R"(has_permission(actor: Actor, "read", repository: Repository) if actor matches User and has_relation(repository, "owner", actor);)"},
        {R"(permission if "admin";)",
         R"(has_permission(actor: Actor, permission, repository: Repository) if has_role(actor, "admin", repository);)"},
        {R"(role if "admin";)",
         R"(has_role(actor: Actor, role, repository: Repository) if has_role(actor, "admin", repository);)"},
        {R"("read" if permission;)",
         R"(has_permission(actor: Actor, "read", repository: Repository) if has_permission(actor, permission, repository);)"},
        {R"("read" if global "admin";)",
         R"(has_permission(actor: Actor, "read", repository: Repository) if has_role(actor, "admin");)"},
        {R"("read" if is_public(resource) and is_open(actor, 1);)",
         R"(has_permission(actor: Actor, "read", repository: Repository) if is_public(repository) and is_open(actor, 1);)"},
        {R"("read" if expand("reader");)",
         R"(has_permission(actor: Actor, "read", repository: Repository) if has_role(actor, "reader", repository);)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite(c.shorthand), c.expected) << c.shorthand;
    }
}

// Declarations come down `extends` chains, ancestors are listed direct supertypes first, and a block
// reached twice within one resolution is merged once.
TEST(Rewrite, InheritedDeclarationsAndAncestors) {
    // Leaf declares neither `read` nor `reader` itself, so its rule loads only because `read`
    // comes from Mid and `reader` from Base. Base is reached both through Mid and directly, and
    // the empty diagnostics list shows that the second path isn't taken for a duplicate
    // declaration.
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {R"(
actor User {}
resource Base { roles = ["reader"]; }
resource Mid extends Base { permissions = ["read"]; }
resource Leaf extends Mid, Base { "read" if "reader"; }
)"}),
              std::vector<std::string>{});
    EXPECT_EQ(load_test::rules_named(zarn, "has_permission"),
              std::vector<std::string>{
                  R"(has_permission(actor: Actor, "read", leaf: Leaf) if has_role(actor, "reader", leaf);)"});
    zarn.with_kb([](const zarn_core::KnowledgeBase& kb) {
        auto names = [&](const char* block) {
            std::vector<std::string> out;
            for (const auto& a : kb.resource_blocks.at(block).ancestors) {
                out.push_back(a->text());
            }
            return out;
        };
        EXPECT_EQ(names("Leaf"), (std::vector<std::string>{"Resource", "Mid", "Base"}));
        EXPECT_EQ(names("Mid"), (std::vector<std::string>{"Resource", "Base"}));
        EXPECT_EQ(names("User"), (std::vector<std::string>{"Actor", "Resource"}));
        std::vector<std::string> declared;
        for (const auto& [name, _] : kb.resource_blocks.at("Leaf").declarations) {
            declared.push_back(name);
        }
        EXPECT_EQ(declared, (std::vector<std::string>{"read", "reader"}));
        EXPECT_TRUE(kb.resource_blocks.at("Base").declarations.contains("reader"));
        // Inheritance runs one way: Mid's `read` reaches Leaf but must not appear in Base.
        EXPECT_FALSE(kb.resource_blocks.at("Base").declarations.contains("read"));
    });
    // The same name inherited as another kind.
    EXPECT_EQ(load_test::load(R"(
resource Base { roles = ["x"]; }
resource Leaf extends Base { permissions = ["x"]; }
)"),
              std::vector<std::string>{"Multiple \"x\" declarations in `Leaf` resource block. @ 2:26"});
}

TEST(Rewrite, AnnotationsAndPositionCarryOver) {
    zarn_core::Zarn zarn;
    const std::string text = "resource Doc { roles = [\"r\"]; @nonrec @noinline \"r\" if f(); }";
    ASSERT_EQ(load_test::load(zarn, {text}), std::vector<std::string>{});
    zarn.with_kb([&](const zarn_core::KnowledgeBase& kb) {
        const auto& rule = *kb.rules.definitions.back();
        EXPECT_TRUE(rule.nonrec);
        EXPECT_TRUE(rule.noinline);
        EXPECT_FALSE(rule.is_default_allow);
        const auto* span = rule.source_info.span();
        ASSERT_NE(span, nullptr);
        // The span is a half-open range of offsets into the source, so `right - left` is its
        // length. It covers the quoted head alone, not the annotations before it or the condition
        // after it.
        EXPECT_EQ(text.substr(span->left, span->right - span->left), "\"r\"");
    });
}

// The resource variable is elsewhere the block's name in lower case, as in `repository`. Here
// `org` would repeat the type's name, and `Actor` would give `actor`, which the first parameter
// already uses, so they become `org_instance` and `actor_var`. Global rules have no resource
// parameter, yet `resource` in a body still needs a name and becomes `global_instance`.
TEST(Rewrite, GlobalBlockAndVariableNames) {
    zarn_core::Zarn zarn;
    auto diags = load_test::load(zarn, {R"(
global { roles = ["admin"]; permissions = ["read"]; "read" if "admin"; "read" if f(resource); }
resource org { roles = ["r"]; "r" if g(resource); }
resource Actor { roles = ["r"]; "r" if h(resource); }
)"});
    EXPECT_EQ(diags, std::vector<std::string>{});
    EXPECT_EQ(
        load_test::rules_named(zarn, "has_permission"),
        (std::vector<std::string>{R"(has_permission(actor: Actor, "read") if has_role(actor, "admin");)",
                                  R"(has_permission(actor: Actor, "read") if f(global_instance);)"}));
    EXPECT_EQ(
        load_test::rules_named(zarn, "has_role"),
        (std::vector<std::string>{R"(has_role(actor: Actor, "r", actor_var: Actor) if h(actor_var);)",
                                  R"(has_role(actor: Actor, "r", org_instance: org) if g(org_instance);)"}));
}

// In `"read" if "zzz"` the body follows ten characters, hence 9:11, and the operand of `on` in
// `"read" if "reader" on prnt` is at 9:23. The advice depends on the word: a bare `reader` is a
// declared name, so the quoted form is suggested, while `rol` gets the list of allowed keywords.
// `"raeder"` is close to a declared name, but `"zzz"` is close to none and gets the advice to
// declare it.
TEST(Rewrite, ErrorsWithTheirMessages) {
    const Case cases[] = {
        {R"("parent" if "admin";)",
         R"(Cannot imply relation "parent". Try replacing "parent" with a role or permission @ 9:1)"},
        {R"(relation if "admin";)", "Only `role` and `permission` can implied generically @ 9:1"},
        {R"(1 if "admin";)", "Unsupported rule head: 1 @ 9:1"},
        {R"(reader if "admin";)",
         R"(Keyword `reader` is not allowed in resource blocks. Did you mean to use a string "reader" instead? @ 9:1)"},
        {R"(rol if "admin";)",
         "Keyword `rol` is not allowed. Resource blocks only support `role`, `permission` as keywords @ 9:1"},
        {R"("read" if relation;)", "Only `role` and `permission` can be used in generic implications @ 9:11"},
        {R"("read" if "reader" on "admin";)", "Only declared relations can be used on the right-hand side of "
                                              "`on`, e.g. `role on \"parent\" @ 9:23"},
        {R"("read" if "reader" on parent;)",
         R"(Keyword `parent` is not allowed in resource blocks. Did you mean to use a string "parent" instead? @ 9:23)"},
        {R"("read" if "reader" on prnt;)", "Keyword `prnt` is not allowed on the right-hand side of `on`. "
                                           "The right-hand side only supports declared "
                                           "relations, e.g. `role on \"parent\"` @ 9:23"},
        {R"("read" if is_public(actr);)",
         "`actr` is not a valid variable in this context. Resource block predicates can only use `actor` and "
         "`resource` as variables @ 9:11"},
        {R"("read" if "raeder";)",
         R"(Term "raeder" is not declared in the 'Repository' resource block. Did you mean "reader"? @ 9:11)"},
        {R"("read" if "zzz";)", "Term \"zzz\" is not declared in the 'Repository' resource block. Did you "
                                "mean to declare it as a role, "
                                "permission, or relation? @ 9:11"},
        {R"("read" if global "owner";)", "Term \"owner\" is not declared in the 'global' resource block. Did "
                                         "you mean to declare it as a role, "
                                         "permission, or relation? @ 9:18"},
        {R"("read" if expand("a", "b");)", R"(Unsupported rule: expand("a", "b") @ 9:11)"},
        // The head is checked first: a wrong body is not reported with it.
        {R"("parent" if "zzz";)",
         R"(Cannot imply relation "parent". Try replacing "parent" with a role or permission @ 9:1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite(c.shorthand), c.expected) << c.shorthand;
    }
}

// A relation used directly must lead to an actor, while one after `on` only needs a resource
// block. Org exists but is no actor, and Team and Folder have no block at all, so each gets its
// own message. All three come from one load, so one bad rule doesn't keep later ones from being
// checked.
TEST(Rewrite, RelationTypeMustBeAnActorBlock) {
    zarn_core::Zarn zarn;
    auto diags = load_test::load(zarn, {R"(
resource Org {}
resource Repo {
  roles = ["reader"];
  relations = { owner: Org, team: Team, parent: Folder };
  "reader" if "owner";
  "reader" if "team";
  "reader" if "reader" on "parent";
}
)"});
    EXPECT_EQ(
        diags,
        (std::vector<std::string>{
            "Repo: Relations can only be used to grant roles/permissions to actors, e.g. `\"read\" if "
            "\"owner\"`. Relation \"owner\" has a related resource of type 'Org', which is not an actor. "
            "Either make sure 'Org' is an actor `actor Org { }`, or replace \"owner\" with a declared "
            "role or permission. @ 6:15",
            "Repo: Relation \"team\" has type 'Team', but no such actor block exists. Try declaring one: "
            "`actor Team { }` @ 7:15",
            "Repo: Relation \"parent\" in rule body `\"reader\" on \"parent\"` has type 'Folder', but no "
            "such resource block exists. Try declaring one: `resource Folder { }` @ 8:27",
        }));
}

// Goes through `diagnostic_load` rather than the string helpers, because the edits hang on the
// diagnostic objects and not on their messages.
TEST(Rewrite, SuggestionsCarryTheirEdits) {
    zarn_core::Zarn zarn;
    const std::string text = std::string(blocks) + "rol if \"raeder\";\n\"read\" if is_public(actr);\n}\n";
    auto diags = zarn.diagnostic_load(load_test::sources({text}));
    ASSERT_EQ(diags.size(), 2U);
    auto s0 = diags[0].suggestion();
    ASSERT_TRUE(s0);
    EXPECT_EQ(s0->title, "Replace with 'role'");
    EXPECT_EQ(*s0->edit, "role");
    auto s1 = diags[1].suggestion();
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->title, "Replace with 'actor'");
    EXPECT_EQ(*s1->edit, "actor");
    // The edit covers the variable only, not the whole call.
    const auto* span = s1->edit.source_info.span();
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(text.substr(span->left, span->right - span->left), "actr");
}

// The bare words need at least one declaration of their kind in the block. The diagnostic points
// at the start of the block, 1:1, rather than at the rule.
TEST(Rewrite, NoRolesOrPermissionsDeclared) {
    EXPECT_EQ(load_test::load("resource Doc { permissions = [\"read\"]; role if \"read\"; }"),
              std::vector<std::string>{"No roles declared on resource `Doc` @ 1:1"});
    EXPECT_EQ(load_test::load("resource Doc { roles = [\"r\"]; \"r\" if permission; }"),
              std::vector<std::string>{"No permissions declared on resource `Doc` @ 1:1"});
}

} // namespace
