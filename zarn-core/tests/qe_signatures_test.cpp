// Signature parameters: conversion, order and text.

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "qe_support.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/qe/signatures.hpp"

using namespace qe_test;
using zarn_ast::terms::ConcreteValue;

// Checks how a signature parameter is built from a value or a substitution, how signatures print,
// and how they order and merge. Conversion and order are compared with texts and lists written out
// by hand. Sorting and joining are compared with a `std::set` filled with the same random
// signatures, so the set's order and its dropping of duplicates are the reference. The tests share
// no state.
TEST(QeSignatures, ParameterFromValuesAndSubstitutions) {
    Nom x("x");
    struct Case {
        Parameter got;
        const char* text;
        std::string dbg;
    };
    // A concrete value wins over its type: `{2, Integer}` reads `2`. A variable with a type reads
    // as the type, and only a substitution with neither reads `_`. An empty `dbg` leaves the debug
    // text of that case unchecked.
    const Case cases[] = {
        {Parameter::from(str("admin")), "\"admin\"",
         "Concrete(" + zarn_ast::formatting::debug(ConcreteValue::string("admin")) + ")"},
        {Parameter::from(lit("Org", "acme")), "Org{\"acme\"}", ""},
        {Parameter::from(num(4)), "4", ""},
        {Parameter::from(Val::boolean(false)), "false", ""},
        {Parameter::from(var(x)), "_", "Free"},
        {Parameter::from(Val::bind_param(Sym("User"), "u")), "User", "Type(\"User\")"},
        {Parameter::from(Val::current_unix_time()), "Integer", ""},
        {Parameter::from(Substitution{num(2), Sym("Integer")}), "2", ""},
        {Parameter::from(Substitution{var(x), Sym("User")}), "User", ""},
        {Parameter::from(Substitution{std::nullopt, Sym("Org")}), "Org", ""},
        {Parameter::from(Substitution{}), "_", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signatures::display(c.got), c.text);
        if (!c.dbg.empty()) {
            EXPECT_EQ(signatures::debug(c.got), c.dbg);
        }
    }
}

TEST(QeSignatures, OrderAndDisplay) {
    const Signature none{"allow", {}};
    const Signature concrete{"allow", {Parameter::concrete(ConcreteValue::string("a"))}};
    const Signature typed{"allow", {Parameter::type("User")}};
    const Signature free{"allow", {Parameter::free()}};
    const Signature longer{"allow", {Parameter::free(), Parameter::free()}};
    // `typed` goes in twice, and five elements must come out of six. At one position concrete
    // sorts before type and type before free; `longer` comes last because it extends `free`.
    std::set<Signature> set{longer, free, typed, concrete, none, typed};
    EXPECT_EQ((std::vector<Signature>(set.begin(), set.end())),
              (std::vector<Signature>{none, concrete, typed, free, longer}));
    EXPECT_EQ(signatures::display(none), "allow()");
    EXPECT_EQ(signatures::display(longer), "allow(_, _)");
    EXPECT_LT((Signature{"ab", {}}), (Signature{"abc", {}}));
    // Concrete values order by kind first: Boolean, Literal, Number, String.
    EXPECT_LT(Parameter::concrete(ConcreteValue::boolean(true)),
              Parameter::concrete(ConcreteValue::literal("A", "z")));
    // The kind decides before the content: compared as text, "0" would come before 9.
    EXPECT_LT(Parameter::concrete(ConcreteValue::number(9)), Parameter::concrete(ConcreteValue::string("0")));
}

TEST(QeSignatures, ListsSortAndJoinAsOneOrderedSetWould) {
    // Lists of a few names and values, with repeats inside and across lists, of lengths from none to many:
    // each is sorted on its own, the lists are joined, and the result must be the ordered set of all.
    const std::vector<Parameter> values = {
        Parameter::free(),
        Parameter::type("User"),
        Parameter::type("Org"),
        Parameter::concrete(ConcreteValue::string("admin")),
        Parameter::concrete(ConcreteValue::literal("User", "alice")),
        Parameter::concrete(ConcreteValue::literal("User", "bob")),
        Parameter::concrete(ConcreteValue::literal("Org", "alice")),
        Parameter::concrete(ConcreteValue::number(3)),
        Parameter::concrete(ConcreteValue::number(-1)),
        Parameter::concrete(ConcreteValue::boolean(false)),
    };
    const std::vector<std::string> names = {"has_role", "has_relation", "allow", "a"};
    // The fixed seed gives the same lists on each run, so a failing `round` can be repeated.
    std::mt19937 rng(20261219);
    for (int round = 0; round < 100; ++round) {
        std::set<Signature> all;
        std::vector<SignatureList> lists(rng() % 12);
        // One list in four, on average, gets 40 to 159 entries, the others 0 to 3.
        for (auto& list : lists) {
            // Long lists sort by ranks, short ones directly.
            const std::size_t size = rng() % 4 == 0 ? 40 + rng() % 120 : rng() % 4;
            for (std::size_t i = 0; i < size; ++i) {
                // Four names with zero to two of ten values allow 4 * (1 + 10 + 100) = 444
                // signatures, few enough for long lists to repeat some.
                Signature s{names[rng() % names.size()], {}};
                for (std::size_t k = rng() % 3; k > 0; --k)
                    s.parameters.push_back(values[rng() % values.size()]);
                // The copy for the reference set has to be taken before `s` is moved into the
                // list.
                all.insert(s);
                list.push_back(std::move(s));
            }
            signatures::sort_unique(list);
            ASSERT_TRUE(std::is_sorted(list.begin(), list.end()));
            // In a sorted list equal entries are neighbours, so this rules out duplicates anywhere
            // in it.
            ASSERT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
        }
        // `lists` itself may be empty, and the join must then be empty too.
        EXPECT_EQ(signatures::join(std::move(lists)), SignatureList(all.begin(), all.end())) << round;
    }
}
