/*
 * Turns a nanosecond count into short text in the largest of s, ms, µs and ns that it fills at
 * least once; a negative duration prints as "0ns".
 */
#include "cli/client/duration.hpp"

#include <cstdint>

#include <fmt/core.h>

namespace cli::client {

namespace {

// `whole` followed by the significant digits of `fraction` out of `digits`.
std::string decimal(std::int64_t whole, std::int64_t fraction, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        // Padding keeps the place value: 1,050,000 ns leaves fraction 50000, padded to "050000"
        // and trimmed to "05", giving "1.05ms".
        std::string frac = fmt::format("{:0{}}", fraction, digits);
        frac.erase(frac.find_last_not_of('0') + 1);
        out += "." + frac;
    }
    return out + std::string(unit);
}

} // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count() < 0 ? 0 : d.count();
    if (ns >= 1'000'000'000)
        return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000)
        return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000)
        return decimal(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

} // namespace cli::client
