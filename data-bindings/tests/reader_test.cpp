// The configuration reader: layouts chosen by `source`, version and source checks, and the exact texts
// of the YAML reader's messages (key paths, positions, expected-key lists).

#include <gtest/gtest.h>

#include <string>

#include "data_bindings/config.hpp"

namespace {

using data_bindings::config::ConfigFile;

// One row of the table below. `text` goes to the strict or the lenient reader as `strict` says,
// and `expected` is matched against the whole string that outcome() returns, so a moved column or
// a changed comma in a message fails the row. `name` also ends up in the test's name, so it must
// stay unique once its punctuation has been replaced.
struct Case {
    const char* name;
    std::string text;
    bool strict;
    std::string expected; // "ok <layout index>" or the error's display text
};

// gtest finds this overload through the namespace of `Case` and uses it when it prints a
// parameter. Without it, a struct that has no stream operator is dumped as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Folds both results of a read into one string, so that one comparison covers success and failure.
// A refused text gives the error's display form; an accepted one gives "ok" and the position of
// the chosen layout in the variant.
std::string outcome(const std::string& text, bool strict) {
    auto r = strict ? ConfigFile::from_yaml_strict(text) : ConfigFile::from_yaml(text);
    if (!r)
        return r.error().to_string();
    // The index follows the order in which the variant lists its layouts, so reordering them
    // changes the expected strings. In the table, 0 is a lenient read without a source, 1 a strict
    // read without one, 2 mysql, 3 mongodb and 4 csv.
    return "ok " + std::to_string(r->layout.index());
}

// Prefix of the errors raised while the YAML is turned into a layout. Refusals of the `source` or
// `version` value come without it, as in "unsupported `source`: Postgres", so a row's use of de()
// also shows which kind of check is expected to refuse.
constexpr const char* kDe = "Config could not be deserialized: ";

std::string de(std::string message) {
    return kDe + message;
}

// How the expected texts locate an error: a missing or unknown key is reported under the path of
// the mapping that holds it, a bad value under its own path. Lines and columns count from 1. In
// the `ssl_mode: Require` row the key starts at column 7 and takes ten characters with its colon
// and space, which puts the value at column 17. An empty value is placed right after the colon: `
// f(User:_):` is twelve characters long, hence column 13 in the "mongo fact empty" row.
const Case kCases[] = {
    // Documents
    {"empty text", "", false, de("EOF while parsing a value")},
    {"only comments", "# nothing\n", true, de("EOF while parsing a value")},
    {"two documents", "source: csv\n---\nsource: csv\n", false,
     de("deserializing from YAML containing more than one document is not supported")},
    {"a plain scalar", "hello\n", false,
     de("invalid type: string \"hello\", expected struct ConfigFileWithSource")},
    {"a bare document marker", "---\n", true, de("missing field `facts` at line 2 column 1")},
    {"duplicate source", "source: csv\nsource: csv\n", false, de("duplicate field `source`")},

    // Dispatch and checks
    {"no source, strict", "facts: {}\n", true, "ok 1"},
    {"no source, lenient", "facts: {}\n", false, "ok 0"},
    {"capitalised source", "source: Postgres\nfacts: {}\n", false, "unsupported `source`: Postgres"},
    {"quoted empty source", "source: ''\nfacts: {}\n", false, "unsupported `source`: "},
    {"null source, strict", "source: ~\nfacts: {}\n", true, "invalid value for field `source`: ~"},
    {"empty source, strict", "source:\nfacts: {}\n", true, "invalid value for field `source`: "},
    {"null source, lenient", "source: null\nfacts: {}\n", false, "ok 0"},
    {"csv version 2", "source: csv\nversion: 2\nfacts: {}\n", false, "invalid value for field `version`: 2"},
    {"version before source", "source: ~\nversion: 2\nfacts: {}\n", true,
     "invalid value for field `version`: 2"},
    {"bare integer version", "source: mysql\nversion: 1\nfacts: {}\n", false, "ok 2"},
    {"version 1.0", "source: mysql\nversion: 1.0\nfacts: {}\n", false,
     "invalid value for field `version`: 1.0"},
    {"lenient ignores version", "version: 7\nfacts: {}\nsomething: else\n", false, "ok 0"},
    {"mysql without version", "source: mysql\nfacts: {}\n", false, de("missing field `version`")},
    {"strict unknown top key", "facts: {}\nextra: 1\n", true,
     de("unknown field `extra`, expected one of `source`, `version`, `facts`, `sql_types`, `dbs` at line 2 "
        "column 1")},

    // SQL layouts
    {"facts null", "facts: ~\n", true,
     de("facts: invalid type: unit value, expected a map at line 1 column 8")},
    {"facts empty", "facts:\n", true, "ok 1"},
    {"db without connection string", "facts: {}\ndbs:\n  main:\n    ssl:\n", true,
     de("dbs.main: missing field `connection_string` at line 4 column 5")},
    {"db with unknown key", "facts: {}\ndbs:\n  main:\n    connection_string: x\n    sslmode: require\n",
     true, de("dbs.main: unknown field `sslmode`, expected `connection_string` or `ssl` at line 5 column 5")},
    {"older layout skips db keys",
     "facts: {}\ndbs:\n  main:\n    connection_string: x\n    sslmode: require\n", false, "ok 0"},
    {"misspelt ssl_mode",
     "facts: {}\ndbs:\n  main:\n    connection_string: x\n    ssl:\n      sslmode: require\n", true,
     de("dbs.main.ssl: unknown field `sslmode`, expected one of `ca_file`, `use_system_certs`, `ssl_mode` at "
        "line 6 "
        "column 7")},
    {"ssl_mode Require",
     "facts: {}\ndbs:\n  main:\n    connection_string: x\n    ssl:\n      ssl_mode: Require\n", true,
     de("dbs.main.ssl.ssl_mode: unknown variant `Require`, expected `require` or `prefer` at line 6 column "
        "17")},
    {"ssl null", "facts: {}\ndbs:\n  main:\n    connection_string: x\n    ssl: ~\n", true,
     de("dbs.main.ssl: invalid type: unit value, expected struct SslConfig at line 5 column 10")},
    {"ssl_mode null", "facts: {}\ndbs:\n  main:\n    connection_string: x\n    ssl:\n      ssl_mode: null\n",
     true, "ok 1"},
    {"fact config of neither form", "facts:\n  f(User:_):\n    querry: x\n", true,
     de("facts: invalid fact config at line 2 column 3")},
    {"fact config with db and dbs", "facts:\n  f(User:_):\n    db: a\n    dbs: a\n    query: x\n", true,
     de("facts: invalid fact config at line 2 column 3")},
    {"fact config with a numeric db", "facts:\n  f(User:_):\n    db: 5\n    query: x\n", false, "ok 0"},
    {"older fact config of neither form", "facts:\n  f(User:_):\n    dbs: a\n", false,
     de("facts: data did not match any variant of untagged enum FactConfig at line 2 column 3")},

    // MongoDB
    {"mongo without facts", "source: mongodb\nversion: 1\n", false, de("missing field `facts`")},
    {"mongo facts null", "source: mongodb\nversion: 1\nfacts: null\n", false,
     de("facts: invalid type: unit value, expected a map at line 3 column 8")},
    {"mongo fact empty", "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n", false,
     de("facts.f(User:_): missing field `db` at line 4 column 13")},
    {"mongo query empty",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n"
     "    fields: []\n    query:\n",
     false, de("facts.f(User:_): Must specify either `find` or `aggregate` at line 5 column 5")},
    {"mongo both find and aggregate lacking db",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    query:\n      find: {}\n      aggregate: []\n",
     false,
     de("facts.f(User:_): Cannot specify both `find` and `aggregate`: QueryInput { find: Some({}), "
        "aggregate: "
        "Some([]) } at line 5 column 5")},
    {"mongo both names of is_array",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n    fields:\n"
     "      - name: x\n        isArray: true\n        is_array: true\n    query: {find: {}}\n",
     false, de("facts.f(User:_).fields[0]: duplicate field `is_array` at line 8 column 9")},
    {"mongo unknown field key",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n    fields:\n"
     "      - name: x\n        array: true\n    query: {find: {}}\n",
     false,
     de("facts.f(User:_).fields[0]: unknown field `array`, expected one of `name`, `isArray`, `is_array` at "
        "line 9 "
        "column 9")},
    {"mongo quoted boolean",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n    fields:\n"
     "      - name: x\n        is_array: \"true\"\n    query: {find: {}}\n",
     false,
     de("facts.f(User:_).fields[0].is_array: invalid type: string \"true\", expected a boolean at line 9 "
        "column 19")},
    {"mongo bare field",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n"
     "    fields: [x]\n    query: {find: {}}\n",
     false,
     de("facts.f(User:_).fields[0]: invalid type: string \"x\", expected struct Field at line 7 column 14")},
    {"mongo unknown query key",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n"
     "    fields: []\n    query: {filter: {}}\n",
     false,
     de("facts.f(User:_).query: unknown field `filter`, expected `find` or `aggregate` at line 8 column 13")},
    {"mongo number past 64 bits",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n"
     "    fields: []\n    query: {find: {n: 18446744073709551616}}\n",
     false, de("facts.f(User:_).query.find.n: JSON number out of range at line 8 column 23")},
    {"mongo largest unsigned",
     "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n"
     "    fields: []\n    query: {find: {n: 18446744073709551615, m: .nan, o: 007}}\n",
     false, "ok 3"},

    // CSV
    {"csv without version", "source: csv\nfacts: {}\n", false, de("missing field `version`")},
    {"csv without version and facts", "source: csv\n", false, de("missing field `version`")},
    {"csv with dbs", "source: csv\nversion: 1\nfacts: {}\ndbs: {}\n", false,
     de("unknown field `dbs`, expected one of `source`, `version`, `facts` at line 4 column 1")},
    {"csv unknown binding key", "source: csv\nversion: 1\nfacts:\n  f(User:_):\n    columns: []\n", false,
     de("facts.f(User:_): unknown field `columns`, expected `fields` or `path` at line 5 column 5")},
    {"csv binding without path", "source: csv\nversion: 1\nfacts:\n  f(User:_):\n    fields: []\n", false,
     de("facts.f(User:_): missing field `path` at line 5 column 5")},
    {"csv bare field", "source: csv\nversion: 1\nfacts:\n  f(User:_):\n    fields: [id]\n    path: a.csv\n",
     false,
     de("facts.f(User:_).fields[0]: invalid type: string \"id\", expected struct Field at line 5 column 14")},
    {"csv numbers as text",
     "source: csv\nversion: 1\nfacts:\n  f(User:_):\n    fields:\n      - name: 2024\n"
     "    path: 2024\n",
     false, "ok 4"},

    // Document queries
    {"docuql without facts", "source: docuql\nversion: 1\n", false, de("missing field `facts`")},
    {"docuql version 2", "source: docuql\nversion: 2\nfacts: {}\n", false,
     "invalid value for field `version`: 2"},
    {"docuql unique as a name",
     "source: docuql\nversion: 1\nfacts: {}\ncollections:\n  c:\n    pk: id\n"
     "    unique: a\n",
     false, de("collections.c.unique: invalid type: string \"a\", expected a sequence at line 7 column 13")},
    {"docuql empty collection", "source: docuql\nversion: 1\nfacts: {}\ncollections:\n  c:\n", false,
     de("collections.c: missing field `pk` at line 5 column 5")},
    {"docuql fact key",
     "source: docuql\nversion: 1\nfacts:\n  f(User:_):\n    collection: c\n    query: {}\n"
     "    other: 1\n",
     false,
     de("facts.f(User:_): unknown field `other`, expected `collection` or `query` at line 7 column 5")},
    {"docuql core tag that does not fit",
     "source: docuql\nversion: 1\nfacts:\n  f(User:_):\n    collection: c\n"
     "    query: {a: !!int x}\n",
     false,
     de("facts.f(User:_).query.a: invalid value: string \"x\", expected an integer at line 6 column 16")},
};

// The fixture adds no state of its own. It exists so that each row becomes a separate test, which
// can fail or be selected by name without affecting the other rows.
class ReaderTest : public testing::TestWithParam<Case> {};

TEST_P(ReaderTest, ReadsOrRefusesWithTheExactText) {
    const Case& c = GetParam();
    // The YAML is added to the failure message because the expected text often names a line and
    // column, which can then be counted in the input itself.
    EXPECT_EQ(outcome(c.text, c.strict), c.expected) << c.text;
}

// Rows appear as Config/ReaderTest.ReadsOrRefusesWithTheExactText/ followed by the cleaned name,
// so "empty text" is selected as empty_text.
INSTANTIATE_TEST_SUITE_P(Config, ReaderTest, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    // gtest accepts just letters, digits and underscores in a parameter name and rejects
    // duplicates. Each other character becomes one underscore, so "no source, strict" turns into
    // no_source__strict, and two names that differ in punctuation alone would collide. The cast
    // matters because isalnum is undefined for a negative char.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

} // namespace

namespace {

using data_bindings::config::sql_common::FactConfig;

// Checks what the strict reader stores for each way of naming databases: `db` with one name, `dbs`
// with a list, `dbs` with a bare name and `dbs` with an empty list. It then compares this with the
// lenient reader's treatment of lists it cannot use.
TEST(SqlFactConfig, FormsAndDatabaseLists) {
    // The first and last entries share a key on purpose. The last one also changes the form, from
    // a query alone to a query with databases, so the result shows that the whole value is
    // replaced and not merged.
    auto file = ConfigFile::from_yaml_strict("facts:\n"
                                             "  a(User:_): {query: q1}\n"
                                             "  b(User:_): {db: main, query: q2}\n"
                                             "  c(User:_): {dbs: [x, y], query: q3}\n"
                                             "  d(User:_): {dbs: [], query: q4}\n"
                                             "  a(User:_): {dbs: main, query: q5}\n");
    // Stops the test on a failed read, because the lines below dereference the result.
    ASSERT_TRUE(file) << file.error().to_string();
    // std::get throws if the variant holds another layout, so this line also checks that a strict
    // read without `source` yields PostgresV1.
    const auto& facts = std::get<data_bindings::config::PostgresV1>(file->layout).file.facts;
    // Five entries are written and one key is repeated, which leaves four.
    ASSERT_EQ(facts.size(), 4u);
    // From here the checks walk the entries in order, and each later line advances `it` first.
    // Adding or moving a check in between shifts the ones after it.
    auto it = facts.begin();
    // A repeated key keeps its first place and takes the later value.
    EXPECT_EQ(it->first, "a(User:_)");
    // `dbs: main` is read as a list of one name and so has the same form as `db: main` in the next
    // entry.
    EXPECT_EQ(it->second, (FactConfig{FactConfig::QueryWithDbs{{"main"}, "q5"}}));
    EXPECT_EQ((++it)->second, (FactConfig{FactConfig::QueryWithDbs{{"main"}, "q2"}}));
    EXPECT_EQ((++it)->second, (FactConfig{FactConfig::QueryWithDbs{{"x", "y"}, "q3"}}));
    // An empty list is kept as a database form with no names; it does not collapse into the form
    // that has a query alone. The sync checks later treat both as a missing `db`.
    EXPECT_EQ((++it)->second, (FactConfig{FactConfig::QueryWithDbs{{}, "q4"}}));

    // The older layout drops a database list it cannot read and keeps the query.
    auto older = ConfigFile::from_yaml(
        "facts:\n  a(User:_): {query: q, dbs: 5}\n  b(User:_): {query: q, db: a, dbs: b}\n");
    ASSERT_TRUE(older) << older.error().to_string();
    // In the first entry `dbs` is a number; in the second `db` and `dbs` appear together, which
    // the strict reader refuses as an invalid fact config. Here both end up as a plain Query, with
    // no trace of the databases.
    for (const auto& [key, binding] : std::get<data_bindings::config::PostgresV0>(older->layout).file.facts)
        EXPECT_EQ(binding, (FactConfig{FactConfig::Query{"q"}})) << key;
}

// Covers the accepted side of the MongoDB rules whose refusals are in the table: a single query
// form, and either spelling of the array flag.
TEST(MongoQuery, FindOrAggregateAndFieldNames) {
    // `aggregate: null` counts as not given, so `find` stands alone and the query is accepted.
    // With `aggregate: []`, as in the table, both forms are present and the same query is refused.
    auto file = ConfigFile::from_yaml("source: mongodb\nversion: 1\nfacts:\n"
                                      "  f(User:_):\n    db: a\n    collection: c\n"
                                      "    fields: [{name: id, isArray: true}, {name: org}]\n"
                                      "    query: {find: {}, aggregate: null}\n");
    ASSERT_TRUE(file) << file.error().to_string();
    const auto& fact = std::get<data_bindings::config::Mongodb>(file->layout).file.facts.begin()->second;
    // An empty `find` is still a find query. What selects the form is that the key has a value,
    // not that the value has any content.
    EXPECT_TRUE(std::holds_alternative<data_bindings::config::mongodb::Query::Find>(fact.query.form));
    // The size is asserted and not just expected, because the next two lines index into the list.
    ASSERT_EQ(fact.fields.size(), 2u);
    // `isArray` fills the same member that `is_array` would. The table shows that giving both
    // spellings counts as a duplicate key.
    EXPECT_TRUE(fact.fields[0].is_array);
    // The second field leaves the flag out, and a missing flag means false.
    EXPECT_FALSE(fact.fields[1].is_array);
}

} // namespace
