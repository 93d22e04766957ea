// A call passes over the definitions whose declared parameter types its arguments cannot have; the
// definitions it keeps are exactly those that give answers.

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

} // namespace
