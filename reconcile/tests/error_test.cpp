// Source errors of the sync run: display texts and the debug form that failure reports carry.

#include "reconcile/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using reconcile::error::ClientError;
using reconcile::error::OsError;
using reconcile::error::ReconcileError;
using E = ReconcileError;

struct Case {
    ReconcileError error;
    std::string display;
    std::string debug;
};

TEST(ReconcileError, DisplayAndDebugForms) {
    const Case cases[] = {
        {E::Db{ClientError{"connection refused", "Error { kind: Connect }"}},
         "Reconcile Error: postgres::error: connection refused", "Db(Error { kind: Connect })"},
        {E::from_mysql("Access denied"), "Reconcile Error: mysql::error: Access denied",
         R"(MySQL("Access denied"))"},
        {E::Null{3},
         "Reconcile Error: unexpected NULL in column 3.\n\n  HINT: Consider selecting `COALESCE(value, "
         "default)` or filtering out NULL values in the WHERE clause.",
         "Null(3)"},
        {E::UnsupportedType{"inet"}, "Reconcile Error: unsupported column type `inet` in query",
         "UnsupportedType(inet)"},
        {E::Io{OsError{2, "No such file or directory"}, "/etc/ca.pem"},
         "Reconcile Error: io::error: No such file or directory: /etc/ca.pem",
         R"(Io("/etc/ca.pem", Os { code: 2, message: "No such file or directory" }))"},
        {E::MissingDb{"main"},
         "Reconcile Error: database referenced in configuration but not configured: `main`",
         R"(MissingDb("main"))"},
        {E::UnsupportedSource{"s3"}, R"(Reconcile Error: unsupported source `"s3"`)",
         R"(UnsupportedSource("s3"))"},
        {E::InvalidDbReference{"a.b"}, R"(Reconcile Error: Invalid database reference `"a.b"`)",
         R"(InvalidDbReference("a.b"))"},
        {E::InvalidConnectionString{"x\ty"}, R"(Reconcile Error: Invalid connection string `"x\ty"`)",
         R"(InvalidConnectionString("x\ty"))"},
        {E::InvalidFieldSpecifier{"id"}, R"(Reconcile Error: Invalid field specifier `"id"`)",
         R"(InvalidFieldSpecifier("id"))"},
        {E::MongoDB{"no\nhost"}, R"(Reconcile Error: Error reconciling from MongoDB `"no\nhost"`)",
         R"(MongoDB("no\nhost"))"},
        {E::Csv{R"(bad "quote" \ here)"},
         R"(Reconcile Error: Error reconciling from Csv `"bad \"quote\" \\ here"`)",
         R"(Csv("bad \"quote\" \\ here"))"},
        {E::NativeCerts{{ClientError::from_message("a"), ClientError::from_message("b\x01")}},
         R"(Reconcile Error: Failed to load system certificates: ["a", "b\u{1}"])",
         R"(NativeCerts(["a", "b\u{1}"]))"},
        {E::NativeCerts{}, "Reconcile Error: Failed to load system certificates: []", "NativeCerts([])"},
        {E::QueryTimeout{30s}, "Reconcile Error: Query exceeded client-side timeout of 30s",
         "QueryTimeout(30s)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display) << c.debug;
        EXPECT_EQ(reconcile::error::debug_string(c.error), c.debug) << c.display;
    }
}

TEST(ReconcileError, ShortDurations) {
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {0ns, "0ns"},
        {30s, "30s"},
        {1500ms, "1.5s"},
        {250ms, "250ms"},
        {1500us, "1.5ms"},
        {7ns, "7ns"},
        {1'000'000'001ns, "1.000000001s"},
        {2500ns, "2.5\u00b5s"},
        {-1s, "0ns"},
    };
    for (const auto& [d, text] : cases)
        EXPECT_EQ(reconcile::error::short_duration(d), text) << d.count();
}

} // namespace
