// Conversion of parsed test assertions, and the verdicts of query assertions with their diffs.

#include <gtest/gtest.h>

#include "load_helpers.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_core/test_block.hpp"

namespace {

using zarn_ast::ConcreteValue;
using zarn_core::test_block::Assertion;
using zarn_core::test_block::QueryAssertion;

// The assertions of the one test block of `text`.
std::vector<zarn_ast::rules::Assertion> parsed_assertions(const std::string& text) {
    auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source{text, "policy.zarn"});
    EXPECT_TRUE(lines.has_value());
    // The first test block found supplies the result; other kinds of lines before it are skipped.
    for (auto& line : *lines) {
        if (auto* t = std::get_if<zarn_ast::rules::TestBlock>(&line.value)) {
            return t->assertions;
        }
    }
    // A non-fatal failure, since the fatal ASSERT_ macros can't be used in a function that returns
    // a value. The empty result then makes `parsed.at(0)` in `convert` throw, which ends the test.
    ADD_FAILURE() << "no test block in " << text;
    return {};
}

// Wraps one assertion in a minimal test block with an empty setup, so each case goes through the
// real parser before `try_from` accepts or rejects it.
std::expected<Assertion, zarn_core::ZarnError> convert(const std::string& assertion) {
    auto parsed = parsed_assertions("test \"t\" { setup { } " + assertion + " }");
    EXPECT_EQ(parsed.size(), 1u);
    return Assertion::try_from(parsed.at(0));
}

// "message @ term" for a rejected assertion.
std::string rejection(const std::string& assertion) {
    auto r = convert(assertion);
    if (r) {
        // Matches no expected text, so an assertion that is wrongly accepted shows up in the
        // comparison.
        return "<converted>";
    }
    const auto* v = r.error().validation();
    EXPECT_TRUE(v != nullptr);
    const auto& tb = std::get<zarn_core::error::ValidationError::TestBlock>(v->kind);
    EXPECT_EQ(r.error().kind(), "ValidationError::TestBlock");
    // The term must come from parsed text, otherwise the message would have no source position to
    // point at.
    EXPECT_TRUE(tb.term.source_info.is_parser()) << assertion;
    return tb.msg + " @ " + *tb.term;
}

// With concrete arguments only, an assertion becomes a fact to check, and `assert_not` has its own
// kind. Printing the fact back shows that string, integer, boolean and typed literals survive the
// conversion.
TEST(TestAssertions, FactForms) {
    auto a = convert(R"(assert f(User{"a"}, "s", 1, true);)");
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->kind(), Assertion::Kind::Assert);
    EXPECT_EQ(zarn_ast::formatting::display(*std::get<Assertion::Assert>(a->value).fact),
              R"(f(User{"a"}, "s", 1, true);)");
    auto n = convert(R"(assert_not f(User{"a"});)");
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->kind(), Assertion::Kind::AssertNot);
}

TEST(TestAssertions, QueryForms) {
    auto q = convert(R"(assert has_role(u: User, "admin", Org{"acme"});)");
    ASSERT_TRUE(q.has_value());
    ASSERT_EQ(q->kind(), Assertion::Kind::Query);
    const auto& qa = std::get<QueryAssertion>(q->value);
    EXPECT_EQ(qa.variable, "u");
    EXPECT_EQ(qa.type_name, "User");
    EXPECT_FALSE(qa.expected.has_value());
    EXPECT_TRUE(qa.source_info.is_parser());
    // The type written on the variable moves out of the call: `u: User` becomes a plain `u` plus
    // the condition `u matches! User`.
    EXPECT_EQ(zarn_ast::formatting::display(*qa.query),
              R"(has_role(u, "admin", Org{"acme"}) and u matches! User)");

    auto iff = convert(R"(assert has_role(u: User, "admin") iff u in [User{"b"}, User{"a"}, User{"b"}];)");
    ASSERT_TRUE(iff.has_value());
    const auto& ia = std::get<QueryAssertion>(iff->value);
    ASSERT_TRUE(ia.expected.has_value());
    EXPECT_EQ(ia.expected->get().size(), 3u) << "duplicates are kept as written";

    auto empty = convert(R"(assert f(n: Integer) iff n in [];)");
    ASSERT_TRUE(empty.has_value());
    const auto& ea = std::get<QueryAssertion>(empty->value);
    // An empty list isn't the same as no `iff`: here `expected` is set but empty, while the first
    // query above left it unset. `check` words its verdict differently for the two.
    ASSERT_TRUE(ea.expected.has_value());
    EXPECT_TRUE(ea.expected->get().empty());
    // A reserved name differing only in case passes that check.
    EXPECT_TRUE(convert("assert f(x: actor);").has_value());
}

// Variables are counted by occurrence, so `x` written twice counts as two, and the `iff` variable
// doesn't count, so `f(1) iff x in [1]` has none. Checking the listed values stops at the first
// wrong one: for `[User{"a"}, 7, "s"]` the error names only the 7.
TEST(TestAssertions, Rejections) {
    struct Case {
        std::string assertion;
        std::string want;
    };
    const Case cases[] = {
        {"assert f(x);", "Missing type constraint on query assertion variable @ x"},
        {"assert f(x: User, y: User);", "Query assertions require exactly one variable, but this assertion "
                                        "has 2 variables @ f(x: User, y: User)"},
        {"assert f(x: User, x: User);", "Query assertions require exactly one variable, but this assertion "
                                        "has 2 variables @ f(x: User, x: User)"},
        {"assert f(1) iff x in [1];",
         "Query assertions require exactly one variable, but this assertion has 0 variables @ f(1)"},
        {"assert_not f(1, x);", "Variables and @current_unix_time are not supported in `assert_not` @ x"},
        {"assert_not f(@current_unix_time);",
         "Variables and @current_unix_time are not supported in `assert_not` @ @current_unix_time"},
        {"assert f(@current_unix_time);", "Not supported in test blocks @ @current_unix_time"},
        {"assert f(x: User, @current_unix_time);", "Not supported in test blocks @ @current_unix_time"},
        {"assert f(x: Actor);", "`Actor` is a reserved resource name and cannot be used as a type constraint "
                                "here (hint: use a concrete "
                                "type instead) @ x"},
        {"assert f(x: Global);", "`Global` is a reserved resource name and cannot be used as a type "
                                 "constraint here (hint: use a concrete "
                                 "type instead) @ x"},
        {"assert f(x: User) iff x = User{\"a\"};",
         "Only `x in [...]` expressions are supported here @ x = User{\"a\"}"},
        {"assert f(x: User) iff 1 in [1];", "Only variables are supported here @ 1"},
        {"assert f(x: User) iff y in [User{\"a\"}];",
         "Expected this expression to refer to `x`, found `y` instead @ y"},
        {"assert f(x: User) iff x in [User{\"a\"}, 7, \"s\"];",
         "Expected an assertion over `User` literals, but found `Integer` literal @ 7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rejection(c.assertion), c.want) << c.assertion;
    }
}

// Builds the assertion by hand, without a parser or a query, because the verdict table hands
// `check` the produced values directly. An unset `expected` stands for an assertion without `iff`.
QueryAssertion query_assertion(std::optional<std::vector<ConcreteValue>> expected) {
    QueryAssertion q;
    q.variable = "x";
    q.type_name = "Integer";
    if (expected) {
        q.expected = zarn_ast::into_ast(std::move(*expected));
    }
    return q;
}

// Keeps order and repeats, as a written `iff` list does.
std::vector<ConcreteValue> ints(std::initializer_list<std::int64_t> ns) {
    std::vector<ConcreteValue> out;
    for (auto n : ns) {
        out.push_back(ConcreteValue::number(n));
    }
    return out;
}

// The set sorts and drops repeats, so `produced({3, 1})` is reported as `[1, 3]`. The optional
// returned here is set even for an empty list, which then means that the assertion holds for no
// value.
std::optional<std::set<ConcreteValue>> produced(std::initializer_list<std::int64_t> ns) {
    auto v = ints(ns);
    return std::set<ConcreteValue>(v.begin(), v.end());
}

TEST(TestVerdicts, MessagesAndDiffs) {
    // Unset produced values mean that the assertion holds for any value of the type.
    const auto any = std::nullopt;
    struct Case {
        const char* name;
        std::optional<std::vector<ConcreteValue>> expected;
        std::optional<std::set<ConcreteValue>> produced;
        std::optional<std::string> want;
    };
    // Diff lines follow the expected list as written, with `-` for values not produced, then the
    // unexpected ones with `+` in ascending order. An unchanged run of five is cut to its first
    // and last value around `...`, while a run of three is printed whole. Repeats don't matter for
    // the verdict, so `[1, 1, 2]` against 1 and 2 passes, but once a diff is printed each repeat
    // has its own line.
    const Case cases[] = {
        {"plain, any value", std::nullopt, any, std::nullopt},
        {"plain, never", std::nullopt, produced({}),
         "Expected the assertion to hold for any Integer value of `x`, but it never holds for any value of "
         "`x`"},
        {"plain, some", std::nullopt, produced({3, 1}),
         "Expected the assertion to hold for any Integer value of `x`, but it holds only when `x` is in [1, "
         "3]"},
        {"iff empty, nothing produced", ints({}), produced({}), std::nullopt},
        {"iff empty, any value", ints({}), any,
         "Expected the assertion never to hold, but it holds for any Integer value of `x`"},
        {"iff listed, any value", ints({2, 1}), any,
         "Expected the assertion to hold if and only if `x` is in [2, 1], but it holds when `x` is any "
         "Integer"},
        {"repeats compare as a set", ints({1, 1, 2}), produced({1, 2}), std::nullopt},
        {"five kept plus one more", ints({1, 2, 3, 4, 5}), produced({1, 2, 3, 4, 5, 9}),
         "Got unexpected values for `x`. Diff: [\n  1,\n  ...,\n  5,\n+ 9\n]"},
        {"middle one missing", ints({1, 2, 3}), produced({1, 3}),
         "Got unexpected values for `x`. Diff: [\n  1,\n- 2,\n  3\n]"},
        {"run of three shown in full", ints({1, 2, 3, 4}), produced({2, 3, 4}),
         "Got unexpected values for `x`. Diff: [\n- 1,\n  2,\n  3,\n  4\n]"},
        {"repeated value on its own lines", ints({1, 1, 2}), produced({1}),
         "Got unexpected values for `x`. Diff: [\n  1,\n  1,\n- 2\n]"},
        {"all missing", ints({2, 1}), produced({}), "Got unexpected values for `x`. Diff: [\n- 2,\n- 1\n]"},
        {"all unexpected", ints({}), produced({5, 4}),
         "Got unexpected values for `x`. Diff: [\n+ 4,\n+ 5\n]"},
    };
    for (const auto& c : cases) {
        // No message means that the assertion passed.
        EXPECT_EQ(query_assertion(c.expected).check(c.produced), c.want) << c.name;
    }
}

// Typed values are written as in a policy, `User{"a"}`, and the missing value comes before the
// unexpected one.
TEST(TestVerdicts, ValuesPrintAsPolicyText) {
    QueryAssertion q;
    q.variable = "u";
    q.type_name = "User";
    q.expected = zarn_ast::into_ast(std::vector<ConcreteValue>{ConcreteValue::literal("User", "a")});
    const std::set<ConcreteValue> got{ConcreteValue::literal("User", "b")};
    EXPECT_EQ(q.check(got), "Got unexpected values for `u`. Diff: [\n- User{\"a\"},\n+ User{\"b\"}\n]");
}

} // namespace
