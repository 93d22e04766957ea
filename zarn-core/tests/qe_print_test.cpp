// The display and debug forms of states, substitutions, values and goals.

#include <gtest/gtest.h>

#include "qe_support.hpp"

using namespace qe_test;
using zarn_core::bindings::FactSource;

// A state without content still prints its header and the SUBS section with the blank line that
// closes it. The FACTS, NEGATED SUBQUERIES, TABLE CALLS and COMPARISONS headings are left out when
// their lists are empty, in both forms.
TEST(QePrint, EmptyState) {
    EXPECT_EQ(display(State{}), "State\nSUBS\n\n");
    EXPECT_EQ(debug(State{}), "State\nSUBS\n\n");
}

// Fills each section of a state at once and pins the exact text of both forms, so a change to
// section order, indentation or blank lines shows up here. The same state is printed twice; the
// two expected texts differ in how variables appear and in what is left out.
TEST(QePrint, FullStateDisplay) {
    Nom x("x"), y("y"), a("a"), b("b");
    State s;
    // `y` is set before `x`, yet both expected texts list `x` first: display sorts its lines by
    // text, and the map itself is ordered by creation, where `x` also comes first. A value without
    // a type prints as `1`, a type without a value as `_: User`.
    s.sub.set(y, Substitution{num(1), std::nullopt});
    s.sub.set(x, Substitution{std::nullopt, Sym("User")});
    s.facts.push_back(PendingFact{{}, std::nullopt, {a, b}, Sym("has_role")});
    // A fact's source is appended after a colon in display, here `: persisted[3]`, and nothing is
    // appended when there is none. Debug drops the source.
    s.facts.push_back(PendingFact{{}, FactSource{FactSource::Kind::Persisted, 3}, {a}, Sym("is_public")});

    State inner1;
    inner1.sub.set(a, Substitution{str("q"), Sym("String")});
    State inner2;
    inner2.facts.push_back(PendingFact{{}, std::nullopt, {b}, Sym("banned")});
    // The subquery's own variables `{a, b}` appear only in the debug heading, `Subquery 0 (...)`;
    // display gives just the index.
    s.negated_subqueries.push_back(NegatedSubquery{{}, {a, b}, {inner1, inner2}});

    rules::CacheKey key{
        "has_role", 3, {std::string("User"), std::nullopt}, {std::string("User"), std::nullopt}};
    s.table_calls.push_back(TableCall{{}, FactSource::tabled(), key, {a, b}});
    s.comparisons.push_back(Comparison{var(x), Op::LessThanOrEqualTo, num(3)});
    // Display does not escape quotes inside a string, so `a"b` comes out as `"a"b"`.
    s.comparisons.push_back(Comparison{str("a\"b"), Op::EqualTo, lit("User", "alice")});

    // The table name is taken from the key because its last part depends on the key's types;
    // writing it out would tie this test to that value. An absent parameter prints as `_`.
    const std::string call = key.table_name() + "(User, _)";
    // Nested states are indented by four spaces, blank lines included. Of the two lines holding
    // only spaces, the first closes the SUBS section of the first inner state and the second
    // separates it from the next.
    EXPECT_EQ(display(s), "State\n"
                          "SUBS\n"
                          "  x: _: User,\n"
                          "  y: 1,\n"
                          "\n"
                          "FACTS\n"
                          "  has_role(a, b)\n"
                          "  is_public(a): persisted[3]\n"
                          "NEGATED SUBQUERIES\n"
                          "  Subquery 0 [\n"
                          "    State\n"
                          "    SUBS\n"
                          "      a: \"q\": String,\n"
                          "    \n"
                          "    \n"
                          "    State\n"
                          "    SUBS\n"
                          "    \n"
                          "    FACTS\n"
                          "      banned(b)\n"
                          "  ]\n"
                          "TABLE CALLS\n"
                          "  " +
                              call +
                              "(a, b): tabled\n"
                              "COMPARISONS\n"
                              "  x <= 3\n"
                              "  \"a\"b\" = User{\"alice\"}\n");

    // Variables in substitutions, facts and subquery headings use `val::debug`, whose text is only
    // known at run time. Table calls and comparisons keep their display text even here, as in `x
    // <= 3`, but the call loses its `: tabled` source.
    EXPECT_EQ(debug(s), "State\n"
                        "SUBS\n"
                        "  " +
                            val::debug(x) +
                            ": _: User,\n"
                            "  " +
                            val::debug(y) +
                            ": Num(Integer(1)),\n"
                            "\n"
                            "FACTS\n"
                            "  has_role(" +
                            val::debug(a) + ", " + val::debug(b) +
                            ")\n"
                            "  is_public(" +
                            val::debug(a) +
                            ")\n"
                            "NEGATED SUBQUERIES\n"
                            "  Subquery 0 (" +
                            val::debug(a) + ", " + val::debug(b) +
                            ") [\n"
                            "    State\n"
                            "    SUBS\n"
                            "      " +
                            val::debug(a) +
                            ": Str(\"q\"): String,\n"
                            "    \n"
                            "    \n"
                            "    State\n"
                            "    SUBS\n"
                            "    \n"
                            "    FACTS\n"
                            "      banned(" +
                            val::debug(b) +
                            ")\n"
                            "  ]\n"
                            "TABLE CALLS\n"
                            "  " +
                            call +
                            "(a, b)\n"
                            "COMPARISONS\n"
                            "  x <= 3\n"
                            "  \"a\"b\" = User{\"alice\"}\n");
}

// `b` is both created and set first, so only sorting by text can put `a` at the top.
TEST(QePrint, SubstitutionLinesAreSortedByTextInDisplayOnly) {
    // Two variables named alike sort by text in display, whatever their creation order.
    Nom second("b"), first("a");
    State s;
    s.sub.set(second, Substitution{num(2), std::nullopt});
    // With neither a value nor a type, the line is a bare `_`.
    s.sub.set(first, Substitution{std::nullopt, std::nullopt});
    EXPECT_EQ(display(s), "State\nSUBS\n  a: _,\n  b: 2,\n\n");
}

TEST(QePrint, ValuesAndOperators) {
    Nom x("x");
    // `dbg` is a `std::string` because a variable's debug text has to be assembled at run time.
    struct Case {
        Val v;
        const char* shown;
        std::string dbg;
    };
    // The string case shows the difference in quoting: display leaves inner quotes bare, while
    // debug escapes them.
    const Case cases[] = {
        {num(-5), "-5", "Num(Integer(-5))"},
        {Val::boolean(true), "true", "Bool(true)"},
        {str("say \"hi\""), "\"say \"hi\"\"", "Str(\"say \\\"hi\\\"\")"},
        {var(x), "x", "Var(" + val::debug(x) + ")"},
        {Val::bind_param(Sym("User"), "user"), "User$user", "BindParam { type_: \"User\", name: \"user\" }"},
        {Val::current_unix_time(), "@current_unix_time", "CurrentUnixTime"},
        {lit("User", "alice"), "User{\"alice\"}", "Literal(LiteralValue { tag: \"User\", id: \"alice\" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(val::display(c.v), c.shown);
        EXPECT_EQ(val::debug(c.v), c.dbg);
    }
    EXPECT_EQ(val::display(Vals{num(1), str("a")}), "[1, \"a\"]");
    EXPECT_EQ(val::debug(Vals{num(1), Val::boolean(false)}), "Vals([Num(Integer(1)), Bool(false)])");
    EXPECT_EQ(goal::display(Op::EqualTo), "=");
    EXPECT_EQ(goal::display(Op::NotEqualTo), "!=");
    EXPECT_EQ(goal::debug(Op::GreaterThanOrEqualTo), "GreaterThanOrEqualTo");

    // Same name, different variables: same display, different debug.
    Nom x2("x");
    // Equality goes by the variable's identity, not its name, so debug is the form to use when
    // telling such variables apart.
    EXPECT_FALSE(var(x) == var(x2));
    EXPECT_EQ(val::display(var(x)), val::display(var(x2)));
    EXPECT_NE(val::debug(var(x)), val::debug(var(x2)));
    // Only the prefix is checked, since what follows it differs between variables of the same
    // name.
    EXPECT_TRUE(val::debug(x).starts_with("x@0x"));
}

TEST(QePrint, GoalDebugForms) {
    Nom a("a");
    EXPECT_EQ(goal::debug(*Goal::make(goals::And{Goal::pass(), Goal::fail()})), "And(Pass, Fail)");
    // All alternatives are listed flat, in the order given; with none, as below, the parentheses
    // disappear too.
    EXPECT_EQ(goal::debug(*Goal::make(goals::Or{{Goal::pass(), Goal::fail(), Goal::pass()}})),
              "Or(Pass, Fail, Pass)");
    EXPECT_EQ(goal::debug(*Goal::make(goals::Or{})), "Or");
    // The variable list of a negation is not printed, only the inner goal.
    EXPECT_EQ(goal::debug(*Goal::make(goals::Not{{}, {a}, Goal::fail()})), "Not(Fail)");
    // `goal::debug` receives the goal alone and no rule set, so the call's rule cannot be named
    // here.
    EXPECT_EQ(goal::debug(*Goal::make(goals::Call{zarn_ast::SourceInfo::test(), {}, 1})), "<unknown rule>");
    EXPECT_EQ(goal::debug(*Goal::make(goals::Compare{num(1), Op::GreaterThan, num(3)})),
              "Compare(Num(Integer(1)), GreaterThan, Num(Integer(3)))");
    EXPECT_EQ(goal::debug(*Goal::make(goals::Matches{num(1), Sym("User")})),
              "Matches(Num(Integer(1)), \"User\")");
    // A static fact holds values and prints them as `Vals([...])`, followed by its table id. The
    // plain fact below holds variables and prints a bare list.
    EXPECT_EQ(goal::debug(
                  *Goal::make(goals::StaticFact{{}, {Val::var(a), num(1)}, Sym("p"), StaticFactTableId{3}})),
              "StaticFact(\"p\", Vals([" + val::debug(Val::var(a)) +
                  ", Num(Integer(1))]), StaticFactTableId(3))");
    EXPECT_EQ(goal::debug(*Goal::make(goals::Fact{{}, {a}, Sym("p"), {}})),
              "Fact(\"p\", [" + val::debug(a) + "])");
}

TEST(QePrint, CacheKeysAndTableNames) {
    rules::CacheKey key{
        "has_role", 3, {std::string("User"), std::nullopt}, {std::string("User"), std::nullopt}};
    const std::string name = key.table_name();
    // Only the name and rule id are pinned, because the rest of the table name varies with the
    // types.
    EXPECT_TRUE(name.starts_with("has_role_3_")) << name;
    EXPECT_EQ(rules::format_call(key), name + "(User, _)");
    // Parameters do not take part in the name; types do.
    auto other = key;
    other.parameters = {std::nullopt, std::nullopt};
    EXPECT_EQ(other.table_name(), name);
    // If types were left out of the name, calls that differ only in their types would share one
    // table name.
    other.types = {std::string("Org"), std::nullopt};
    EXPECT_NE(other.table_name(), name);
    // An empty type list still gives three parts.
    rules::CacheKey empty{"r", 0, {}, {}};
    EXPECT_TRUE(empty.table_name().starts_with("r_0_"));
    // Unlike the table name, the debug form shows parameters and types separately, with absent
    // ones as `None`.
    EXPECT_EQ(rules::debug(key),
              "CacheKey { name: \"has_role\", rule_id: RuleId(3), parameters: [Some(\"User\"), "
              "None], types: [Some(\"User\"), None] }");
    // An absent item is replaced by the placeholder instead of being skipped, so later items keep
    // their position.
    EXPECT_EQ(join_display_items({std::string("x"), std::nullopt, std::string("y")}, ", ", "_"), "x, _, y");
}
