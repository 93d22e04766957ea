// Answers on standard output: the display forms and the "(no results)" line.

#include <gtest/gtest.h>

#include <sstream>

#include "commands/results.hpp"

namespace {

namespace online = cli::commands::online;
using api::Value;
using api::facts::Fact;

TEST(OnlineResults, FactLinesMatchTheDisplayForm) {
    // A value with neither type nor id prints as `_`, a type alone as `Repo:_`, and an id alone as
    // nothing, which leaves the `, ,` in the third expected line. Two empty strings still print
    // their colon. Commas and brackets inside an id go out unescaped.
    const std::vector<Fact> facts = {
        {"has_role", {Value{"User", "1"}, Value{"String", "admin"}, Value{"Org", "2"}}},
        {"f", {}},
        {"g", {Value{}, Value{"Repo", std::nullopt}, Value{std::nullopt, "orphan"}, Value{"", ""}}},
        {"", {Value{"T", "a, b)"}}},
    };
    for (const Fact& f : facts) {
        std::string line;
        online::append_fact(line, f);
        EXPECT_EQ(line, f.to_string());
    }
    std::ostringstream out;
    {
        online::ResultWriter w(out);
        online::print_fact_results(w, facts);
        ASSERT_TRUE(w.finish());
    }
    EXPECT_EQ(out.str(), "has_role(User:1, String:admin, Org:2)\nf()\ng(_, Repo:_, , :)\n(T:a, b))\n");
}

TEST(OnlineResults, EmptyListsSayNoResults) {
    std::ostringstream out;
    online::ResultWriter w(out);
    online::print_string_results(w, {});
    online::print_fact_results(w, {});
    online::print_value_results(w, {});
    // An empty string inside a list is still a result, so it prints as a blank line and not as
    // "(no results)".
    online::print_string_results(w, {"a", ""});
    online::print_value_results(w, {Value{"Repo", "1"}, Value{}});
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out.str(), "(no results)\n(no results)\n(no results)\na\n\nRepo:1\n_\n");
}

TEST(OnlineResults, LargeWritesKeepTheirOrder) {
    std::ostringstream out;
    online::ResultWriter w(out);
    const std::string big(200000, 'x');
    w.line("first");
    w.write(big);
    // write() adds no newline, so this empty line() is what ends the big text before "last".
    w.line("");
    w.line("last");
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out.str(), "first\n" + big + "\nlast\n");
}

} // namespace
