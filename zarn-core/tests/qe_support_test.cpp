// Shared operations over engine records used by tabling and query results.

#include <gtest/gtest.h>

#include "qe_support.hpp"
#include "zarn_core/qe/support.hpp"

using namespace qe_test;

// Keys sort by name, then id, then the optional texts position by position. A missing text sorts
// before a present one, and a list that is a prefix of another comes first, so {B} precedes {B,
// none}. other_name ends up last although its id 0 is the lowest, because "s" follows "r".
TEST(QeSupport, CacheKeyOrder) {
    using rules::CacheKey;
    const CacheKey absent{"r", 1, {std::nullopt}, {}};
    const CacheKey present{"r", 1, {std::string("A")}, {}};
    const CacheKey later_text{"r", 1, {std::string("B")}, {}};
    const CacheKey longer{"r", 1, {std::string("B"), std::nullopt}, {}};
    const CacheKey higher_id{"r", 2, {}, {}};
    const CacheKey other_name{"s", 0, {}, {}};
    // present is passed in twice and must come out once.
    auto set =
        query::sort_table_entries({other_name, higher_id, longer, later_text, present, absent, present});
    EXPECT_EQ((std::vector<CacheKey>(set.begin(), set.end())),
              (std::vector<CacheKey>{absent, present, later_text, longer, higher_id, other_name}));
}

TEST(QeSupport, DistinctStatesKeepTheFirstInPlace) {
    Nom x("x");
    auto one = *State::unify(State{}, var(x), num(1));
    auto two = *State::unify(State{}, var(x), num(2));
    query::DistinctStates set;
    // The bool is true for a repeat, the reverse of what std::set::insert returns, and the number
    // is the position of the kept state. Inserting one again therefore answers 0 and leaves the
    // size at two.
    EXPECT_EQ(set.insert(one), (std::pair<std::size_t, bool>{0, false}));
    EXPECT_EQ(set.insert(two), (std::pair<std::size_t, bool>{1, false}));
    EXPECT_EQ(set.insert(one), (std::pair<std::size_t, bool>{0, true}));
    EXPECT_EQ(set.size(), 2u);
}

TEST(QeSupport, RenamingAndNames) {
    Nom x("x"), y("y");
    Renaming table;
    // The table remembers replacements: both x map to one new variable, which differs from the
    // original x although a replacement keeps its text.
    auto out = collect_noms({x, y, x}, table);
    EXPECT_EQ(out[0], out[2]);
    EXPECT_FALSE(out[0] == x);
    EXPECT_EQ(out[1].name(), "y");

    // The two numbers are a half-open range, not a start and a count: 0, 2 gives out0 and out1,
    // while 3, 3 gives nothing.
    auto names = rules::collect_fact_arg_names("p_1_a", 0, 2);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].text(), "p_1_a.out0");
    EXPECT_EQ(names[1].text(), "p_1_a.out1");
    EXPECT_TRUE(rules::collect_fact_arg_names("p", 3, 3).empty());
    EXPECT_EQ(reify::collect_output_names(0, 2)[1].text(), "out1");
}

TEST(QeSupport, MergeWithEachState) {
    Nom x("x");
    auto one = *State::unify(State{}, var(x), num(1));
    auto two = *State::unify(State{}, var(x), num(2));
    // x = 1 agrees with the first state and contradicts the second, which drops out without
    // failing the merge.
    EXPECT_EQ(rules::merge_with_each_state(one, {one, two}).size(), 1u);
}

TEST(QeSupport, TabledCallKeysAndDependencies) {
    using rules::CacheKey;
    Nom a("a");
    const CacheKey self{"self", 0, {}, {}};
    const CacheKey other{"other", 1, {}, {}};
    const CacheKey untabled{"plain", 2, {}, {}};
    State s;
    s.table_calls.push_back(TableCall{{}, zarn_core::bindings::FactSource::tabled(), self, {a}});
    s.table_calls.push_back(TableCall{{}, std::nullopt, untabled, {a}});
    State negated;
    negated.table_calls.push_back(TableCall{{}, zarn_core::bindings::FactSource::tabled(), other, {a}});
    s.negated_subqueries.push_back(NegatedSubquery{{}, {a}, {negated}});

    std::vector<std::pair<CacheKey, std::vector<State>>> entries{{self, {s}}};
    // The two accessors tell the function where an entry keeps its key and its states, so a plain
    // vector of pairs will do here.
    auto deps = rules::table_dependencies(
        entries, [](const auto& e) -> const CacheKey& { return e.first; },
        [](const auto& e) -> const std::vector<State>& { return e.second; });
    // The call without a source adds no dependency on plain, but the tabled call inside the
    // negated subquery does count.
    EXPECT_EQ(deps.at(self), (std::set<CacheKey>{other})) << "no table depends on itself";

    std::set<CacheKey> under_negation;
    // The call of self stands outside the negation, so it is not collected.
    rules::collect_negated_tabled_calls({s}, under_negation);
    EXPECT_EQ(under_negation, (std::set<CacheKey>{other}));
}

TEST(QeSupport, ValuesOfStates) {
    Nom x("x"), y("y"), z("z");
    State s = *State::unify(State{}, var(x), var(y));
    s = *State::matches(s, var(y), Sym("User"));
    s = *State::unify(s, var(z), num(3));
    // x resolves through y, which is unbound but typed; z has a value; w does not occur in the
    // state at all.
    auto subs = collect_resolved_substitutions({x, z, Nom("w")}, s);
    EXPECT_EQ(display(subs[0]), "_: User") << "a value that is still a variable is dropped";
    EXPECT_EQ(display(subs[1]), "3");
    EXPECT_EQ(display(subs[2]), "_");

    EXPECT_EQ(concrete_values_under_state({var(z), str("a")}, s)->size(), 2u);
    // One argument without a concrete value voids the whole list, even though z alone would give
    // 3.
    EXPECT_FALSE(concrete_values_under_state({var(z), var(x)}, s));
    EXPECT_FALSE(concrete_values_under_state({Val::current_unix_time()}, s));
}

TEST(QeSupport, StateComparisonsStopAtTheFirstError) {
    Nom x("x"), y("y");
    State s = *State::unify(State{}, var(x), num(2));
    std::vector<Comparison> cmps{
        {var(x), Op::LessThan, num(3)}, {var(y), Op::EqualTo, num(1)}, {num(1), Op::LessThan, str("a")}};
    QueryClock clock(0);
    // 2 < 3 holds, then y has no value. The error names y, so the number and text comparison after
    // it was not what got reported.
    auto r = query::evaluate_state_comparisons(cmps, s.sub, clock);
    ASSERT_FALSE(r);
    const auto* u = std::get_if<zarn_core::bindings::ReificationError::UnboundVariable>(&r.error().kind);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->name, "y");
    auto ok = query::evaluate_state_comparisons({cmps[0]}, s.sub, clock);
    EXPECT_EQ(*ok, std::vector<bool>{true});
}
