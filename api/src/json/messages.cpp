/*
 * Renders errors and the phrases that go into them. The unexpected_* functions describe the value
 * that was met, and the error builders join such a phrase with an expectation into one message.
 * Floats go through format_float, which takes the shortest digits that round-trip and lays them
 * out by magnitude.
 */
#include "api/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace api::json {

std::string Error::to_string() const {
    if (!has_position())
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Digits and decimal exponent of the shortest round-trip form: value = 0.d1d2...dn * 10^point.
struct Decimal {
    std::string digits;
    int point = 0; // position of the decimal point relative to the digits
};

// Prints v in scientific form and takes it apart: 1234.5 gives "1.2345e+03", so digits are 12345
// and point is 3 + 1 = 4. v must be finite, as infinity and NaN print no exponent, and its sign
// would be lost; format_float deals with both beforehand.
Decimal shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    Decimal d;
    auto e = s.find('e');
    for (char c : s.substr(0, e))
        if (c >= '0' && c <= '9')
            d.digits.push_back(c);
    int exp = 0;
    // from_chars accepts a minus but no plus, so a plus in the exponent is stepped over.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    d.point = exp + 1;
    while (d.digits.size() > 1 && d.digits.back() == '0')
        d.digits.pop_back();
    return d;
}

} // namespace

// Writes plain notation while the decimal point stays near the digits and an exponent otherwise.
// 1e15 has kk 16 and prints as 1000000000000000.0, while 1e16 has kk 17 and prints as 1e16. At the
// small end 0.00001 stays plain and 1e-6 does not.
std::string format_float(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also catches negative zero, which a test for v < 0 would miss; it prints as -0.0.
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    if (v == 0) {
        out += "0.0";
        return out;
    }
    Decimal d = shortest(v);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.point;
    // k is the number of zeros to add after the digits. For 100 the digits are "1" and kk is 3, so
    // k is 2. A negative k means the point falls inside or before the digits.
    const int k = kk - length;
    if (0 <= k && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(d.digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        // For 0.001 kk is -2, so two zeros go between the point and the digit.
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else if (length == 1) {
        out += d.digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out.push_back(d.digits[0]);
        out.push_back('.');
        out.append(d.digits, 1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace msg {

std::string unexpected_null() {
    return "null";
}
std::string unexpected_bool(bool v) {
    return fmt::format("boolean `{}`", v);
}
std::string unexpected_unsigned(std::uint64_t v) {
    return fmt::format("integer `{}`", v);
}
std::string unexpected_signed(std::int64_t v) {
    return fmt::format("integer `{}`", v);
}
std::string unexpected_float(double v) {
    return fmt::format("floating point `{}`", format_float(v));
}

// A text shown the way the debug form of a string shows it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string unexpected_string(std::string_view s) {
    return "string " + debug_quoted(s);
}

} // namespace msg

namespace msg {

Error invalid_type(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
Error invalid_value(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
Error invalid_length(std::size_t length, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", length, expected)};
}
Error missing_field(std::string_view field) {
    return {fmt::format("missing field `{}`", field)};
}
Error duplicate_field(std::string_view field) {
    return {fmt::format("duplicate field `{}`", field)};
}

// Lists names for an expectation: `a`, then `a` or `b`, and from three on, one of `a`, `b`, `c`.
// The empty case yields no text, so the callers below word it themselves.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
    case 0:
        return "";
    case 1:
        return fmt::format("`{}`", names[0]);
    case 2:
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
        std::string out = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i)
                out += ", ";
            out += fmt::format("`{}`", names[i]);
        }
        return out;
    }
    }
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    if (expected.empty())
        return {fmt::format("unknown field `{}`, there are no fields", field)};
    return {fmt::format("unknown field `{}`, expected {}", field, one_of(expected))};
}
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    if (expected.empty())
        return {fmt::format("unknown variant `{}`, there are no variants", variant)};
    return {fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected))};
}
Error custom(std::string message) {
    return {std::move(message)};
}

// Zero takes the plural, as in "0 elements"; one alone is singular.
std::string with_elements(std::string_view what, std::size_t n) {
    return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

} // namespace msg

namespace detail {
std::string record_length_expectation(std::string_view expecting, std::size_t n) {
    return msg::with_elements(expecting, n);
}
} // namespace detail

} // namespace api::json
