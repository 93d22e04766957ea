// Plan model: orders, equality and hashing; and the text forms of plans, tables and their parts.

#include <gtest/gtest.h>

#include <unordered_set>

#include "plans_support.hpp"
#include "zarn_ast/facts.hpp"

namespace {

using namespace plans_test;
using zarn_ast::ConcreteValue;
using zarn_ast::FactPattern;
using zarn_ast::PatternArg;
using zarn_ast::terms::Symbol;
using Op = zarn_ast::terms::ComparisonOperator;

// Each call allocates a new pattern, so two calls with equal arguments give different pointers to
// equal content. The metadata test depends on that to tell comparison by content from comparison
// by address.
std::shared_ptr<const FactPattern> pattern(std::string pred, std::vector<PatternArg> args) {
    return std::make_shared<const FactPattern>(FactPattern{Symbol(pred), std::move(args)});
}

// The table flag outranks the number, and numbers compare as numbers: f2 comes before f10, and f99
// still comes before t0. The expected texts of the printing tests rely on the same order when they
// list f rows ahead of t rows.
TEST(PlanModel, FactsOrderByKindThenNumber) {
    EXPECT_LT(fact(2), fact(10));
    EXPECT_LT(fact(99), table(0));
    // The fact decides before the argument position, so f3.arg5 precedes f4.arg0 although 5 is
    // greater than 0.
    EXPECT_LT(arg(fact(3), 5), arg(fact(4), 0));
    // The kind of key decides first. Compared as text, "$zz" would come after "$f0.arg0", so this
    // pair shows that the printed form plays no part.
    EXPECT_LT(ConstantKey::variable("zz"), ConstantKey::fact_arg(arg(fact(0), 0)));
}

TEST(PlanModel, ConstraintSetListsTypesThenEqualitiesThenComparisons) {
    // The members are given out of order on purpose. Iteration sorts by kind first and then by
    // content within a kind, which is why Org comes out ahead of User although it was listed after
    // it.
    Constraints set{Constraint::equals(Operand::parameter("p")), Constraint::has_type("User"),
                    Constraint::has_type("Org"),
                    Constraint::compare(Op::GreaterThan, constant("Integer", "5"))};
    std::vector<std::string> order;
    for (const auto& c : set) {
        order.push_back(display(c));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"=> Org", "=> User", "= $$p", "> 5"}));
    // A constraint already present leaves the set as it was.
    set.insert(Constraint::has_type("Org"));
    EXPECT_EQ(set.size(), 4u);
}

TEST(PlanModel, MetadataEqualityIgnoresPositionButNotSourceNumber) {
    auto src = zarn_ast::Source::new_from("has_role(a, b, c)");
    FactMetadata a{
        zarn_ast::SourceInfo::parser(src, 0, 5), "has_role", 3,
        FactOrigin{pattern("has_role", {PatternArg::free()}), FactSource{FactSource::Kind::Persisted, 1}}};
    // The copy still points at a's pattern object, so its pattern has to be replaced below before
    // the comparison can say anything about content.
    FactMetadata b = a;
    b.source_info = zarn_ast::SourceInfo::test();
    // A different pattern object with the same content.
    b.origin->pattern = pattern("has_role", {PatternArg::free()});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());

    // For a persisted source the number is part of the identity: 1 against 2 makes the metadata
    // differ.
    FactMetadata c = a;
    c.origin->source.number = 2;
    EXPECT_NE(a, c);

    // For a tabled source the number is left out of equality, so 1 and 7 are equal. The hash has
    // to leave it out too, or equal values could land in different buckets of an unordered
    // container.
    FactMetadata tabled1 = a, tabled2 = a;
    tabled1.origin->source = FactSource{FactSource::Kind::Tabled, 1};
    tabled2.origin->source = FactSource{FactSource::Kind::Tabled, 7};
    EXPECT_EQ(tabled1, tabled2);
    EXPECT_EQ(tabled1.hash(), tabled2.hash());

    // A missing origin is a value of its own and does not match a present one, even with name and
    // arity the same.
    FactMetadata no_origin = a;
    no_origin.origin.reset();
    EXPECT_NE(a, no_origin);
}

TEST(PlanModel, PlansCompareStructurallyAndHashAlike) {
    Bindings a = Bindings::unconstrained();
    a.facts[fact(0)] = FactMetadata{{}, "f", 1, std::nullopt};
    a.vars["x"] = Operand::fact_arg(arg(fact(0), 0));
    Bindings b = a;
    // The position is changed inside the nested facts map, so this checks that a whole plan
    // ignores positions as its metadata does.
    b.facts[fact(0)].source_info = zarn_ast::SourceInfo::ffi();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());

    // One extra negated subquery, even an empty one, makes another plan.
    Bindings c = a;
    c.negated_subqueries.emplace_back();
    EXPECT_NE(a, c);

    // No constants row at all is not the same as one empty row.
    Bindings d = a;
    d.constants.clear();
    EXPECT_NE(a, d);

    // Four plans go in and three stay: b is equal to a and is rejected as a duplicate, while c and
    // d each differ from a and from one another. This works only while hash and equality agree.
    std::unordered_set<Bindings, BindingsHash> set{a, b, c, d};
    EXPECT_EQ(set.size(), 3u);
}

TEST(PlanPrinting, ShortForms) {
    struct Case {
        std::string got;
        std::string want;
    };
    // Arguments print as "arg" on facts and "out" on tables. A constant's tag picks its form:
    // String is quoted without escaping, Integer and Boolean are bare, and other tags print as
    // "tag { id }". The match is exact, so lower-case "string" takes the last form. The debug form
    // does escape quotes and newlines.
    const Case cases[] = {
        {display(fact(12)), "f12"},
        {display(table(3)), "t3"},
        {display(arg(fact(2), 0)), "f2.arg0"},
        {display(arg(table(2), 0)), "t2.out0"},
        {display(ConstantKey::variable("x")), "$x"},
        {display(ConstantKey::fact_arg(arg(table(1), 2))), "$t1.out2"},
        {display(Operand::parameter("resource")), "$$resource"},
        {display(constant("String", "admin")), "\"admin\""},
        {display(constant("String", "a\"b")), "\"a\"b\""},
        {display(constant("Integer", "42")), "42"},
        {display(constant("Boolean", "true")), "true"},
        {display(constant("Org", "acme")), "Org { acme }"},
        {display(constant("string", "x")), "string { x }"},
        {display(Operand::current_unix_time()), "@current_unix_time"},
        {display(Constraint::compare(Op::EqualTo, Operand::parameter("p"))), "= $$p"},
        {display(Constraint::compare(Op::LessThanOrEqualTo, constant("Integer", "-3"))), "<= -3"},
        {display(FactMetadata{{}, "has_role", 3, std::nullopt}), "has_role/3"},
        {display(FactMetadata{
             {},
             "has_role",
             2,
             FactOrigin{pattern("has_role", {PatternArg::type(Symbol("User")), PatternArg::free()}),
                        FactSource{FactSource::Kind::Persisted, 4}}}),
         "has_role(User:_, _) persisted[4]"},
        {display(TaggedConstant{"User", "alice"}), "User:alice"},
        {debug(arg(table(1), 2)), "FactArg { fact: FactReification { table: true, idx: 1 }, arg: 2 }"},
        {debug(ConstantKey::variable("x\n")), "Variable(\"x\\n\")"},
        {debug(constant("String", "say \"hi\"")), "Constant { tag: \"String\", id: \"say \\\"hi\\\"\" }"},
        {debug(Operand::parameter("p")), "Parameter(\"p\")"},
        {debug(Operand::current_unix_time()), "CurrentUnixTime"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(PlanPrinting, VarsFactsAndConstraintSections) {
    Bindings b = Bindings::unconstrained();
    b.vars["a"] = constant("String", "admin");
    b.vars["n"] = constant("Integer", "42");
    b.vars["o"] = constant("Org", "acme");
    // A variable without an operand still gets a row, printed as an underscore. The type recorded
    // for y below is what turns its row into "User:_".
    b.vars["x"] = std::nullopt;
    b.vars["y"] = std::nullopt;
    b.var_types["y"] = "User";
    // The table is inserted before the fact, yet f0 is printed first: rows follow the key order,
    // not the order of insertion.
    b.facts[table(1)] = FactMetadata{{}, "t_tab", 2, std::nullopt};
    b.facts[fact(0)] = FactMetadata{{}, "has_role", 3, std::nullopt};
    // An empty constraint set is not the same as no entry: it keeps its row, marked UNCONSTRAINED.
    b.fact_constraints[arg(fact(0), 0)] = {};
    b.fact_constraints[arg(fact(0), 1)] = {Constraint::has_type("User"),
                                           Constraint::equals(Operand::fact_arg(arg(table(1), 0)))};
    // f5 is not among this plan's own facts. Constraints on an enclosing plan's facts are kept in
    // a section apart from the plan's own.
    b.parent_fact_constraints[arg(fact(5), 0)] = {Constraint::has_type("Org")};
    b.parameter_constraints["p"] = {Constraint::has_type("Integer")};
    b.parameter_constraints["q"] = {};
    EXPECT_EQ(display(b), "VARS\n"
                          "  a: \"admin\"\n"
                          "  n: 42\n"
                          "  o: Org { acme }\n"
                          "  x: _\n"
                          "  y: User:_\n"
                          "FACTS\n"
                          "  f0: has_role/3\n"
                          "  t1: t_tab/2\n"
                          "FACT CONSTRAINTS\n"
                          "  f0.arg0 (UNCONSTRAINED)\n"
                          "  f0.arg1 => User\n"
                          "  f0.arg1 = t1.out0\n"
                          "PARENT FACT CONSTRAINTS\n"
                          "  f5.arg0 => Org\n"
                          "PARAMETER CONSTRAINTS\n"
                          "  $$p => Integer\n"
                          "  $$q (UNCONSTRAINED)\n");
}

TEST(PlanPrinting, NestedSubqueriesIndentPerLevel) {
    Bindings inner = Bindings::unconstrained();
    inner.vars["x"] = std::nullopt;
    Bindings middle = Bindings::unconstrained();
    // Each entry of the outer list is one subquery, and the inner list holds its plans. Numbering
    // restarts at 0 on every level, and a level adds four spaces: two for the "Subquery" line and
    // two more for the plan within it.
    middle.negated_subqueries.push_back({inner});
    Bindings outer = Bindings::unconstrained();
    outer.negated_subqueries.push_back({inner});
    // A subquery with no plans still takes its number, here 1, and prints as an empty pair of
    // brackets.
    outer.negated_subqueries.push_back({});
    outer.negated_subqueries.push_back({middle});
    EXPECT_EQ(display(outer), "NEGATED SUBQUERIES\n"
                              "  Subquery 0: [\n"
                              "    VARS\n"
                              "      x: _\n"
                              "  ]\n"
                              "  Subquery 1: [\n"
                              "  ]\n"
                              "  Subquery 2: [\n"
                              "    NEGATED SUBQUERIES\n"
                              "      Subquery 0: [\n"
                              "        VARS\n"
                              "          x: _\n"
                              "      ]\n"
                              "  ]\n");
}

TEST(PlanPrinting, ConstantsSection) {
    const ConstantsRow alice{{ConstantKey::variable("x"), TaggedConstant{"User", "alice"}}};
    Bindings b;
    EXPECT_EQ(display(b), "") << "a new plan imposes no condition";
    // Rows are alternatives, so a table with no rows leaves no way to meet the condition, whereas
    // a row without entries is met by anything.
    b.constants.clear();
    EXPECT_EQ(display(b), "CONSTANTS (UNSATISFIABLE)\n");
    // One empty row is enough to lift the whole condition, so alice's row beside it is not printed
    // either.
    b.constants = {ConstantsRow{}, alice};
    EXPECT_EQ(display(b), "");
    b.constants = {alice};
    // Each entry is followed by a comma and a space, the last one included, hence the two spaces
    // before the closing brace.
    EXPECT_EQ(display(b), "CONSTANTS\n  { $x: User:alice,  }\n");
    // Printed on its own, the table does not take the shortcut a plan takes, and the empty row
    // shows as bare braces.
    EXPECT_EQ(display(ExtractedConstantsTable{ConstantsRow{}}), "  {  }\n");
}

TEST(PlanPrinting, TablesAndIndentedCases) {
    Table empty{FactMetadata{{}, "t_1_9", 1, std::nullopt}, {}, {}};
    EXPECT_EQ(display(empty), "Table: t_1_9/1\n"
                              "  Base cases:\n"
                              "    (no base cases [!?])\n"
                              "  Recursive cases:\n"
                              "    (no recursive cases)\n");

    Bindings base = Bindings::unconstrained();
    base.vars["x"] = constant("Integer", "1");
    // A newline follows each case and each table. The second base case prints nothing itself, so
    // only its newline remains, giving two blank lines. After the single recursive case, the
    // second blank line is the one that ends the table.
    Table full{FactMetadata{{}, "t", 1, std::nullopt}, {base, Bindings::unconstrained()}, {base}};
    EXPECT_EQ(display(Tables{empty, full}), display(empty) + "\n" +
                                                "Table: t/1\n"
                                                "  Base cases:\n"
                                                "    VARS\n"
                                                "      x: 1\n"
                                                "\n"
                                                "\n"
                                                "  Recursive cases:\n"
                                                "    VARS\n"
                                                "      x: 1\n"
                                                "\n"
                                                "\n");
    EXPECT_EQ(display(Tables{}), "");
}

} // namespace
