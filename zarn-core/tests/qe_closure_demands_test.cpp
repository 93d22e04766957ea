// Recursive tables closed for what a query asks: the values must be those of the whole closure, whether
// the query runs alone (closed for its demands) or within a test run's reuse (the whole closure, or the
// demands again once the whole closure proves too large).

#include <gtest/gtest.h>

#include "qe_tabling_support.hpp"

namespace {

using namespace qe_tabling;

// A short tree 1 -> 2 -> 3 -> {4, 5}, 1 -> 6, a long chain 100 -> 101 -> ... -> 199 whose whole closure
// (about 5000 pairs) outgrows what a test run keeps, and `top` facts that leave the second argument of
// `linked` open.
std::string policy() {
    std::string p = "ancestor(x: Integer, y: Integer) if parent(x, y);\n"
                    "ancestor(x: Integer, z: Integer) if parent(x, y) and ancestor(y, z);\n"
                    "grand(x: Integer, z: Integer) if ancestor(x, y) and ancestor(y, z);\n"
                    "linked(x: Integer, y: Integer) if top(x) and y matches Integer;\n"
                    "linked(x: Integer, z: Integer) if parent(x, y) and linked(y, z);\n"
                    "parent(1, 2); parent(2, 3); parent(3, 4); parent(3, 5); parent(1, 6);\n"
                    "top(3); top(150);\n";
    for (int i = 100; i < 199; ++i)
        p += fmt::format("parent({}, {});\n", i, i + 1);
    return p;
}

struct Case {
    std::string_view query;
    std::string_view values; // of x
};

const Case kCases[] = {
    {"x = 1 and ancestor(1, 5)", "1"},
    {"x = 1 and ancestor(5, 1)", ""},
    {"ancestor(1, x)", "2 3 4 5 6"},
    {"ancestor(x, 5)", "1 2 3"},
    {"ancestor(x, 4) and ancestor(2, x)", "3"},
    {"grand(1, x)", "3 4 5"},
    {"grand(x, 4)", "1 2"},
    {"x = 1 and grand(1, 2)", ""},
    {"x = 1 and linked(1, 99)", "1"},
    {"x = 1 and linked(6, 99)", ""},
    // Every node from which a `top` node is reached: 1, 2, 3 and the chain up to 150.
    {"linked(x, 7)",
     "1 2 3 100 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115 116 117 118 119 120 "
     "121 122 123 124 125 126 127 128 129 130 131 132 133 134 135 136 137 138 139 140 141 142 143 "
     "144 145 146 147 148 149 150"},
    {"x = 1 and ancestor(100, 199)", "1"},
    {"x = 1 and ancestor(199, 100)", ""},
    {"ancestor(x, 103)", "100 101 102"},
    {"ancestor(197, x)", "198 199"},
    {"ancestor(150, x) and x < 153", "151 152"},
};

TEST(ClosureDemands, ValuesAreThoseOfTheWholeClosure) {
    auto kb = load(policy());
    for (const auto& c : kCases) {
        EXPECT_EQ(values_of(run(*kb, c.query), "x"), c.values) << "alone: " << c.query;
    }
    // Within one reuse scope, twice over: closures found, kept, given up on and reused.
    query::ClosureReuse reuse;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : kCases) {
            EXPECT_EQ(values_of(run(*kb, c.query), "x"), c.values) << "round " << round << ": " << c.query;
        }
    }
}

} // namespace
