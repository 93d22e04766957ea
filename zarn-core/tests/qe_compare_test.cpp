// Evaluation of recorded comparisons.

#include <gtest/gtest.h>

#include "qe_support.hpp"
#include "zarn_core/qe/compare.hpp"

using namespace qe_test;
using zarn_core::bindings::ReificationError;

namespace {

// "true", "false", "unbound: {name}" or the invalid comparison's message.
std::string eval(const Val& l, Op op, const Val& r, std::int64_t now = 1000) {
    // The clock is fixed at `now`, so rows that use the current time have one answer: with the
    // default of 1000, it is greater than 100 and equal to 1000.
    QueryClock clock(now);
    auto res = evaluate_comparison(l, op, r, clock);
    if (!res) {
        // Only the name is taken from an unbound variable, so such rows expect "unbound: x"
        // whatever the error's own wording is. Every other error falls through to its message.
        if (const auto* u = std::get_if<ReificationError::UnboundVariable>(&res.error().kind))
            return "unbound: " + u->name;
        return res.error().message();
    }
    return *res ? "true" : "false";
}

} // namespace

TEST(QeCompare, Table) {
    Nom x("x"), y("y");
    const Val now = Val::current_unix_time();
    struct Case {
        Val l;
        Op op;
        Val r;
        std::string want;
    };
    // Equality accepts operands of different types and simply finds them unequal, while an
    // ordering is valid only between numbers, the current time included. In the messages two
    // strings print bare, `a < b`, but a string beside a number keeps its quotes, `1 < "1"`.
    const Case cases[] = {
        {num(3), Op::LessThan, num(5), "true"},
        {num(5), Op::LessThanOrEqualTo, num(5), "true"},
        {num(-1), Op::GreaterThan, num(0), "false"},
        {num(5), Op::NotEqualTo, num(5), "false"},
        {str("a"), Op::EqualTo, str("a"), "true"},
        {str("a"), Op::LessThan, str("b"), "Invalid comparison a < b"},
        {Val::boolean(true), Op::NotEqualTo, Val::boolean(false), "true"},
        {Val::boolean(true), Op::GreaterThan, Val::boolean(false), "Invalid comparison true > false"},
        {lit("User", "a"), Op::EqualTo, lit("User", "a"), "true"},
        {lit("User", "a"), Op::GreaterThanOrEqualTo, lit("User", "b"),
         "Invalid comparison User{\"a\"} >= User{\"b\"}"},
        {num(1), Op::EqualTo, str("1"), "false"},
        {num(1), Op::NotEqualTo, str("1"), "true"},
        {num(1), Op::LessThan, str("1"), "Invalid comparison 1 < \"1\""},
        {now, Op::GreaterThan, num(100), "true"},
        {num(100), Op::GreaterThan, now, "false"},
        {now, Op::EqualTo, num(1000), "true"},
        // One reading per query: the current time equals itself.
        {now, Op::EqualTo, now, "true"},
        {now, Op::NotEqualTo, now, "false"},
        {now, Op::LessThan, now, "false"},
        {var(x), Op::EqualTo, var(y), "unbound: x"},
        {num(1), Op::EqualTo, var(y), "unbound: y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(c.l, c.op, c.r), c.want)
            << val::display(c.l) << " " << goal::display(c.op) << " " << val::display(c.r);
}

TEST(QeCompare, BindParamIsReportedAsAnInternalError) {
    // The capture must exist before the evaluation, because the error is logged while `eval` runs.
    LogCapture cap(base::log::Level::Info);
    // The caller sees an ordinary unbound variable under the parameter's name; only the log tells
    // the two apart.
    EXPECT_EQ(eval(Val::bind_param(Sym("User"), "user"), Op::EqualTo, num(1)), "unbound: user");
    EXPECT_EQ(cap.texts(base::log::Level::Error),
              std::vector<std::string>{
                  "We've encountered a BindParam 'user : User' where no BindParam should ever appear."});
}

TEST(QeCompare, ClockIsReadOnceAndKept) {
    QueryClock clock;
    const auto first = clock.now();
    // The bound is far above small fixed values such as the 1000 used by `eval`, so a default
    // clock must have taken a real reading.
    EXPECT_GT(first, 1'600'000'000);
    EXPECT_EQ(clock.now(), first);
}
