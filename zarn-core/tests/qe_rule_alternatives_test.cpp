// A call passes over the definitions whose declared parameter types its arguments cannot have; the
// definitions it keeps are exactly those that give answers.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qe_tabling_support.hpp"

namespace {

using namespace qe_tabling;

TEST(RuleAlternatives, DeclaredTypesSelectTheDefinitions) {
    // Each body reads a stored fact, so the definitions stay rules instead of load-time rows.
    auto kb = load("g(u: User) if f(u) and u = User{\"a\"};\n"
                   "g(o: Org) if f(o) and o = Org{\"b\"};\n"
                   "g(n: Integer) if f(n) and n > 0;\n"
                   "g(s: String) if f(s) and s = \"s\";\n"
                   "g(x) if f(x) and x = true;\n"
                   "h(a: User, b: Org) if g(a) and g(b);\n",
                   Facts::None, false, {"f"});
    struct Case {
        std::string_view query;
        std::string_view var;
        std::string_view values;
    };
    const Case cases[] = {
        {"x = User{\"a\"} and g(x)", "x", "User{\"a\"}"},
        {"x = Org{\"b\"} and g(x)", "x", "Org{\"b\"}"},
        {"x = Org{\"a\"} and g(x)", "x", ""},
        {"x = 5 and g(x)", "x", "5"},
        {"x = \"s\" and g(x)", "x", "\"s\""},
        {"x = true and g(x)", "x", "true"},
        // A typed variable, reached directly or through another variable bound to it.
        {"x matches User and g(x)", "x", "User{\"a\"}"},
        {"x matches Org and y = x and g(y)", "x", "Org{\"b\"}"},
        {"y = x and x matches Org and g(y)", "y", "Org{\"b\"}"},
        // Untyped, the variable reaches every definition.
        {"g(x) and x = Org{\"b\"}", "x", "Org{\"b\"}"},
        {"h(x, y)", "x", "User{\"a\"}"},
        {"h(x, y)", "y", "Org{\"b\"}"},
        {"x matches Org and h(x, y)", "y", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(values_of(run(*kb, c.query), c.var), c.values);
    }
}

// Enough definitions of one name for the call to look them up by type instead of walking them.
TEST(RuleAlternatives, ManyTypedDefinitionsOfOneName) {
    constexpr int kTypes = 40;
    std::string policy;
    std::vector<std::string> tags;
    for (int i = 0; i < kTypes; ++i) {
        policy += fmt::format("g(x: T{0}, y) if f(x, y) and x = T{0}{{\"{0}\"}};\n", i);
        tags.push_back(fmt::format("T{}", i));
    }
    // Untyped at the first position and typed at the second; ground; untyped everywhere.
    policy += "g(x, y: T3) if f(x, y) and x = 1;\n"
              "g(\"s\", y) if f(\"s\", y);\n"
              "g(x, y) if f(x, y) and x = true;\n";
    auto kb = load(policy, Facts::None, false, {"f"});

    std::sort(tags.begin(), tags.end());
    std::string every_literal;
    for (const auto& t : tags)
        every_literal += fmt::format(" {}{{\"{}\"}}", t, t.substr(1));

    struct Case {
        std::string query;
        std::string var;
        std::string values;
    };
    const Case cases[] = {
        {"x matches T7 and g(x, y)", "x", "T7{\"7\"}"},
        {"x = T39{\"39\"} and g(x, y)", "x", "T39{\"39\"}"},
        {"x = T39{\"38\"} and g(x, y)", "x", ""},
        {"x matches T12 and z = x and g(z, y)", "x", "T12{\"12\"}"},
        {"x matches Other and g(x, y)", "x", ""},
        {"x = 1 and g(x, y)", "x", "1"},
        {"x = \"s\" and g(x, y)", "x", "\"s\""},
        // Typed at the second position only: the definitions typed there for another type drop out.
        {"y matches T4 and g(x, y)", "x", "true" + every_literal + " \"s\""},
        {"y matches T3 and g(x, y)", "x", "true" + every_literal + " 1 \"s\""},
        // Both positions typed: the shorter list of candidates decides, the other still applies.
        {"x matches T5 and y matches T3 and g(x, y)", "x", "T5{\"5\"}"},
        {"g(x, y)", "x", "true" + every_literal + " 1 \"s\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(values_of(run(*kb, c.query), c.var), c.values);
    }
}

} // namespace
