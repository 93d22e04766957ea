// Recursive tables closed for what a query asks: the values must be those of the whole closure, whether
// the query runs alone (closed for its demands) or within a test run's reuse (the whole closure, or the
// demands again once the whole closure proves too large).

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qe_tabling_support.hpp"

namespace {

using namespace qe_tabling;

// A short tree 1 -> 2 -> 3 -> {4, 5}, 1 -> 6, a long chain 100 -> 101 -> ... -> 199 whose whole closure
// (about 5000 pairs) outgrows what a test run keeps, `top` facts that leave the second argument of
// `linked` open, and `below` rows that leave their first argument open, so that a call whose first
// argument narrows nothing is narrowed by its second.
std::string policy() {
    std::string p = "ancestor(x: Integer, y: Integer) if parent(x, y);\n"
                    "ancestor(x: Integer, z: Integer) if parent(x, y) and ancestor(y, z);\n"
                    "grand(x: Integer, z: Integer) if ancestor(x, y) and ancestor(y, z);\n"
                    "linked(x: Integer, y: Integer) if top(x) and y matches Integer;\n"
                    "linked(x: Integer, z: Integer) if parent(x, y) and linked(y, z);\n"
                    "below(x: Integer, y: Integer) if x matches Integer and y = 100;\n"
                    "below(x: Integer, y: Integer) if top(x) and parent(x, y);\n"
                    "below(x: Integer, z: Integer) if below(x, y) and parent(y, z);\n"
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
    {"x = 1 and below(3, 150)", "1"},
    {"x = 1 and below(3, 5)", "1"},
    {"x = 1 and below(3, 99)", ""},
    {"below(3, x) and x < 103", "4 5 100 101 102"},
    {"below(x, 5) and x < 4", "3"},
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

// Roles granted through other roles and through relations, as resource blocks imply them: one recursive
// table per relation whose rules have string constants in their heads, join stored relations, and call
// the other table; a permission on an issue goes through its repository's permission, and one needs a
// role as well as another permission.
std::string roles_policy() {
    return "has_role(u: String, \"viewer\", o: String) if has_role(u, \"member\", o);\n"
           "has_role(u: String, \"member\", o: String) if has_role(u, \"admin\", o);\n"
           "has_role(u: String, \"reader\", r: String) if has_relation(r, \"organization\", o) and "
           "has_role(u, \"viewer\", o);\n"
           "has_role(u: String, \"maintainer\", r: String) if has_relation(r, \"organization\", o) and "
           "has_role(u, \"admin\", o);\n"
           "has_role(u: String, \"reader\", r: String) if has_role(u, \"maintainer\", r);\n"
           "has_permission(u: String, \"read\", r: String) if has_role(u, \"reader\", r);\n"
           "has_permission(u: String, \"push\", r: String) if has_role(u, \"maintainer\", r);\n"
           "has_permission(u: String, \"read\", i: String) if has_relation(i, \"repository\", r) and "
           "has_permission(u, \"read\", r);\n"
           "has_permission(u: String, \"comment\", i: String) if has_permission(u, \"read\", i);\n"
           "has_permission(u: String, \"edit\", i: String) if has_role(u, \"creator\", i) and "
           "has_permission(u, \"comment\", i);\n"
           "has_role(\"m\", \"member\", \"o\"); has_role(\"a\", \"admin\", \"o\");\n"
           "has_role(\"m2\", \"maintainer\", \"r2\"); has_role(\"m\", \"creator\", \"i1\");\n"
           "has_role(\"a\", \"creator\", \"i2\");\n"
           "has_relation(\"r1\", \"organization\", \"o\"); has_relation(\"r2\", \"organization\", \"p\");\n"
           "has_relation(\"i1\", \"repository\", \"r1\"); has_relation(\"i2\", \"repository\", \"r2\");\n";
}

const Case kRolesCases[] = {
    {"x = 1 and has_permission(\"m\", \"read\", \"r1\")", "1"},
    {"x = 1 and has_permission(\"m\", \"push\", \"r1\")", ""},
    {"x = 1 and has_permission(\"a\", \"comment\", \"i1\")", "1"},
    {"x = 1 and has_permission(\"m\", \"comment\", \"i2\")", ""},
    {"has_permission(x, \"read\", \"i1\")", "\"a\" \"m\""},
    {"has_permission(\"m\", x, \"i1\")", "\"comment\" \"edit\" \"read\""},
    {"has_permission(x, \"edit\", \"i1\")", "\"m\""},
    {"has_permission(x, \"edit\", \"i2\")", ""},
    {"has_permission(x, \"comment\", \"i2\")", "\"m2\""},
    {"has_permission(\"m2\", \"push\", x)", "\"r2\""},
    {"has_role(\"a\", x, \"r1\")", "\"maintainer\" \"reader\""},
    {"has_role(x, \"viewer\", \"o\")", "\"a\" \"m\""},
};

TEST(ClosureDemands, RolesThroughRelationsAreThoseOfTheWholeClosure) {
    auto kb = load(roles_policy());
    for (const auto& c : kRolesCases) {
        EXPECT_EQ(values_of(run(*kb, c.query), "x"), c.values) << "alone: " << c.query;
    }
    query::ClosureReuse reuse;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : kRolesCases) {
            EXPECT_EQ(values_of(run(*kb, c.query), "x"), c.values) << "round " << round << ": " << c.query;
        }
    }
}

// One reachability relation written right- and left-recursively over a graph with a cycle 1 -> 2 -> 3 -> 1,
// two paths from 1 to 4, a separate edge 10 -> 11 and a chain 100 -> ... -> 159 whose whole closure (1770
// pairs) outgrows what a test run keeps; and paths of odd and even length as two relations that call each
// other, right- and left-recursively. `jump` also reaches the landing node 42 from any node with an edge: one
// of its recursive answers leaves the second argument of its call open, so that it meets every row that the
// others meet one at a time.
std::string directions_policy() {
    std::string p = "reach_right(x: Integer, y: Integer) if edge(x, y);\n"
                    "reach_right(x: Integer, z: Integer) if edge(x, y) and reach_right(y, z);\n"
                    "reach_left(x: Integer, y: Integer) if edge(x, y);\n"
                    "reach_left(x: Integer, z: Integer) if reach_left(x, y) and edge(y, z);\n"
                    "odd_right(x: Integer, y: Integer) if edge(x, y);\n"
                    "odd_right(x: Integer, z: Integer) if edge(x, y) and even_right(y, z);\n"
                    "even_right(x: Integer, z: Integer) if edge(x, y) and odd_right(y, z);\n"
                    "odd_left(x: Integer, y: Integer) if edge(x, y);\n"
                    "odd_left(x: Integer, z: Integer) if even_left(x, y) and edge(y, z);\n"
                    "even_left(x: Integer, z: Integer) if odd_left(x, y) and edge(y, z);\n"
                    "jump(x: Integer, y: Integer) if edge(x, y);\n"
                    "jump(x: Integer, z: Integer) if y matches Integer and jump(x, y) and\n"
                    "    (edge(y, z) or landing(z));\n"
                    "landing(42);\n"
                    "edge(1, 2); edge(2, 3); edge(3, 1); edge(3, 4); edge(1, 5); edge(5, 4); edge(4, 6);\n"
                    "edge(10, 11);\n";
    for (int i = 100; i < 159; ++i)
        p += fmt::format("edge({}, {});\n", i, i + 1);
    return p;
}

// `R` stands for the relation; the values of x are the same whichever way it is written.
const Case kDirectionCases[] = {
    {"R(1, x)", "1 2 3 4 5 6"},
    {"R(4, x)", "6"},
    {"R(x, 4)", "1 2 3 5"},
    {"R(x, 1)", "1 2 3"},
    {"R(x, 11)", "10"},
    {"R(11, x)", ""},
    {"R(x, 10)", ""},
    {"x = 1 and R(3, 6)", "1"},
    {"x = 1 and R(6, 3)", ""},
    {"x = 1 and R(10, 4)", ""},
    {"R(x, 4) and R(4, x)", ""},
    {"R(x, 2) and R(2, x)", "1 2 3"},
    {"x = 1 and R(100, 159)", "1"},
    {"x = 1 and R(159, 100)", ""},
    {"R(x, 103)", "100 101 102"},
    {"R(156, x)", "157 158 159"},
    {"R(130, x) and x < 133", "131 132"},
    {"R(x, 130) and R(128, x)", "129"},
};

const Case kJumpCases[] = {
    {"jump(1, x)", "1 2 3 4 5 6 42"}, {"jump(x, 2)", "1 2 3"},       {"x = 1 and jump(3, 42)", "1"},
    {"x = 1 and jump(3, 6)", "1"},    {"x = 1 and jump(6, 42)", ""}, {"jump(11, x)", ""},
};

// `O` and `E` stand for the odd and even relations of one direction.
const Case kParityCases[] = {
    {"O(100, x) and x < 106", "101 103 105"},
    {"E(x, 110) and x > 104", "106 108"},
    {"x = 1 and O(100, 159)", "1"},
    {"x = 1 and E(100, 159)", ""},
    {"x = 1 and E(100, 158)", "1"},
    {"O(157, x)", "158"},
    {"E(x, 103)", "101"},
    // Around the cycle every length is possible from 1: 3 once round, 6 twice.
    {"x = 1 and O(1, 1) and E(1, 1)", "1"},
    {"O(x, 6)", "1 2 3 4"},
    {"E(x, 6)", "1 2 3 5"},
};

std::string with(std::string_view text, std::initializer_list<std::pair<char, std::string_view>> names) {
    std::string out;
    for (char c : text) {
        auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == c; });
        if (it == names.end())
            out += c;
        else
            out += it->second;
    }
    return out;
}

TEST(ClosureDemands, RecursionDirectionDoesNotChangeTheValues) {
    auto kb = load(directions_policy());
    const std::pair<std::string_view, std::string_view> parity[] = {{"odd_right", "even_right"},
                                                                    {"odd_left", "even_left"}};
    auto check_all = [&](std::string_view scope) {
        for (std::string_view relation : {"reach_right", "reach_left"}) {
            for (const auto& c : kDirectionCases) {
                const std::string q = with(c.query, {{'R', relation}});
                EXPECT_EQ(values_of(run(*kb, q), "x"), c.values) << scope << ": " << q;
            }
        }
        for (const auto& c : kJumpCases)
            EXPECT_EQ(values_of(run(*kb, c.query), "x"), c.values) << scope << ": " << c.query;
        for (const auto& [odd, even] : parity) {
            for (const auto& c : kParityCases) {
                const std::string q = with(c.query, {{'O', odd}, {'E', even}});
                EXPECT_EQ(values_of(run(*kb, q), "x"), c.values) << scope << ": " << q;
            }
        }
    };
    check_all("alone");
    query::ClosureReuse reuse;
    check_all("first round");
    check_all("second round");
}

} // namespace
