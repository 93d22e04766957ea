/*
 * Works out one comparison of two query values, giving true, false or an error. Operands still
 * standing for variables or bind parameters are turned away first. Integers and the current time
 * are then compared as numbers, booleans, texts and literals by value within their own kind, and
 * whatever remains only for equality. The clock passed in keeps its reading, so comparisons that
 * share a clock agree on the time.
 */
#include "zarn_core/qe/compare.hpp"

#include <chrono>

#include <fmt/format.h>

#include "log.hpp"

namespace zarn_core::qe {

std::int64_t QueryClock::now() {
    // Only the first call reads the system clock; later calls return those same whole seconds,
    // however long the query runs.
    if (!now_) {
        now_ = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    }
    return *now_;
}

namespace {

using bindings::ReificationError;

bool compare_ints(std::int64_t a, Op op, std::int64_t b) {
    switch (op) {
    case Op::GreaterThan:
        return a > b;
    case Op::GreaterThanOrEqualTo:
        return a >= b;
    case Op::LessThan:
        return a < b;
    case Op::LessThanOrEqualTo:
        return a <= b;
    case Op::EqualTo:
        return a == b;
    case Op::NotEqualTo:
        return a != b;
    }
    return false;
}

std::unexpected<ReificationError> unbound(std::string name) {
    return std::unexpected(ReificationError{ReificationError::UnboundVariable{std::move(name)}});
}

std::unexpected<ReificationError> invalid(std::string text) {
    return std::unexpected(ReificationError{ReificationError::InvalidComparison{std::move(text)}});
}

std::unexpected<ReificationError> bind_param_met(const val::BindParamData& p) {
    if (log::enabled(log::Level::Error, kStreamTarget))
        log::error(kStreamTarget,
                   "We've encountered a BindParam '{} : {}' where no BindParam should ever appear.", p.name,
                   p.type_.view());
    // The caller gets the same error as for an unbound variable; only the log line above tells the
    // two apart.
    return unbound(p.name);
}

// The payload of a boolean, text or typed id as a comparison message shows it: texts without quotes.
std::string payload(const Val& v) {
    if (const auto* s = v.as_str())
        return *s;
    return val::display(v);
}

} // namespace

std::expected<bool, ReificationError> evaluate_comparison(const Val& left, Op op, const Val& right,
                                                          QueryClock& clock) {
    // The order decides which error is reported: with two variables the left one is named, and a
    // variable on the right comes before a bind parameter on the left.
    if (const Nom* n = left.as_var())
        return unbound(n->name());
    if (const Nom* n = right.as_var())
        return unbound(n->name());
    if (const auto* p = left.as_bind_param())
        return bind_param_met(*p);
    if (const auto* p = right.as_bind_param())
        return bind_param_met(*p);

    const auto lk = left.kind();
    const auto rk = right.kind();
    const bool l_int = lk == ValKind::Num || lk == ValKind::CurrentUnixTime;
    const bool r_int = rk == ValKind::Num || rk == ValKind::CurrentUnixTime;
    if (l_int && r_int) {
        // Both sides of one query read the same clock value, so the current time equals itself.
        const std::int64_t a = lk == ValKind::Num ? *left.as_num() : clock.now();
        const std::int64_t b = rk == ValKind::Num ? *right.as_num() : clock.now();
        return compare_ints(a, op, b);
    }
    // These kinds have equality but no order: text "a" less than text "b" is an error, not true.
    if (lk == rk && (lk == ValKind::Bool || lk == ValKind::Str || lk == ValKind::Literal)) {
        if (op == Op::EqualTo)
            return left == right;
        if (op == Op::NotEqualTo)
            return !(left == right);
        return invalid(fmt::format("{} {} {}", payload(left), goal::display(op), payload(right)));
    }
    // Pairs left over count as unequal without a look at their contents: text "5" against the
    // number 5 is false for equality, true for inequality and an error for an ordering.
    if (op == Op::EqualTo)
        return false;
    if (op == Op::NotEqualTo)
        return true;
    return invalid(fmt::format("{} {} {}", val::display(left), goal::display(op), val::display(right)));
}

} // namespace zarn_core::qe
