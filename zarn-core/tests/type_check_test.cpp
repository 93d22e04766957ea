/*
 * Loads small policies and checks the type information the knowledge base derives from them.
 * Blocks and rule bodies leave recorded uses, each a predicate call with the types of its
 * arguments, and check_type and check_fact compare given arguments with what the policy expects.
 * The tests cover subtyping, the wording of mismatch messages, type name suggestions and how
 * variable types narrow inside a rule. Most of them share one set of blocks, so a change there
 * reaches many expected strings.
 */
#include "load_helpers.hpp"

#include <gtest/gtest.h>

namespace {

using zarn_core::KnowledgeBase;
using zarn_core::Type;
using zarn_core::kb::UseType;

// A facade loaded with `policy`, which must load without diagnostics.
zarn_core::Zarn loaded(const std::string& policy) {
    // EXPECT_EQ does not stop the test, so a policy with diagnostics still yields a facade and
    // later checks fail as well.
    zarn_core::Zarn zarn;
    EXPECT_EQ(load_test::load(zarn, {policy}), std::vector<std::string>{}) << policy;
    return zarn;
}

// The recorded uses of `name` as "text: types".
std::vector<std::string> uses_of(const zarn_core::Zarn& zarn, const std::string& name) {
    return zarn.with_kb([&](const KnowledgeBase& kb) {
        std::vector<std::string> out;
        auto it = kb.use_types.uses.find(name);
        // A predicate without recorded uses gives an empty list, which the tests compare like any
        // other result.
        if (it == kb.use_types.uses.end()) {
            return out;
        }
        for (const UseType& u : it->second) {
            std::string types;
            for (const auto& t : u.types) {
                types += (types.empty() ? "" : ", ") + t.to_string();
            }
            // The strings are built inside the callback, so the result holds no reference into the
            // knowledge base.
            out.push_back(*u.text + ": " + types);
        }
        return out;
    });
}

const char* const blocks = R"(
actor User {}
resource Org { roles = ["admin", "member"]; }
resource Repo { roles = ["member"]; relations = { parent: Org }; }
global { roles = ["admin"]; permissions = ["read"]; relations = { boss: User }; }
)";

TEST(TypeCheck, Subtypes) {
    auto zarn = loaded(blocks);
    zarn.with_kb([](const KnowledgeBase& kb) {
        const auto user = Type::cls("User");
        // An actor also counts as a Resource, though its block says actor. The relation runs one
        // way, as the next check shows.
        EXPECT_TRUE(kb.is_subtype_of(user, Type::cls("Resource")));
        EXPECT_FALSE(kb.is_subtype_of(Type::cls("Resource"), user));
        EXPECT_TRUE(kb.is_subtype_of(user, Type::any()));
        EXPECT_FALSE(kb.is_subtype_of(Type::any(), user));
        // A string literal type sits below String, but two different literals are unrelated.
        EXPECT_TRUE(kb.is_subtype_of(Type::string_value("x"), Type::cls("String")));
        EXPECT_FALSE(kb.is_subtype_of(Type::string_value("x"), Type::string_value("y")));
        EXPECT_FALSE(kb.is_subtype_of(Type::cls("Integer"), Type::cls("String")));
    });
}

TEST(TypeCheck, ArgumentAgainstParameter) {
    auto zarn = loaded(blocks);
    zarn.with_kb([](const KnowledgeBase& kb) {
        // The receiver is the parameter's type and the last argument is the type passed in. The
        // number in the middle is only the position named in the message.
        EXPECT_EQ(Type::cls("Org").check(kb, 2, Type::cls("User")),
                  "Expected parameter 2 to be of type Org, but it was User");
        EXPECT_EQ(Type::string_value("admin").check(kb, 2, Type::string_value("member")),
                  "Expected parameter 2 to be \"admin\", but it was \"member\"");
        EXPECT_EQ(Type::string_value("admin").check(kb, 2, Type::cls("Integer")),
                  "Expected parameter 2 to be a String, but it was Integer");
        // A String of unknown value is accepted where a literal is expected, since it may turn out
        // to be that literal. An Integer, as above, cannot.
        EXPECT_EQ(Type::string_value("admin").check(kb, 2, Type::cls("String")), std::nullopt);
        EXPECT_EQ(Type::any().check(kb, 1, Type::cls("User")), std::nullopt);
    });
}

TEST(TypeCheck, PredicateChecksAndTheirMessages) {
    // Both calls of p take two arguments, yet the expected message for three arguments states that
    // count once, not once per use. The rule for z makes a call without arguments a known use of
    // r.
    auto zarn = loaded(std::string(blocks) + "a(x: Integer) if p(x, 1) and p(x, 2) and q(x);\nz() if r();\n");
    const struct {
        const char* name;
        std::vector<Type> args;
        std::optional<std::string> expected;
    } cases[] = {
        {"p",
         {Type::cls("Integer"), Type::cls("Integer"), Type::cls("Integer")},
         "Policy expects predicate p to be used with 2 arguments"},
        {"q", {}, "Policy expects predicate q to be used with 1 argument"},
        {"nothing",
         {Type::cls("User"), Type::string_value("x")},
         "nothing(User, \"x\") is not used in policy.\nHelp: use this fact in your policy, or add `declare "
         "nothing(User, \"x\");` to your policy to force Vek to accept facts of this type."},
        {"r", {}, std::nullopt},
        {"has_role", {Type::cls("User"), Type::string_value("admin"), Type::cls("Org")}, std::nullopt},
        {"has_role", {Type::cls("User"), Type::string_value("admin")}, std::nullopt},
        {"has_relation", {Type::cls("Repo"), Type::string_value("parent"), Type::cls("Org")}, std::nullopt},
    };
    // has_role passes with three arguments through the roles of Org, and with two through the
    // global role admin, which has no resource argument.
    for (const auto& c : cases) {
        EXPECT_EQ(zarn.check_type(c.name, c.args), c.expected) << c.name;
    }
}

TEST(TypeCheck, FactsAgainstTheRolesOfABlock) {
    auto zarn = loaded(std::string(blocks) + "resource Team { roles = [\"admin\"]; }\n");
    zarn.with_kb([](const KnowledgeBase& kb) {
        using zarn_ast::ConcreteValue;
        // The actor stays User u and the resource id stays o, so the cases differ only in role and
        // resource type.
        auto fact = [](std::string role, std::string tag) {
            return zarn_ast::Fact{zarn_ast::Symbol("has_role"),
                                  {ConcreteValue::literal("User", "u"),
                                   ConcreteValue::string(std::move(role)), ConcreteValue::literal(tag, "o")}};
        };
        EXPECT_EQ(kb.check_fact(fact("admin", "Org")), std::nullopt);
        // A literal tagged String is the string value itself.
        EXPECT_EQ(kb.check_fact(zarn_ast::Fact{zarn_ast::Symbol("has_role"),
                                               {ConcreteValue::literal("User", "u"),
                                                ConcreteValue::literal("String", "admin"),
                                                ConcreteValue::literal("Org", "o")}}),
                  std::nullopt);
        // The fact fails against each candidate, and the message lists them by role and then by
        // resource, not in block order. Against Org the third argument would fail too, but only
        // the first mismatch, parameter 2, is reported. The closing line comes from the
        // two-argument form of the global role.
        EXPECT_EQ(kb.check_fact(fact("viewer", "Repo")),
                  "Failed to match against has_role(Actor, \"admin\", Org)\nExpected parameter 2 to be "
                  "\"admin\", but it "
                  "was \"viewer\"\n"
                  "Failed to match against has_role(Actor, \"admin\", Team)\nExpected parameter 2 to be "
                  "\"admin\", but "
                  "it was \"viewer\"\n"
                  "Failed to match against has_role(Actor, \"member\", Org)\nExpected parameter 2 to be "
                  "\"member\", but "
                  "it was \"viewer\"\n"
                  "Failed to match against has_role(Actor, \"member\", Repo)\nExpected parameter 2 to be "
                  "\"member\", but "
                  "it was \"viewer\"\n"
                  "Policy expects predicate has_role to be used with 2 arguments");
    });
}

TEST(TypeCheck, TypesOfAndSuggestions) {
    auto zarn = loaded(std::string(blocks) + "actor Admin extends User {}\nresource Organization {}\n");
    zarn.with_kb([](const KnowledgeBase& kb) {
        // Actor expands to the declared actor types, including the one that extends User, while a
        // concrete type such as Org gives just itself.
        EXPECT_EQ(zarn_core::kb::types_of(kb.resource_blocks, "Actor"),
                  (std::set<std::string>{"Admin", "User"}));
        EXPECT_EQ(zarn_core::kb::types_of(kb.resource_blocks, "Org"), (std::set<std::string>{"Org"}));
        auto suggest = [&](const char* name) {
            return kb.suggest_type_name(zarn_ast::into_ast(zarn_ast::Symbol(name)));
        };
        EXPECT_EQ(suggest("Strng"), "String");
        // Edit distance alone would not link these: int is four letters short of integer. The same
        // holds for size_t below.
        EXPECT_EQ(suggest("INT"), "Integer");
        EXPECT_EQ(suggest("Boolen"), "Boolean");
        EXPECT_EQ(suggest("size_t"), "Integer");
        // Types declared in the policy are candidates too, not just the built-in ones.
        EXPECT_EQ(suggest("Organisation"), "Organization");
        EXPECT_EQ(suggest("xyz"), std::nullopt);
        // The comparison is on a vector, so order counts: the type itself comes first, and Actor
        // comes before the extended User.
        const auto& supers = kb.use_types.supertypes.at("Admin");
        EXPECT_EQ(supers, (std::vector<Type>{Type::cls("Admin"), Type::cls("Actor"), Type::cls("User"),
                                             Type::cls("Resource")}));
    });
}

TEST(UseTypes, RecordedFromRulesAndBlocks) {
    zarn_core::Zarn zarn;
    // In f, y has no type, so h(y) is recorded with `_`. In f2 the match on Org comes before h(y)
    // and supplies the type. In k the match narrows y only within its own branch of the or, so the
    // second m(y) stays `_`.
    const auto diags =
        load_test::load(zarn, {std::string(blocks) +
                               R"(allow(actor: User, "read", repo: Repo) if has_role(actor, "member", repo);
f(x: Integer, y) if g(x) and h(y);
f2(x: Integer, y) if g(x) and y matches Org and h(y);
k(y) if (y matches User and m(y)) or m(y);
n(x: Integer, y: Integer) if y > 5 and c(y) and x != 5 and d(y, x);
u(x: Integer) if x matches User and x matches Org and e(x);
)"});
    EXPECT_EQ(diags, std::vector<std::string>{"No type found for `y`. Try adding a type annotation. @ 7:15"});
    const auto uses = uses_of(zarn, "has_role");
    // Only the first entry is compared, because the role declarations in the blocks concern
    // has_role as well.
    EXPECT_EQ(uses.front(), "has_role(actor, \"member\", repo): User, \"member\", Repo");
    EXPECT_EQ(uses_of(zarn, "h"), (std::vector<std::string>{"h(y): _", "h(y): Org"}));
    EXPECT_EQ(uses_of(zarn, "m"), (std::vector<std::string>{"m(y): User", "m(y): _"}));
    // Types follow the order of the call, y before x, and the comparisons with numbers leave both
    // as Integer.
    EXPECT_EQ(uses_of(zarn, "d"), (std::vector<std::string>{"d(y, x): Integer, Integer"}));
    // An Integer cannot also match User and Org, so the contradictory body of u records no use of
    // e.
    EXPECT_EQ(uses_of(zarn, "e"), (std::vector<std::string>{}));
    // The relation parent of Repo gives the single entry, and the global relation boss adds none.
    EXPECT_EQ(uses_of(zarn, "has_relation"),
              (std::vector<std::string>{"has_relation(Repo, \"parent\", Org): Repo, \"parent\", Org"}));
    // A global permission is recorded with two arguments, the actor and the name, as no resource
    // is involved.
    EXPECT_EQ(uses_of(zarn, "has_permission"),
              (std::vector<std::string>{"has_permission(Actor, \"read\"): Actor, \"read\""}));
}

TEST(UseTypes, LookupByCallPosition) {
    const std::string policy = "f(x: Integer) if g(x) and g(1);";
    zarn_core::Zarn zarn;
    ASSERT_EQ(load_test::load(zarn, {policy}), std::vector<std::string>{});
    zarn.with_kb([&](const KnowledgeBase& kb) {
        const auto& uses = kb.use_types.uses.at("g");
        // The size must be asserted before uses[1] is read. ASSERT_EQ returns from the lambda
        // only, which works because the lambda returns void.
        ASSERT_EQ(uses.size(), 2U);
        // Both calls share the name g, so only the source position can tell g(x) from g(1).
        const auto found = kb.use_types.for_call("g", uses[1].text.source_info);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found->text, "g(1)");
        // A temporary variable's source info belongs to no call in the policy text, so the lookup
        // finds nothing even though g has uses.
        EXPECT_FALSE(kb.use_types.for_call("g", zarn_ast::SourceInfo::temporary_variable()));
    });
}

} // namespace
