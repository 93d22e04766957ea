// Reading and writing argument positions of a plan: pattern knowledge first, then the position's
// constraints.

#include <gtest/gtest.h>

#include "plans_log.hpp"
#include "plans_support.hpp"

namespace {

using namespace plans_test;
using zarn_ast::ConcreteValue;
using zarn_ast::FactPattern;
using zarn_ast::PatternArg;
using zarn_ast::terms::Symbol;
using Op = zarn_ast::terms::ComparisonOperator;

// A plan with one fact f0 whose single argument has the pattern `p`.
Bindings with_pattern(PatternArg p) {
    // No constraints are added, so whatever the tests read back at first comes from the pattern
    // alone.
    Bindings b = Bindings::unconstrained();
    b.facts[fact(0)] =
        FactMetadata{{},
                     "f",
                     1,
                     FactOrigin{std::make_shared<const FactPattern>(FactPattern{Symbol("f"), {std::move(p)}}),
                                FactSource{FactSource::Kind::Persisted, 0}}};
    return b;
}

// A fact with two arguments and no origin, hence no pattern: its positions are described by
// fact_constraints only.
Bindings without_origin() {
    Bindings b = Bindings::unconstrained();
    b.facts[fact(0)] = FactMetadata{{}, "f", 2, std::nullopt};
    return b;
}

// Positions 0 and 1 of fact f0. The facts built by with_pattern have one argument, so A1 is used
// with without_origin.
const FactArg A0 = arg(fact(0), 0);
const FactArg A1 = arg(fact(0), 1);

TEST(PlanArgs, ConcretePatternFixesTheValue) {
    Bindings b = with_pattern(PatternArg::concrete(ConcreteValue::number(7)));
    // Kept to show that neither the match nor the mismatches below change the plan.
    const Bindings before = b;
    EXPECT_EQ(b.get_arg_type(A0), "Integer");
    EXPECT_TRUE(b.set_arg_value(A0, constant("Integer", "7")));
    // The comparison is on the written form, so "07" does not match the number 7 although it has
    // the same value.
    EXPECT_FALSE(b.set_arg_value(A0, constant("Integer", "07")));
    EXPECT_FALSE(b.set_arg_value(A0, constant("String", "7")));
    EXPECT_EQ(b, before) << "comparing against a fixed pattern value records nothing";
    EXPECT_FALSE(b.is_arg_free(A0));
    EXPECT_EQ(b.get_arg_concrete_value(A0), ConcreteValue::number(7));

    struct Case {
        ConcreteValue fixed;
        Operand candidate;
        bool matches;
    };
    // Both tag and id have to agree. "+12" fails against 12 because the fixed number is written
    // without a sign, and Org "alice" fails against User "alice" on the tag alone.
    const Case cases[] = {
        {ConcreteValue::number(-12), constant("Integer", "-12"), true},
        {ConcreteValue::number(12), constant("Integer", "+12"), false},
        {ConcreteValue::boolean(true), constant("Boolean", "true"), true},
        {ConcreteValue::boolean(false), constant("Boolean", "true"), false},
        {ConcreteValue::string("x"), constant("String", "x"), true},
        {ConcreteValue::literal("User", "alice"), constant("User", "alice"), true},
        {ConcreteValue::literal("User", "alice"), constant("Org", "alice"), false},
    };
    for (const auto& c : cases) {
        Bindings p = with_pattern(PatternArg::concrete(c.fixed));
        EXPECT_EQ(p.set_arg_value(A0, c.candidate), c.matches) << display(c.candidate);
    }
}

TEST(PlanArgs, TypedWildcardAcceptsOnlyItsType) {
    Bindings b = with_pattern(PatternArg::type(Symbol("User")));
    EXPECT_TRUE(b.is_arg_free(A0));
    EXPECT_TRUE(b.set_arg_value(A0, constant("User", "alice")));
    EXPECT_FALSE(b.set_arg_value(A0, constant("Org", "acme")));
    // Just the accepted "alice" was recorded; the refused Org value left no constraint behind.
    EXPECT_EQ(b.fact_constraints.at(A0).size(), 1u);
    EXPECT_FALSE(b.is_arg_free(A0));
    // The pattern gives only the type, so the concrete value is read back from the recorded
    // equality.
    EXPECT_EQ(b.get_arg_concrete_value(A0), ConcreteValue::literal("User", "alice"));
    // The pattern's type wins over any constraint, and a current time is not a User.
    EXPECT_FALSE(b.set_arg_type(A0, "Org"));
    EXPECT_FALSE(b.set_arg_value(A0, Operand::current_unix_time()));
}

TEST(PlanArgs, TypesWithoutPattern) {
    Bindings b = without_origin();
    EXPECT_EQ(b.get_arg_type(A0), std::nullopt);
    EXPECT_TRUE(b.set_arg_type(A0, "Integer"));
    EXPECT_FALSE(b.set_arg_type(A0, "String"));
    // Setting the same type again succeeds without a second entry, so after one accepted, one
    // refused and one repeated call there is exactly one constraint.
    EXPECT_TRUE(b.set_arg_type(A0, "Integer"));
    EXPECT_EQ(b.fact_constraints.at(A0), Constraints{Constraint::has_type("Integer")});
    // The current time counts as an Integer, so it fits this position; on the String position
    // below it is refused and the type stays the sole constraint.
    EXPECT_TRUE(b.set_arg_value(A0, Operand::current_unix_time()));

    EXPECT_TRUE(b.set_arg_type(A1, "String"));
    EXPECT_FALSE(b.set_arg_value(A1, Operand::current_unix_time()));
    EXPECT_EQ(b.fact_constraints.at(A1).size(), 1u);
}

// A join of A1 with A0 is stored as a constraint on A1, the position being set. A0 has no entry
// and stays free, so code that looks for joins has to consider the side that holds the record.
TEST(PlanArgs, JoinRecordsOnOneSideOnly) {
    Bindings b = without_origin();
    EXPECT_TRUE(b.set_arg_value(A1, Operand::fact_arg(A0)));
    EXPECT_FALSE(b.fact_constraints.contains(A0));
    EXPECT_TRUE(b.is_arg_free(A0));
    EXPECT_FALSE(b.is_arg_free(A1));
    // A1 is bound, but to another position rather than a constant, so there is no concrete value
    // to return.
    EXPECT_EQ(b.get_arg_concrete_value(A1), std::nullopt);
}

TEST(PlanArgs, ComparisonsAndTypesLeaveAPositionFree) {
    Bindings b = without_origin();
    // Written straight into the map, which sets up a comparison without going through the setters.
    // Neither a type nor a bound such as "greater than 3" fixes a single value.
    b.fact_constraints[A0] = {Constraint::has_type("Integer"),
                              Constraint::compare(Op::GreaterThan, constant("Integer", "3"))};
    EXPECT_TRUE(b.is_arg_free(A0));
    EXPECT_EQ(b.get_arg_concrete_value(A0), std::nullopt);
    // A position that no fact of the plan knows is free and typeless.
    EXPECT_TRUE(b.is_arg_free(arg(fact(9), 0)));
    EXPECT_EQ(b.get_arg_type(arg(fact(9), 0)), std::nullopt);
}

TEST(PlanArgs, ConcreteValuesFromEqualities) {
    struct Case {
        Operand value;
        std::optional<ConcreteValue> want;
    };
    // The integers probe the signed 64-bit range: -9223372036854775808 is the minimum and parses,
    // while 9223372036854775808 is one above the maximum and gives no value. A leading plus is
    // accepted here, "+15" giving 15, unlike in the comparison with a fixed pattern. A bare sign,
    // empty text and a parameter also give no value.
    const Case cases[] = {
        {constant("String", "x"), ConcreteValue::string("x")},
        {constant("Boolean", "false"), ConcreteValue::boolean(false)},
        {constant("Integer", "-9223372036854775808"), ConcreteValue::number(INT64_MIN)},
        {constant("Integer", "+15"), ConcreteValue::number(15)},
        {constant("Integer", "9223372036854775808"), std::nullopt},
        {constant("Integer", "-"), std::nullopt},
        {constant("Integer", ""), std::nullopt},
        {constant("Team", "t1"), ConcreteValue::literal("Team", "t1")},
        {Operand::parameter("p"), std::nullopt},
    };
    for (const auto& c : cases) {
        Bindings b = without_origin();
        b.fact_constraints[A0] = {Constraint::equals(c.value)};
        EXPECT_EQ(b.get_arg_concrete_value(A0), c.want) << display(c.value);
    }

    // The current time has no constant text; reading it yields an actual number, so the test
    // checks a lower bound instead of an exact value.
    Bindings now = without_origin();
    now.fact_constraints[A0] = {Constraint::equals(Operand::current_unix_time())};
    auto t = now.get_arg_concrete_value(A0);
    // Guards the dereferences on the next line.
    ASSERT_TRUE(t && t->as_number());
    EXPECT_GT(*t->as_number(), 1'600'000'000);
}

TEST(PlanArgs, UnparsableConstantsAreLoggedAndSkipped) {
    Bindings b = without_origin();
    b.fact_constraints[A0] = {Constraint::equals(constant("String", "x")),
                              Constraint::equals(constant("Boolean", "yes"))};
    // The boolean sorts first (by tag) and is skipped with one error event.
    Capture capture(zarn_core::plans_log::kBindingsTarget);
    // The failed boolean does not end the search; the next equality still supplies the value.
    EXPECT_EQ(b.get_arg_concrete_value(A0), ConcreteValue::string("x"));
    const auto errors = capture.texts(base::log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Failed to parse boolean operand=Constant { tag: \"Boolean\", id: \"yes\" } "
                         "app.error=provided string was not `true` or `false`");

    // With no other equality to fall back on, the same kind of failure leaves the position without
    // a value, and again logs one error.
    Bindings n = without_origin();
    n.fact_constraints[A0] = {Constraint::equals(constant("Integer", "12a"))};
    Capture again(zarn_core::plans_log::kBindingsTarget);
    EXPECT_EQ(n.get_arg_concrete_value(A0), std::nullopt);
    EXPECT_EQ(
        again.texts(base::log::Level::Error),
        std::vector<std::string>{"Failed to parse integer operand=Constant { tag: \"Integer\", id: \"12a\" } "
                                 "app.error=invalid digit found in string"});
}

TEST(PlanArgs, LogFieldsStayOnOneLine) {
    EXPECT_EQ(zarn_core::plans_log::field("a\nERROR forged\r\t\x1b[31m\\"),
              "a\\nERROR forged\\r\\t\\u{1b}[31m\\");
    // The byte sequences are UTF-8 for U+0085 and U+2028, which some readers treat as line breaks,
    // so they are escaped; the final two bytes encode an ordinary letter and pass unchanged.
    EXPECT_EQ(zarn_core::plans_log::field("x\xc2\x85y\xe2\x80\xa8z\xc3\xa9"), "x\\u{85}y\\u{2028}z\xc3\xa9");

    // The same rule checked through a real log call: the id cannot be parsed as an integer, so its
    // text ends up in the error event.
    Bindings b = without_origin();
    b.fact_constraints[A0] = {Constraint::equals(constant("Integer", "1\nERROR injected"))};
    Capture capture(zarn_core::plans_log::kBindingsTarget);
    // Called for its log output; the returned value does not matter here.
    b.get_arg_concrete_value(A0);
    // One event, not two: the newline inside the id must not split the message.
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].text.find('\n'), std::string::npos);
}

} // namespace
