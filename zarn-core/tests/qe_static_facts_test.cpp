// The static-fact store: tables, row order, duplicates, hashing and lookups.

#include <gtest/gtest.h>

#include "qe_support.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/siphash.hpp"

using namespace qe_test;
using zarn_ast::terms::ConcreteValue;

namespace {

ConcreteValue s(std::string v) {
    return ConcreteValue::string(std::move(v));
}
ConcreteValue n(std::int64_t v) {
    return ConcreteValue::number(v);
}
ConcreteValue b(bool v) {
    return ConcreteValue::boolean(v);
}
ConcreteValue l(std::string_view tag, std::string id) {
    return ConcreteValue::literal(tag, std::move(id));
}

} // namespace

TEST(QeStaticFacts, TablesByPredicateAndTypes) {
    StaticFacts sf;
    sf.insert("p", {s("a")});
    sf.insert("p", {n(1)});
    sf.insert("p", {s("b")});
    sf.insert("p", {s("a")}); // repeated: dropped
    sf.insert("o", {l("Org", "x")});
    sf.insert("o", {l("Repo", "x")});

    EXPECT_EQ(sf.tables.at("p").at({"String"}).index, 0u);
    EXPECT_EQ(sf.tables.at("p").at({"Integer"}).index, 1u);
    // Ids are global and in creation order; the map iterates predicates by name.
    EXPECT_EQ(sf.tables.at("o").at({"Org"}).index, 2u);
    EXPECT_EQ(sf.tables.at("o").at({"Repo"}).index, 3u);
    EXPECT_EQ(sf.tables.begin()->first, "o");

    EXPECT_EQ(sf.rows(StaticFactTableId{0}), (std::vector<FactRow>{{s("a")}, {s("b")}}));
    EXPECT_EQ(sf.facts[0].size(), 2u);
    ASSERT_EQ(sf.patterns.size(), 4u);
    EXPECT_EQ(zarn_ast::formatting::debug(*sf.patterns[1]),
              zarn_ast::formatting::debug(zarn_ast::facts::FactPattern{
                  Sym("p"), {zarn_ast::facts::PatternArg::type(Sym("Integer"))}}));
}

TEST(QeStaticFacts, RowOrderAndInsertionOrder) {
    StaticFacts sf;
    // Inserted out of row order: `rows` keeps insertion order, `facts` row order.
    sf.insert("v", {s("b")});
    sf.insert("v", {s("abc")});
    sf.insert("v", {s("ab")});
    EXPECT_EQ(sf.rows(StaticFactTableId{0}), (std::vector<FactRow>{{s("b")}, {s("abc")}, {s("ab")}}));
    EXPECT_EQ(std::vector<FactRow>(sf.facts[0].begin(), sf.facts[0].end()),
              (std::vector<FactRow>{{s("ab")}, {s("abc")}, {s("b")}}));

    // Value order across kinds and within numbers and booleans.
    const std::vector<FactRow> ascending{{b(false)}, {b(true)}, {l("User", "a")}, {n(-5)}, {n(3)}, {s("a")}};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
        EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_LT((FactRow{n(1)}), (FactRow{n(1), n(2)}));
}

TEST(QeStaticFacts, HashIsStableAndFollowsInsertionOrder) {
    StaticFacts empty;
    zarn_core::SipHasher13 zeros(0, 0);
    const unsigned char z[32] = {};
    zeros.write(z, sizeof z);
    EXPECT_EQ(empty.compute_hash(), zeros.finish());

    StaticFacts a, b2, c;
    for (auto* sf : {&a, &b2}) {
        sf->insert("p", {s("x"), n(1)});
        sf->insert("p", {s("y"), n(2)});
    }
    c.insert("p", {s("y"), n(2)});
    c.insert("p", {s("x"), n(1)});
    EXPECT_EQ(a.compute_hash(), b2.compute_hash());
    EXPECT_NE(a.compute_hash(), c.compute_hash());
}

TEST(QeStaticFacts, HashOfAMixedStoreIsPinned) {
    // Every kind of value, texts of lengths that do and do not fill whole 8-byte words, rows out of row
    // order, a repeated row and two tables of one predicate: the hash must not move across releases.
    StaticFacts sf;
    sf.insert("has_role", {l("User", "alice"), s("admin"), l("Organization", "acme-corporation")});
    sf.insert("has_role", {l("User", "bob"), s("member"), l("Organization", "acme")});
    sf.insert("has_role", {l("User", "alice"), s("admin"), l("Organization", "acme-corporation")});
    sf.insert("parent", {n(2), n(3)});
    sf.insert("parent", {n(-1), n(2)});
    sf.insert("parent", {s("x"), s("")});
    sf.insert("enabled", {b(true)});
    sf.insert("enabled", {b(false)});
    sf.insert("empty", {});
    EXPECT_EQ(sf.compute_hash(), 14239699932510990649ULL);
}

TEST(QeStaticFacts, ZeroArgumentFactsAndDebugForm) {
    StaticFacts sf;
    sf.insert("enabled", {});
    EXPECT_EQ(sf.tables.at("enabled").begin()->first, std::vector<std::string>{});
    EXPECT_EQ(sf.rows(StaticFactTableId{0}).size(), 1u);
    EXPECT_EQ(debug(sf), "StaticFacts { tables: {\"enabled\": {[]: StaticFactTableId(0)}}, facts: [{[]}], "
                         "facts_ordered: [[[]]], patterns: [" +
                             zarn_ast::formatting::debug(*sf.patterns[0]) + "] }");
}

TEST(QeStaticFacts, ColumnLookupMatchesAFullScan) {
    StaticFacts sf;
    for (int i = 0; i < 50; ++i)
        sf.insert("edge", {n(i % 7), n(i)});
    Nom from("from"), to("to");
    State bound = *State::unify(State{}, var(from), num(3));
    auto hits = static_fact_states(bound, {from, to}, sf, StaticFactTableId{0});
    std::vector<std::int64_t> got;
    for (const auto& st : hits)
        got.push_back(*stream::resolve_val(st.sub, to)->val()->as_num());
    std::vector<std::int64_t> want;
    for (int i = 0; i < 50; ++i) {
        if (i % 7 == 3)
            want.push_back(i);
    }
    EXPECT_EQ(got, want);
    // More variables than columns, or fewer: only the shared columns bind.
    EXPECT_EQ(static_fact_states(State{}, {from}, sf, StaticFactTableId{0}).size(), 50u);
}

TEST(QeStaticFacts, RowsInsertedAfterALookupAreFoundByTheNextOne) {
    // Rules compiled from the facts look rows up while the store is still filling.
    StaticFacts sf;
    sf.insert("edge", {n(1), n(10)});
    Nom from("from"), to("to");
    auto targets = [&](std::int64_t source) {
        State bound = *State::unify(State{}, var(from), num(source));
        std::vector<std::int64_t> got;
        for (const auto& st : static_fact_states(bound, {from, to}, sf, StaticFactTableId{0}))
            got.push_back(*stream::resolve_val(st.sub, to)->val()->as_num());
        return got;
    };
    EXPECT_EQ(targets(1), (std::vector<std::int64_t>{10}));
    EXPECT_EQ(targets(2), (std::vector<std::int64_t>{}));
    sf.insert("edge", {n(2), n(20)});
    sf.insert("edge", {n(1), n(11)});
    sf.insert("edge", {n(1), n(10)}); // repeated: dropped
    EXPECT_EQ(targets(1), (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(targets(2), (std::vector<std::int64_t>{20}));
}

TEST(QeStaticFacts, LookupsMatchValuesOfTheirOwnKindAndTagOnly) {
    // Rows of two shapes of one predicate, alternating; a column's index leaves the kind of its values
    // out of their hash, so values of other kinds and literals of other tags must still miss.
    StaticFacts sf;
    for (int i = 0; i < 40; ++i) {
        sf.insert("rel", {l("Repo", "x" + std::to_string(i % 5)), s("org")});
        sf.insert("rel", {l("Issue", "x" + std::to_string(i % 5)), n(i % 3)});
    }
    sf.insert("rel", {l("Repo", "x1"), s("org")}); // repeated: dropped
    const auto repo = sf.tables.at("rel").at({"Repo", "String"});
    const auto issue = sf.tables.at("rel").at({"Issue", "Integer"});
    EXPECT_EQ(sf.rows(repo).size(), 5u);
    EXPECT_EQ(sf.rows(issue).size(), 15u);

    EXPECT_EQ(sf.rows_with(repo, 0, l("Repo", "x1")).count, 1u);
    EXPECT_EQ(sf.rows_with(repo, 0, l("Issue", "x1")).count, 0u);
    EXPECT_EQ(sf.rows_with(repo, 0, s("x1")).count, 0u);
    EXPECT_EQ(sf.rows_with(repo, 1, s("org")).count, 5u);
    EXPECT_EQ(sf.rows_with(issue, 1, n(1)).count, 5u);
    EXPECT_EQ(sf.rows_with(issue, 1, s("1")).count, 0u);
    EXPECT_EQ(sf.rows_with(issue, 1, b(true)).count, 0u);

    // The rows of one value come in insertion order.
    const auto hit = sf.rows_with(issue, 0, l("Issue", "x2"));
    std::vector<std::uint32_t> positions;
    for (std::uint32_t i = 0, pos = hit.first; i < hit.count; ++i, pos = (*hit.next)[pos])
        positions.push_back(pos);
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{2, 7, 12}));
}

TEST(QeStaticFactsDeathTest, UnknownTableIdIsABrokenInvariant) {
    StaticFacts sf;
    EXPECT_DEATH(sf.rows(StaticFactTableId{2}), "index out of bounds: the len is 0 but the index is 2");
}

// Rows read in place from syntax values (a fact rule's parameters) make the store that the same rows as
// facts make: the same tables, rows, duplicates dropped, texts shared with the previous row, and hash.
TEST(QeStaticFacts, RowsOfSyntaxValuesMatchRowsOfFacts) {
    const std::vector<FactRow> rows{
        {l("User", "alice"), s("admin"), l("Org", "acme")},
        {l("User", "bob"), s("admin"), l("Org", "acme")},
        {l("User", "bob"), s("admin"), l("Repo", "acme")},
        {l("User", "bob"), s("admin"), l("Org", "acme")},
        {n(7), b(true), s("admin")},
        {n(7), b(false), s("member")},
        {n(7), b(true), s("admin")},
    };
    StaticFacts facts;
    StaticFacts values;
    for (const auto& row : rows) {
        facts.insert("has_role", row);
        std::vector<zarn_ast::Value> syntax;
        for (const auto& v : row)
            syntax.push_back(zarn_ast::Value::from(v));
        std::vector<const zarn_ast::Value*> refs;
        for (const auto& v : syntax)
            refs.push_back(&v);
        values.insert_values("has_role", refs);
    }
    EXPECT_EQ(debug(values), debug(facts));
    EXPECT_EQ(values.compute_hash(), facts.compute_hash());
    ASSERT_EQ(values.patterns.size(), 3u);
    for (std::size_t t = 0; t < values.patterns.size(); ++t) {
        EXPECT_EQ(values.rows(StaticFactTableId{t}), facts.rows(StaticFactTableId{t})) << t;
        EXPECT_EQ(values.rows_with(StaticFactTableId{t}, 1, s("admin")).count,
                  facts.rows_with(StaticFactTableId{t}, 1, s("admin")).count)
            << t;
    }
}
