/*
 * Loads small policies and compares the diagnostics that come back, covering variables used once,
 * variables without a type, unknown type names and variables used only under negation. The table
 * test goes through load_test::load and compares whole lists of text with positions, so the order
 * counts and an extra finding fails the case. The tests that inspect fixes call diagnostic_load on
 * a Zarn of their own, because they need the suggestion's title, its edit text and the span it
 * applies to. The last test checks that extreme nesting ends in an ordinary error.
 */
#include "load_helpers.hpp"

#include <gtest/gtest.h>

namespace {

using Diags = std::vector<std::string>;

struct Case {
    const char* policy;
    // The complete list in reported order; an empty one means that the policy must load without
    // diagnostics.
    Diags expected;
};

// Policies whose only diagnostics come from the rule validations; "@ line:column" is where each points.
TEST(Validations, PoliciesAndTheirDiagnostics) {
    // Columns count from 1: in the second policy abc has 2 characters before it and xyz has 21,
    // hence 1:3 and 1:22. Singleton findings precede missing types, whatever their columns.
    // Negation findings follow the variable names, not the positions: a at 1:15 comes before b at
    // 1:3. A parameter given twice is reported at its second place. Neither `x = 1` nor one branch
    // of an `or` counts as the positive use a negated variable needs, while the order of positive
    // and negated facts does not matter.
    const Case cases[] = {
        {"f(x: Integer) if g(x);", {}},
        {"f(abc: Integer) if g(xyz) and xyz = 1;",
         {"Singleton variable abc is unused or undefined; try renaming to _abc or _ @ 1:3",
          "No type found for `xyz`. Try adding a type annotation. @ 1:22"}},
        {"f(x) if g(y);",
         {"Singleton variable x is unused or undefined; did you mean y? @ 1:3",
          "Singleton variable y is unused or undefined; did you mean x? @ 1:11",
          "No type found for `x`. Try adding a type annotation. @ 1:3",
          "No type found for `y`. Try adding a type annotation. @ 1:11"}},
        {"f(x: Integer) if g(x) and g(x);", {}},
        {"f(_x) if g(_y);", {}},
        {"f(_) if true;", {}},
        {"f(x: Foo) if g(x);", {"Undeclared type Foo, did you mean to declare it? `resource Foo {}` @ 1:6"}},
        {"f(x: Strng) if g(x);", {"Undeclared type Strng, did you mean String? @ 1:6"}},
        {"f(x: string) if g(x);", {"Undeclared type string, did you mean String? @ 1:6"}},
        {"f(x: INT) if g(x);", {"Undeclared type INT, did you mean Integer? @ 1:6"}},
        {"f(x: Integer, y: Boolean, z: String, a: Actor, r: Resource) if g(x, y, z, a, r);", {}},
        {"f(x) if x matches Foo and g(x);",
         {"Undeclared type Foo, did you mean to declare it? `resource Foo {}` @ 1:19"}},
        // Negation.
        {"f(x: Integer) if not g(x);",
         {"Any variable that is used in a negated fact must also be used in a (not negated) fact, but x only "
          "appears in a negated fact. @ 1:3"}},
        {"f(x: Integer) if g(x) and not h(x);", {}},
        {"f(x: Integer) if not h(x) and g(x);", {}},
        {"f(x: Integer) if (g(x) or k()) and not h(x);",
         {"Any variable that is used in a negated fact must also be used in a (not negated) fact, but x only "
          "appears in a negated fact. @ 1:3"}},
        {"f(x: Integer) if not (g(x) or h(x));",
         {"Any variable that is used in a negated fact must also be used in a (not negated) fact, but x only "
          "appears in a negated fact. @ 1:3"}},
        {"f(x: Integer) if x = 1 and not g(x);",
         {"Any variable that is used in a negated fact must also be used in a (not negated) fact, but x only "
          "appears in a negated fact. @ 1:3"}},
        {"f(x: Integer, y: Integer) if g(y) and not h(x, y);",
         {"Any variable that is used in a negated fact must also be used in a (not negated) fact, but x only "
          "appears in a negated fact. @ 1:3"}},
        {"f() if not g(z);",
         {"Singleton variable z is unused or undefined; try renaming to _z or _ @ 1:14",
          "No type found for `z`. Try adding a type annotation. @ 1:14"}},
        {"f(_x) if not g(_x);",
         {"Any variable that is used in a negated fact must also be used in a (not negated) fact, but _x "
          "only "
          "appears in a negated fact. @ 1:3"}},
        {"f(x: Integer, x: Integer) if not g(x);",
         {"Any variable that is used in a negated fact must also be used in a (not negated) fact, but x only "
          "appears in a negated fact. @ 1:15"}},
        {"f(b: Integer, a: Integer) if not g(a, b);",
         {"Any variable that is used in a negated fact must also be used in a (not negated) fact, but a only "
          "appears in a negated fact. @ 1:15",
          "Any variable that is used in a negated fact must also be used in a (not negated) fact, but b only "
          "appears in a negated fact. @ 1:3"}},
        // Negation errors come after the rule's other findings.
        {"f(x) if not g(x, y);",
         {"Singleton variable y is unused or undefined; did you mean x? @ 1:18",
          "No type found for `x`. Try adding a type annotation. @ 1:3",
          "No type found for `y`. Try adding a type annotation. @ 1:18",
          "Any variable that is used in a negated fact must also be used in a (not negated) fact, but x only "
          "appears in a negated fact. @ 1:3"}},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining cases run after a mismatch, and the streamed policy tells
        // which case failed.
        EXPECT_EQ(load_test::load(c.policy), c.expected) << c.policy;
    }
}

TEST(Validations, UntypedVariableEditsAnnotateParameters) {
    zarn_core::Zarn zarn;
    auto diags = zarn.diagnostic_load(
        load_test::sources({"f(actor, action, resource) if g(actor, action, resource);"}));
    // The names occur in both head and body, so no singleton warning mixes in. The check is fatal
    // because the comparison below relies on exactly these three.
    ASSERT_EQ(diags.size(), 3U);
    std::vector<std::pair<std::string, std::string>> edits;
    for (const auto& d : diags) {
        ASSERT_TRUE(d.is_warning());
        auto s = d.suggestion();
        ASSERT_TRUE(s);
        edits.emplace_back(s->title, *s->edit);
    }
    // The edit text holds the name as well as the type, and the pairs must come in parameter
    // order.
    EXPECT_EQ(edits, (std::vector<std::pair<std::string, std::string>>{
                         {"Annotate with type Actor", "actor: Actor"},
                         {"Annotate with type String", "action: String"},
                         {"Annotate with type Resource", "resource: Resource"},
                     }));
}

TEST(Validations, UntypedVariableEditInsertsAMatchesLineBeforeItsContext) {
    const std::string text =
        "actor User {}\nf(x: Integer) if\n    x = 1 and\n    has_role(user, \"admin\", x);";
    zarn_core::Zarn zarn;
    auto diags = zarn.diagnostic_load(load_test::sources({text}));
    ASSERT_EQ(diags.size(), 2U) << diags.front().to_string();
    // On the policy's fourth line, four spaces and the nine characters of `has_role(` precede
    // user, so it starts at column 14.
    EXPECT_EQ(load_test::brief(diags[0]),
              "Singleton variable user is unused or undefined; try renaming to _user or _ @ 4:14");
    auto s = diags[1].suggestion();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "Annotate with type User");
    // The line break and four spaces at the end repeat the indentation, so has_role moves to a
    // line of its own and keeps its column.
    EXPECT_EQ(*s->edit, "user matches User and\n    ");
    const auto* span = s->edit.source_info.span();
    ASSERT_NE(span, nullptr);
    // Equal ends make this an insertion that removes no text. It lies at the call that uses user,
    // after `x = 1 and`, not at the start of the body.
    EXPECT_EQ(span->left, span->right);
    EXPECT_EQ(text.substr(span->left, 8), "has_role");
}

TEST(Validations, UntypedVariableWithoutAKnownTypeHasNoEdit) {
    zarn_core::Zarn zarn;
    auto diags = zarn.diagnostic_load(load_test::sources({"f(widget) if g(widget);"}));
    // widget is used twice, so the missing type is the single finding.
    ASSERT_EQ(diags.size(), 1U);
    EXPECT_FALSE(diags[0].suggestion());
}

TEST(Validations, DefaultAllowRulesSkipTheUntypedCheck) {
    zarn_core::Zarn zarn;
    std::vector<zarn_ast::Source> sources{
        zarn_ast::Source{"allow(actor, action, resource) if has_permission(actor, action, resource);\n"
                         "allow(actor, action) if has_permission(actor, action, unused);",
                         "default_allow.zarn"}};
    std::vector<std::string> out;
    for (const auto& d : zarn.diagnostic_load(std::move(sources))) {
        out.push_back(load_test::brief(d));
    }
    // In a rule named f these same untyped parameters draw warnings, but none is expected here,
    // not even for unused. The singleton check still applies: 54 characters precede unused on the
    // second line, giving 2:55.
    EXPECT_EQ(out,
              Diags{"Singleton variable unused is unused or undefined; try renaming to _unused or _ @ 2:55"});
}

// Bodies nested far deeper than any real policy reach the validations and the use-type pass before the
// compilation refuses them; none of these passes may exhaust the stack.
TEST(Validations, DeeplyNestedBodiesEndInTheExpressionLimit) {
    const std::size_t depth = 200000;
    for (const char* op : {"not ", "g() and ", "g() or "}) {
        std::string text = "f(x: Integer) if ";
        for (std::size_t i = 0; i < depth; ++i) {
            // With a depth of 2 and `not `, the finished body would be `not (not (g(x)));`.
            text += std::string(op) + "(";
        }
        text += "g(x)" + std::string(depth, ')') + ";";
        // Whole lists are compared, so the validations must add nothing to the limit error.
        EXPECT_EQ(load_test::load(text), Diags{"Exceeded limit of 128 expressions when compiling rules"})
            << op;
    }
}

} // namespace
