/*
 * Turns source errors into the text users read. ReconcileError::to_string puts one fixed prefix
 * before a message chosen by the alternative held in value_, with much of the free text quoted in
 * its debug form, and short_duration words the limit of a timeout. The kind names and
 * short_duration also serve write_debug, so a change to either shows in both forms.
 */
#include "reconcile/error.hpp"
#include "base/overloaded.hpp"

#include "api/json.hpp"

#include <fmt/format.h>

#include <array>

namespace reconcile::error {

namespace {

using base::overloaded;

// Indexed by the numeric value of ReconcileError::Kind, so the order here must follow the
// enumerators. A new kind needs its name at the matching place and a larger array size, or
// to_string would give the wrong name or read past the end.
constexpr std::array<std::string_view, 14> kKindNames{"Db",
                                                      "MySQL",
                                                      "Null",
                                                      "UnsupportedType",
                                                      "Io",
                                                      "MissingDb",
                                                      "UnsupportedSource",
                                                      "InvalidDbReference",
                                                      "InvalidConnectionString",
                                                      "InvalidFieldSpecifier",
                                                      "MongoDB",
                                                      "Csv",
                                                      "NativeCerts",
                                                      "QueryTimeout"};

// `digits` fractional digits of `fraction`, without trailing zeros; nothing when it is zero.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits) {
    std::string out = std::to_string(whole);
    if (fraction == 0)
        return out;
    // Pads with leading zeros to the full width, because a digit's position carries its value:
    // 50'000'000 at 9 digits becomes `050000000`, not `50000000`.
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    // The fraction is not zero here, so a non-zero digit is found and only the zeros after it go:
    // `050000000` becomes `05`.
    frac.erase(frac.find_last_not_of('0') + 1);
    return out + "." + frac;
}

} // namespace

ClientError ClientError::from_message(std::string message) {
    // Made before `message` is moved from in the next line.
    std::string debug = api::json::debug_quoted(message);
    return ClientError{std::move(message), std::move(debug)};
}

std::string_view to_string(ReconcileError::Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

// Picks the largest unit that gives a whole part of at least one, and does not round: 1'500'000 ns
// gives `1.5ms`, 999'999'999 ns gives `999.999999ms` and 2'000'000'000 ns gives `2s`.
std::string short_duration(std::chrono::nanoseconds d) {
    // A negative duration counts as zero and prints as `0ns`; the cast to unsigned would otherwise
    // make it huge.
    const auto count = d.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(d.count());
    constexpr std::uint64_t kSecond = 1'000'000'000;
    if (count >= kSecond)
        return decimal(count / kSecond, count % kSecond, 9) + "s";
    if (count >= 1'000'000)
        return decimal(count / 1'000'000, count % 1'000'000, 6) + "ms";
    if (count >= 1'000)
        return decimal(count / 1'000, count % 1'000, 3) + "\u00b5s";
    return std::to_string(count) + "ns";
}

// The visitor has no catch-all, so a new alternative fails to compile until it has a message here.
std::string ReconcileError::to_string() const {
    using api::json::debug_quoted;
    return "Reconcile Error: " +
           std::visit(
               overloaded{
                   [](const Db& e) { return "postgres::error: " + e.error.message; },
                   [](const MySQL& e) { return "mysql::error: " + e.message; },
                   [](const Null& e) {
                       return fmt::format("unexpected NULL in column {}.\n\n  HINT: Consider selecting "
                                          "`COALESCE(value, default)` or filtering out NULL values in the "
                                          "WHERE clause.",
                                          e.column);
                   },
                   [](const UnsupportedType& e) {
                       return fmt::format("unsupported column type `{}` in query", e.type_name);
                   },
                   [](const Io& e) { return fmt::format("io::error: {}: {}", e.error.message, e.path); },
                   [](const MissingDb& e) {
                       return fmt::format("database referenced in configuration but not configured: `{}`",
                                          e.name);
                   },
                   [](const UnsupportedSource& e) {
                       return fmt::format("unsupported source `{}`", debug_quoted(e.text));
                   },
                   [](const InvalidDbReference& e) {
                       return fmt::format("Invalid database reference `{}`", debug_quoted(e.text));
                   },
                   [](const InvalidConnectionString& e) {
                       return fmt::format("Invalid connection string `{}`", debug_quoted(e.text));
                   },
                   [](const InvalidFieldSpecifier& e) {
                       return fmt::format("Invalid field specifier `{}`", debug_quoted(e.text));
                   },
                   [](const MongoDB& e) {
                       return fmt::format("Error reconciling from MongoDB `{}`", debug_quoted(e.text));
                   },
                   [](const Csv& e) {
                       return fmt::format("Error reconciling from Csv `{}`", debug_quoted(e.text));
                   },
                   [](const NativeCerts& e) {
                       // Joins the debug forms, so two errors a and b give `[a, b]` and an empty
                       // list gives `[]`.
                       std::string list = "[";
                       for (std::size_t i = 0; i < e.errors.size(); ++i)
                           list += (i ? ", " : "") + e.errors[i].debug;
                       return "Failed to load system certificates: " + list + "]";
                   },
                   [](const QueryTimeout& e) {
                       return "Query exceeded client-side timeout of " + short_duration(e.limit);
                   },
               },
               value_);
}

} // namespace reconcile::error
