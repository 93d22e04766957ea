/*
 * Checks the exact text that hand-built syntax trees print as, without involving the parser. Three
 * kinds of output are covered: display, which keeps strings raw for messages; the policy form,
 * which escapes them so they can be read back; and debug, which spells out the structure of a
 * node. Trees come from the shared builders and are compared with literal strings, so a change in
 * spacing, parentheses or line breaks shows up here. The same tree is often printed in more than
 * one form to show where the forms differ.
 */
#include "model_builders.hpp"

#include "zarn_ast/formatting.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace zarn_ast;
using namespace zarn_ast::test;
using formatting::display;
using formatting::to_policy_text;

TEST(Printer, Leaves) {
    EXPECT_EQ(display(*num(-42)), "-42");
    EXPECT_EQ(display(*str("a\"b\\c\nd")), "\"a\"b\\c\nd\""); // messages keep the raw text
    EXPECT_EQ(display(Value::boolean(false)), "false");
    EXPECT_EQ(display(Value::current_unix_time()), "@current_unix_time");
    EXPECT_EQ(display(*var("user")), "user");
    EXPECT_EQ(display(*lit("User", "al\"ice")), "User{\"al\"ice\"}");
    // The smallest 64-bit integer has no positive counterpart in the same type, so a printer that
    // negated the number before writing its digits would overflow here.
    EXPECT_EQ(display(cnum(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(display(cstr("s")), "\"s\"");
    EXPECT_EQ(display(clit("Org", "o")), "Org{\"o\"}");
    EXPECT_EQ(display(Numeric{7}), "7");
    const std::vector<std::pair<ComparisonOperator, std::string>> ops = {
        {ComparisonOperator::GreaterThan, ">"}, {ComparisonOperator::GreaterThanOrEqualTo, ">="},
        {ComparisonOperator::LessThan, "<"},    {ComparisonOperator::LessThanOrEqualTo, "<="},
        {ComparisonOperator::EqualTo, "="},     {ComparisonOperator::NotEqualTo, "!="},
    };
    // Each operator is printed alone and inside a comparison, where it gets one space on either
    // side: a >= 1.
    for (const auto& [op, text] : ops) {
        EXPECT_EQ(display(op), text);
        EXPECT_EQ(display(*cmp(var("a"), op, num(1))), "a " + text + " 1");
    }
}

TEST(Printer, PolicyModeEscapesStringsAndIds) {
    using namespace std::string_literals;
    // The s suffix matters: the text contains a NUL, and a plain literal converted to std::string
    // would end there and lose the final g.
    EXPECT_EQ(to_policy_text(*str("a\"b\\c\nd\re\tf\0g"s)), "\"a\\\"b\\\\c\\nd\\re\\tf\\0g\"");
    EXPECT_EQ(to_policy_text(clit("User", "x\"y")), "User{\"x\\\"y\"}");
    EXPECT_EQ(to_policy_text(fact("f", {cstr("\n")})), "f(\"\\n\");");
    // Quotes and backslashes sit in both the head and the body, so the checks below show that the
    // mode reaches parameters as well as terms inside expressions.
    Rule r = rule("r", {param(str("q\"")), param(var("x"), "User")}, unify(var("x"), lit("User", "\\")));
    EXPECT_EQ(to_policy_text(r), "r(\"q\\\"\", x: User) if x = User{\"\\\\\"};");
    EXPECT_EQ(display(r), "r(\"q\"\", x: User) if x = User{\"\\\"};");
    EXPECT_EQ(formatting::to_string_multiline(r, formatting::Mode::Policy),
              "r(\"q\\\"\", x: User) if\n    x = User{\"\\\\\"};");

    // `not not a` is not valid policy text: the policy form keeps the inner negation in parentheses.
    auto double_not = not_(not_(call("a")));
    EXPECT_EQ(display(*double_not), "not not a()");
    EXPECT_EQ(to_policy_text(*double_not), "not (not a())");
    // In the multi-line form the parentheses around the inner not also open an indented block, so
    // its operand lands one level deeper, at eight spaces.
    EXPECT_EQ(formatting::to_string_multiline(rule("f", {}, double_not), formatting::Mode::Policy),
              "f() if\n    not (\n        not a()\n    );");
}

TEST(Printer, CompositeNodes) {
    EXPECT_EQ(display(*call("p")), "p()");
    EXPECT_EQ(display(fact("p", {})), "p();");
    // A rule made from a fact has to print just like the fact, with no if part.
    EXPECT_EQ(display(Rule::from_fact(into_ast(fact("p", {})))), "p();");
    EXPECT_EQ(display(fact("f", {cnum(1), cstr("a"), cbool(true), clit("T", "i")})),
              "f(1, \"a\", true, T{\"i\"});");
    // Only a true body is dropped; a false one changes the meaning and has to be written.
    EXPECT_EQ(display(rule("r", {}, boolean(false))), "r() if false;");

    Dictionary d;
    // Inserted as b, then a, but expected as a, then b: fields print in key order, not in the
    // order they were added.
    d.fields.emplace(Symbol("b"), into_ast(Symbol("y")));
    d.fields.emplace(Symbol("a"), into_ast(Symbol("x")));
    EXPECT_EQ(display(d), "{a: x, b: y}");
    EXPECT_EQ(display(Dictionary{}), "{}");

    FactPattern p{Symbol("p"),
                  {PatternArg::concrete(cnum(1)), PatternArg::type(Symbol("Org")), PatternArg::free()}};
    // A concrete argument prints as its value, a type as Org:_ and a free one as _. Unlike a fact,
    // a pattern has no closing semicolon.
    EXPECT_EQ(display(p), "p(1, Org:_, _)");

    RuleHead h{Symbol("allow"), {param(var("a"), "User"), param(str("read")), param(var("r"))}, true, true};
    EXPECT_EQ(display(h), "allow(a: User, \"read\", r)"); // annotations are not written
    EXPECT_EQ(display(*in(var("x"), {cnum(1), cstr("b")})), "x in [1, \"b\"]");
    EXPECT_EQ(display(*in(var("x"), {})), "x in []");
    EXPECT_EQ(display(*matches("x", "User")), "x matches User");
    EXPECT_EQ(display(*matches("x", "User", true)), "x matches! User");

    // fmt formatters print the same text; an Ast prints as its node.
    EXPECT_EQ(fmt::format("{} | {} | {}", call("f", {var("x")}), Symbol("s"), into_ast(std::string("t"))),
              "f(x) | s | t");
}

// From tightest to loosest the order is comparisons, not, and, or; display adds parentheses only
// where a child binds more loosely than its parent. So an or inside an and is wrapped, but an and
// inside an or is not. Both groupings of a three-part or print alike, so this text does not show
// how such a chain was nested.
TEST(Printer, ParenthesesByPrecedence) {
    auto a = call("a");
    auto b = call("b");
    auto c = call("c");
    const std::vector<std::pair<Ast<Expression>, std::string>> cases = {
        {and_(a, or_(b, c)), "a() and (b() or c())"},
        {or_(a, and_(b, c)), "a() or b() and c()"},
        {or_(a, or_(b, c)), "a() or b() or c()"},
        {or_(or_(a, b), c), "a() or b() or c()"},
        {and_(or_(a, b), c), "(a() or b()) and c()"},
        {not_(or_(a, b)), "not (a() or b())"},
        {not_(and_(a, b)), "not (a() and b())"},
        {not_(unify(var("x"), num(1))), "not x = 1"},
        {not_(not_(a)), "not not a()"},
        {not_(in(var("x"), {cnum(1)})), "not x in [1]"},
        {and_(not_(a), matches("x", "T")), "not a() and x matches T"},
        {and_(a, not_(or_(b, boolean(true)))), "a() and not (b() or true)"},
    };
    for (const auto& [expr, text] : cases) {
        EXPECT_EQ(display(*expr), text);
    }
}

// Operators stay at the end of a line and the next operand starts a new one. A chain of one
// operator stays at one indent, so or_(or_(a, b), c) gives three lines at four spaces. A
// parenthesized group puts its brackets on the outer indent and its content four spaces further
// in.
TEST(Printer, MultilineRules) {
    auto a = call("a", {var("x")});
    auto b = call("b", {var("x")});
    auto c = call("c", {var("x")});
    auto head = std::vector<Parameter>{param(var("x"))};
    const std::vector<std::pair<Rule, std::string>> cases = {
        {rule("f", head), "f(x);"},
        {rule("f", head, a), "f(x) if\n    a(x);"},
        {rule("f", head, and_(a, or_(b, c))),
         "f(x) if\n    a(x) and\n    (\n        b(x) or\n        c(x)\n    );"},
        {rule("f", head, or_(or_(a, b), c)), "f(x) if\n    a(x) or\n    b(x) or\n    c(x);"},
        {rule("f", head, not_(and_(a, b))), "f(x) if\n    not (\n        a(x) and\n        b(x)\n    );"},
        {rule("f", head, and_(unify(var("x"), num(1)), cmp(var("x"), ComparisonOperator::LessThan, num(5)))),
         "f(x) if\n    x = 1 and\n    x < 5;"},
    };
    for (const auto& [r, text] : cases) {
        EXPECT_EQ(r.to_string_multiline(), text);
    }
}

TEST(Printer, DebugForms) {
    using formatting::debug;
    EXPECT_EQ(debug(Value::number(5)), "Number(Integer(5))");
    // Debug output escapes the quote, whereas display prints the same string raw.
    EXPECT_EQ(debug(Value::string("a\"b")), "String(\"a\\\"b\")");
    EXPECT_EQ(debug(Value::boolean(true)), "Boolean(true)");
    EXPECT_EQ(debug(Value::current_unix_time()), "CurrentUnixTime");
    EXPECT_EQ(debug(Value::variable("x")), "Variable(Symbol(\"x\"))");
    EXPECT_EQ(debug(Value::literal("T", "i")), "Literal(LiteralValue { tag: \"T\", id: \"i\" })");
    // Printing the node instead of the value adds an Ast(...) layer, which display and fmt leave
    // out.
    EXPECT_EQ(debug(num(1)), "Ast(Number(Integer(1)))");
    EXPECT_EQ(debug(cbool(false)), "Boolean(false)");
    // A concrete number has no Integer layer, unlike the term above: Number(-1) against
    // Number(Integer(5)).
    EXPECT_EQ(debug(cnum(-1)), "Number(-1)");
    EXPECT_EQ(debug(cstr("s")), "String(\"s\")");
    FactPattern p{Symbol("p"),
                  {PatternArg::concrete(cnum(1)), PatternArg::type(Symbol("Org")), PatternArg::free()}};
    // Predicate and type names appear as plain quoted strings here, without the Symbol(...) that a
    // variable shows.
    EXPECT_EQ(debug(p), "FactPattern { predicate: \"p\", args: [Concrete(Number(1)), Type(\"Org\"), Free] }");
}
