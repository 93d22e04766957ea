// Converting a read configuration into the validated one, the sync readiness checks, the environment
// binding of connection strings, the builtin-type check, and the printing of every error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "data_bindings/data_bindings.hpp"

namespace {

using namespace data_bindings;

// Reads a text the way local authorization does and returns "ok" or the complete error. This route
// converts facts and checks their queries but needs no databases, so entries without a `db` pass.
std::string filter_error(const std::string& text) {
    auto r = DataBindingConfig::from_yaml_for_filter(text);
    return r ? std::string("ok") : r.error().to_string();
}

// Same idea for the sync route, which adds the checks of databases, field counts, CSV headers and
// environment variables. Strict is the default; passing false selects the lenient reader, which
// matters for files without a `source`.
std::string sync_error(const std::string& text, bool strict = true) {
    auto r = strict ? DataBindingConfig::from_yaml_for_sync_strict(text)
                    : DataBindingConfig::from_yaml_for_sync(text);
    return r ? std::string("ok") : r.error().to_string();
}

constexpr std::string_view kRule = "===================";

// Builds the expected listing of fact errors. Each error has a rule above and below it, and no
// line break follows the closing rule, so between two errors the closing and opening rules join
// into one double-length line. The result has no final line break; callers add it.
std::string block(std::initializer_list<std::string> errors) {
    std::string out = "Errors in fact configuration:\n";
    for (const std::string& e : errors)
        out += std::string(kRule) + "\n" + e + "\n" + std::string(kRule);
    return out;
}

// Compares the display form of a parsed key, which shows how the parser split and completed it.
TEST(FactKeys, ParseAsTheirArguments) {
    struct KeyCase {
        const char* key;
        const char* shown; // the parsed fact's display form, or the refusal
    };
    // An argument without a type becomes a String, and an empty argument is still an argument:
    // `f()` has one with an empty value and `f(a,)` has two. Blanks around the name and around an
    // argument are dropped, including non-ASCII ones such as the no-break space in the last row,
    // but blanks around the colon are kept. `_:_` means the same as `_`, while a value under an
    // untyped `_` is refused.
    const KeyCase cases[] = {
        {"has_role(User:_, String:admin, Tenant:_)", "has_role(User:_, String:admin, Tenant:_)"},
        {" f ( admin )", "f(String:admin)"},
        {"f()", "f(String:)"},
        {"f(a,)", "f(String:a, String:)"},
        {"f(User : alice)", "f(User : alice)"},
        {"f(Path:a:b)", "f(Path:a:b)"},
        {"f(_, _:_)", "f(_, _)"},
        {"f(User:1) ", "f(User:1))"},
        {"f(User:1", "f(User:1)"},
        {"f(User:_, _:bob, Org:_)", "Invalid value, can't have an id without a type"},
        {"no_parens", "no parenthesis in fact: no_parens"},
        {"f(\u00a0User:_\u3000)", "f(User:_)"},
    };
    for (const KeyCase& c : cases) {
        auto f = fact_from_pretty_str(c.key);
        // Both branches produce a string, so a refusal is compared in the same way as a parsed
        // key.
        EXPECT_EQ(f ? f->to_string() : f.error(), c.shown) << c.key;
    }
}

// Two keys overlap if some concrete fact could match both. That takes the same name and a possible
// match at each argument position.
TEST(FactKeys, OverlapWhenTheyCanMatchOneFact) {
    // The lambda dereferences without a check, so the keys used here have to be valid ones.
    auto f = [](const char* key) { return *fact_from_pretty_str(key); };
    // `String:_` covers `String:admin`, and the other positions are equal.
    EXPECT_TRUE(
        is_overlap(f("has_role(User:_, String:admin, Org:_)"), f("has_role(User:_, String:_, Org:_)")));
    // One differing fixed value, admin against member, is enough to keep the keys apart even
    // though the other arguments match.
    EXPECT_FALSE(
        is_overlap(f("has_role(User:_, String:admin, Org:_)"), f("has_role(User:_, String:member, Org:_)")));
    EXPECT_FALSE(is_overlap(f("member(User:_)"), f("admin(User:_)")));
    // A variable is limited to its type, so User and Org variables have nothing in common.
    EXPECT_FALSE(is_overlap(f("f(User:_)"), f("f(Org:_)")));
    // An untyped variable accepts a value of whichever type, here `Org:x`.
    EXPECT_TRUE(is_overlap(f("f(_)"), f("f(Org:x)")));
}

// Feeds whole files through the filter route and compares the full report, so the order of the
// errors and the line breaks between them are checked as well.
TEST(Conversion, ReportsEachStageWithItsErrors) {
    struct ConversionCase {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Unreadable keys come first, then the framed errors of the facts that did parse. `sql_types`
    // is looked at after the facts, so a bad key hides a bad type. Keys are compared once parsed:
    // `f( User:_ )` and `f(User:_)` are one entry and not an overlap. The $out check looks at the
    // stages of an aggregation, so the nested `$out` under `$match` and the one in `find` are not
    // reported. In DocuQL a list holding just `$1` passes, which is why `h` is absent from the
    // last report.
    const ConversionCase cases[] = {
        {"empty facts", "facts: {}\n", "ok"},
        {"bad key and free variable",
         "facts:\n  nope: {query: SELECT 1}\n  f(_, User:_): {query: SELECT a FROM t}\n"
         "  g(User:_): {query: SELECT a FROM t}\n",
         "Configuration Errors:\nCould not parse nope as a fact: no parenthesis in fact: nope\n" +
             block({"fact: f(_, User:_)\nFact contains untyped variables"}) + "\n"},
        {"overlap reported once",
         "facts:\n  f(User:_): {query: SELECT a FROM t}\n  f(User:1): {query: SELECT 1}\n"
         "  f(User:2): {query: SELECT 1}\n",
         "Configuration Errors:\nConfig contains variable facts which are not mutually exclusive\n"},
        {"equal keys share one entry",
         "facts:\n  f(User:_): {query: SELECT a FROM t}\n  f( User:_ ): {query: SELECT a FROM t}\n", "ok"},
        {"bad key hides the sql_types stage",
         "facts:\n  nope: {query: SELECT 1}\nsql_types:\n  User: not a type\n",
         "Configuration Errors:\nCould not parse nope as a fact: no parenthesis in fact: nope\n"},
        {"invalid sql type", "facts: {}\nsql_types:\n  User: integer foo\n",
         "Configuration Errors:\ninvalid sql type: integer foo (for key User)\n"},
        {"builtin types", "facts: {}\nsql_types:\n  User: integer\n  Integer: bigint\n  string: text\n",
         "Cannot redefine Zarn builtin type Integer\n"},
        {"invalid sql with its hint",
         "facts:\n  has_role(User:alice, String:admin, Org:acme): {query: 'SELECT a, b FROM t'}\n",
         "Configuration Errors:\n" +
             block({"fact: has_role(User:alice, String:admin, Org:acme)\nInvalid sql: Fact contains 0 "
                    "variables, "
                    "but query returns 2 columns.\nQuery results must map 1-to-1 to fact variables.\nHINT: "
                    "fact "
                    "contains no variables. Use `_` to specify a variable.\n  eg: has_role(User:_, "
                    "String:admin, "
                    "Org:_)"}) +
             "\n"},
        {"hint for more columns than values",
         "facts:\n  f(String:a, User:b):\n    query: SELECT a, b, c FROM t\n",
         "Configuration Errors:\n" +
             block({"fact: f(String:a, User:b)\nInvalid sql: Fact contains 0 variables, but query returns 3 "
                    "columns.\nQuery results must map 1-to-1 to fact variables.\nHINT: fact contains no "
                    "variables. "
                    "Use `_` to specify a variable.\n  eg: f(String:_, User:_)"}) +
             "\n"},
        {"mongodb $out",
         "source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n    fields: []\n"
         "    query:\n      aggregate:\n        - {$match: {x: {$out: 1}}}\n        - {$out: x}\n"
         "  g(User:_):\n    db: a\n    collection: c\n    fields: []\n    query: {find: {$out: 1}}\n",
         "Configuration Errors:\n" +
             block({"fact: f(User:_)\nFound disallowed pipeline operator in aggregation: \"$out\""}) + "\n"},
        {"docuql parse and validation",
         "source: docuql\nversion: 1\nfacts:\n  f(User:_):\n    collection: c\n    query: {a: 5}\n"
         "  g(User:_):\n    collection: c\n    query: {a: $1, b: $1}\n",
         "Configuration Errors:\n" +
             block({"fact: f(User:_)\nError in DocuQL parsing: numeric values are not supported",
                    "fact: g(User:_)\nError in DocuQL validation: Duplicate variable: 1"}) +
             "\n"},
        {"docuql variable checks",
         "source: docuql\nversion: 1\nfacts:\n  f(User:_, Org:_):\n    collection: c\n    query: {a: $2}\n"
         "  g(User:_):\n    collection: c\n    query: {a: [$1, x]}\n  h(User:_):\n    collection: c\n"
         "    query: {a: [$1]}\ncollections:\n  c: {pk: id, unique: [a, b]}\n",
         "Configuration Errors:\n" +
             block({"fact: f(User:_, Org:_)\nError in DocuQL validation: Incorrect number of variables: "
                    "expected 2, "
                    "found 1",
                    "fact: g(User:_)\nError in DocuQL validation: List in input must contain exactly one "
                    "element. "
                    "Found list with 2 elements"}) +
             "\n"},
    };
    // The row's name is enough to find it; the two multi-line strings are already in the
    // comparison output.
    for (const ConversionCase& c : cases)
        EXPECT_EQ(filter_error(c.text), c.expected) << c.name;
}

// A sync has to know where to run each query, so it requires at least one database per fact, each
// defined under `dbs` and named once.
TEST(SyncChecks, SqlDatabasesMustBeNamedAndDefined) {
    // One fact per mistake: no database given, an empty list, a defined name given twice, and an
    // undefined name given twice.
    const std::string text = "facts:\n"
                             "  a(User:_): {query: SELECT a FROM t}\n"
                             "  b(User:_): {dbs: [], query: SELECT a FROM t}\n"
                             "  c(User:_): {dbs: [main, main], query: SELECT a FROM t}\n"
                             "  d(User:_): {dbs: [gone, gone], query: SELECT a FROM t}\n"
                             "dbs:\n  main: {connection_string: 'postgres://x'}\n";
    // An undefined name is reported for each mention, a repeated one once. So `[gone, gone]` gives
    // three errors, two for the unknown database and then one for the repetition, while `[main,
    // main]` gives one. Facts are reported in the order of the file.
    EXPECT_EQ(sync_error(text),
              "Data Bindings Configuration Errors:\n" +
                  block({"fact: a(User:_)\nFact is missing a `db` field, which is required for Vek Sync",
                         "fact: b(User:_)\nFact is missing a `db` field, which is required for Vek Sync",
                         "fact: c(User:_)\nFact refers to db \"main\" multiple times",
                         "fact: d(User:_)\nFact refers to db \"gone\", which does not exist in the db list",
                         "fact: d(User:_)\nFact refers to db \"gone\", which does not exist in the db list",
                         "fact: d(User:_)\nFact refers to db \"gone\" multiple times"}) +
                  "\n");
    // The strict reader wants the version "1" layout, the lenient one does not.
    EXPECT_EQ(sync_error("version: 2\nfacts: {}\n", true), "invalid value for field `version`: 2");
    // The lenient reader does not look at `version` when there is no `source`, so the same text
    // passes.
    EXPECT_EQ(sync_error("version: 2\nfacts: {}\n", false), "ok");
}

// Checks that the errors of a single fact are gathered and not cut off after the first one.
TEST(SyncChecks, MongoDbNamesAndFieldCounts) {
    // An empty `db` breaks two rules at once: it counts as missing, and the empty name is not
    // defined under `dbs`. On top of that, two fields are listed for a fact with three variables,
    // which adds the third error.
    const std::string text = "source: mongodb\nversion: 1\nfacts:\n"
                             "  f(User:_, Org:_, Repo:_, String:x):\n    db: ''\n    collection: c\n"
                             "    fields: [{name: id}, {name: org}]\n    query: {find: {}}\n";
    EXPECT_EQ(
        sync_error(text),
        "Data Bindings Configuration Errors:\n" +
            block(
                {"fact: f(User:_, Org:_, Repo:_, String:x)\nFact is missing a `db` field, which is required "
                 "for Vek Sync",
                 "fact: f(User:_, Org:_, Repo:_, String:x)\nFact refers to db \"\", which does not exist in "
                 "the db list",
                 "fact: f(User:_, Org:_, Repo:_, String:x)\nWrong number of fields: [\"id\", \"org\"]"}) +
            "\n");
}

// Gives each test an empty directory for its CSV files. gtest builds a new fixture object per test
// and calls SetUp before it and TearDown after it, so files from one test are not seen by the
// next.
class CsvSync : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing a directory
        // and deleting each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("vek-csv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes a file and returns its path for use in a configuration. Binary mode keeps line
    // endings and non-text bytes exactly as given. The stream is a temporary, so it is flushed and
    // closed at the end of its statement, before the path reaches the reader.
    std::string file(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Wraps the path and a YAML list of fields in a CSV configuration for a fact with two
    // variables. The path stands in single quotes, where YAML leaves backslashes alone, so it must
    // not contain a single quote itself.
    std::string check(const std::string& path, const std::string& fields) {
        return sync_error("source: csv\nversion: 1\nfacts:\n  f(User:_, Org:_):\n    path: '" + path +
                          "'\n    fields: " + fields + "\n");
    }

    std::filesystem::path dir_;
};

// Compares the configured field names with the columns in the file's first record. The variations
// are in how that header is written.
TEST_F(CsvSync, ReadsTheHeaderWithQuotesHandled) {
    const std::string fields = "[{name: id}, {name: org}]";
    // The line ends with a carriage return and a line feed. Had the carriage return stayed in the
    // last column name, `org` would not be found.
    EXPECT_EQ(check(file("plain.csv", "id,org\r\n1,2\n"), fields), "ok");
    // Quoted header names are column names without their quotes, commas inside included.
    EXPECT_EQ(check(file("quoted.csv", "\"id\",\"org\"\n"), fields), "ok");
    // The comma inside the quotes does not split the column. The header has two names, `id` and
    // `o,rg`.
    EXPECT_EQ(check(file("comma.csv", "\"id\",\"o,rg\"\n"), "[{name: id}, {name: 'o,rg'}]"), "ok");

    // Expected report for a file with exactly one problem. The fact's name is fixed here and has
    // to match the one that check() writes.
    auto one = [&](const std::string& path, const std::string& reason) {
        return "Data Bindings Configuration Errors:\n" +
               block({"fact: f(User:_, Org:_)\nError in csv source validation for file at " + path + ": " +
                      reason}) +
               "\n";
    };
    const std::string blank = file("blank.csv", "id, org\n");
    // Blanks are part of an unquoted CSV name, so this header has a column ` org` with a leading
    // space, and `org` is not found.
    EXPECT_EQ(check(blank, fields), one(blank, "Field org not found in csv header"));
    // The sync's reader skips lines with nothing on them, so the header check finds the same header.
    const std::string empty_line = file("empty_line.csv", "\nid,org\n");
    EXPECT_EQ(check(empty_line, fields), "ok");
    const std::string empty = file("empty.csv", "");
    // A file without content has no header line, which is a different error from a header that
    // lacks a field.
    EXPECT_EQ(check(empty, fields), one(empty, "Did not find first header line of CSV"));
    const std::string missing = (dir_ / "missing.csv").string();
    // The reason is the system's own text for a file that does not exist.
    EXPECT_EQ(check(missing, fields), one(missing, "No such file or directory"));
    const std::string latin1 = file("latin1.csv", "id,\xe9t\xe9\n");
    // The byte e9 would start a three-byte UTF-8 sequence, but the letter `t` follows it, so the
    // header cannot be decoded. This is reported in place of the missing `org` column.
    EXPECT_EQ(check(latin1, fields), one(latin1, "stream did not contain valid UTF-8 (record at line 1)"));
}

// The number of fields is compared with the fact's variables without needing the file. One field
// for two variables is therefore reported next to the file error, and after it.
TEST_F(CsvSync, CountsFieldsEvenWhenTheFileFails) {
    const std::string missing = (dir_ / "missing.csv").string();
    EXPECT_EQ(check(missing, "[{name: id}]"),
              "Data Bindings Configuration Errors:\n" +
                  block({"fact: f(User:_, Org:_)\nError in csv source validation for file at " + missing +
                             ": No such file or directory",
                         "fact: f(User:_, Org:_)\nWrong number of fields: [\"id\"]"}) +
                  "\n");
}

TEST(EnvBinding, ReplacesDollarNamesAndReportsMissingOnes) {
    ::setenv("VEK_TEST_DB_URL", "postgres://bound", 1);
    ::unsetenv("VEK_TEST_UNSET_URL");
    // The first connection string is a variable's name after a dollar sign. The second has the
    // dollar in the middle, which does not make it a reference.
    const std::string bound = "facts:\n  f(User:_): {db: main, query: SELECT a FROM t}\n"
                              "dbs:\n  main: {connection_string: $VEK_TEST_DB_URL}\n"
                              "  other: {connection_string: 'post$gres'}\n";
    auto config = DataBindingConfig::from_yaml_for_sync_strict(bound);
    ASSERT_TRUE(config) << config.error().to_string();
    const auto& sql = std::get<validated::postgres::DataBindingConfig>(config->value);
    // The variable's value takes the place of the whole string, dollar sign included.
    EXPECT_EQ(sql.dbs.at("main").connection_string, "postgres://bound");
    EXPECT_EQ(sql.dbs.at("other").connection_string, "post$gres");

    // An unset variable fails the whole read with a message of its own, without the heading used
    // for fact errors.
    EXPECT_EQ(sync_error("facts:\n  f(User:_): {db: main, query: SELECT a FROM t}\n"
                         "dbs:\n  main: {connection_string: $VEK_TEST_UNSET_URL}\n"),
              "could not parse `$VEK_TEST_UNSET_URL` from environment: environment variable not found");
    ::setenv("VEK_TEST_BAD_URL", "\xff\xfe", 1);
    // The bytes ff and fe cannot occur in UTF-8, so the variable exists but its value cannot be
    // used. The source is mongodb here, which shows that the binding is not limited to SQL
    // layouts.
    EXPECT_EQ(
        sync_error(
            "source: mongodb\nversion: 1\nfacts: {}\ndbs:\n  m: {connection_string: $VEK_TEST_BAD_URL}\n"),
        "could not parse `$VEK_TEST_BAD_URL` from environment: not unicode");
    // The local-authorization reading leaves connection strings as written.
    auto filter =
        DataBindingConfig::from_yaml_for_filter("source: mongodb\nversion: 1\nfacts: {}\n"
                                                "dbs:\n  m: {connection_string: $VEK_TEST_UNSET_URL}\n");
    ASSERT_TRUE(filter);
    // The variable is unset, so a binding attempt on this route would have failed the read.
    // Getting the name back unchanged shows that none was made.
    EXPECT_EQ(std::get<validated::mongodb::DataBindingConfig>(filter->value).dbs.at("m").connection_string,
              "$VEK_TEST_UNSET_URL");
    // DocuQL files are read and checked on the filter route, but the sync refuses the source as a
    // whole, even with no facts in it.
    EXPECT_EQ(sync_error("source: docuql\nversion: 1\nfacts: {}\n"),
              "unsupported `source` for Vek Sync: docuql");
}

// The mode may be left unset, and effective_ssl_mode() then derives it from the CA file. The first
// lines test that rule directly, the later ones through a file read with the older layout.
TEST(SslSettings, EffectiveModeFollowsTheCaFile) {
    using config::sql_common::SslConfig;
    using config::sql_common::SslMode;
    // With neither a mode nor a CA file, the connection prefers SSL without requiring it.
    EXPECT_EQ(SslConfig{}.effective_ssl_mode(), SslMode::Prefer);
    // A CA file on its own raises the mode to Require. The extra parentheses are needed because
    // the preprocessor would split the macro's arguments at the commas inside the braces.
    EXPECT_EQ((SslConfig{"ca.pem", {}, {}}.effective_ssl_mode()), SslMode::Require);
    // A mode that is set explicitly wins over the one the CA file would imply.
    EXPECT_EQ((SslConfig{"ca.pem", {}, SslMode::Prefer}.effective_ssl_mode()), SslMode::Prefer);
    EXPECT_FALSE((SslConfig{{}, false, {}}.trusts_system_roots()));

    // The older layout's `ca_file` is carried over with the other settings unset.
    auto config = DataBindingConfig::from_yaml_for_filter(
        "facts: {}\ndbs:\n  a: {connection_string: x, ssl: {ca_file: ca.pem, ssl_mode: require}}\n"
        "  b: {connection_string: y}\n");
    ASSERT_TRUE(config);
    const auto& dbs = std::get<validated::postgres::DataBindingConfig>(config->value).dbs;
    // The file also says `ssl_mode: require`, yet the mode is unset here: this layout takes over
    // the CA file alone. The next line still gives Require, but as a result of the CA file.
    EXPECT_EQ(dbs.at("a").ssl, (SslConfig{"ca.pem", {}, {}}));
    EXPECT_EQ(dbs.at("a").ssl.effective_ssl_mode(), SslMode::Require);
    EXPECT_EQ(dbs.at("b").ssl.effective_ssl_mode(), SslMode::Prefer);
}

// Builds error values by hand, since live checks would need a database, and compares their exact
// printed form.
TEST(Printing, ListsAndLiveCheckErrors) {
    using namespace errors;
    // The heading is printed even when the list of errors is empty, whereas an empty SourceErrors
    // below prints nothing at all.
    EXPECT_EQ(ConfigError{ConfigError::FactConfiguration{}}.to_string(), "Errors in fact configuration:\n");
    EXPECT_EQ(ConfigError{ConfigError::CollectionParse{3}}.to_string(),
              "invalid collection field definitions");
    EXPECT_EQ(SourceErrors{}.to_string(), "");

    auto fact = *fact_from_pretty_str("f(User:_)");
    // With no fact attached, the message is a single line. The same error with a fact gets a
    // second, indented line naming the query it came from.
    QueryValidationError db{
        QueryValidationError::Database{std::nullopt, {DatabaseError::Kind::Other, "gone"}}};
    EXPECT_EQ(db.to_string(), "Database error: gone\n");
    QueryValidationError db_fact{QueryValidationError::Database{fact, {DatabaseError::Kind::Other, "gone"}}};
    EXPECT_EQ(db_fact.to_string(),
              "Database error: gone\n  when running the query associated with f(User:_)\n");

    const sql_val::SqlTypeCategory numeric{sql_val::SqlTypeCategoryKind::Numeric, {}};
    const sql_val::SqlTypeCategory text{sql_val::SqlTypeCategoryKind::Text, {}};
    QueryValidationError builtin{QueryValidationError::IncorrectBuiltinType{"Integer", {{text, fact}}}};
    EXPECT_EQ(builtin.to_string(), "incorrect SQL type for builtin Zarn type Integer:\n  TEXT returned from "
                                   "query associated with f(User:_)\n");
    // One type was found and none is configured. The queries agree, so the hint can offer that
    // type as a line ready for `sql_types`.
    QueryValidationError missing{
        QueryValidationError::InconsistentSqlTypes{{{numeric, fact}}, "User", std::nullopt}};
    EXPECT_EQ(missing.to_string(),
              "missing configured SQL type for Zarn type User.\n\nHINT: Set the configured type "
              "in `sql_types` to NUMERIC\n    User: NUMERIC\n");
    // The configured TEXT disagrees with the NUMERIC that the query returned. Both are listed, the
    // configured one first, and the hint proposes the type the query really has.
    QueryValidationError configured{
        QueryValidationError::InconsistentSqlTypes{{{numeric, fact}}, "User", "TEXT"}};
    EXPECT_EQ(
        configured.to_string(),
        "multiple SQL types found for Zarn type User:\n  TEXT configured in `sql_types`\n  NUMERIC returned "
        "from query associated with f(User:_)\n\nHINT: Set the configured type in `sql_types` to NUMERIC\n"
        "    User: NUMERIC\n");
    // Here the queries disagree with each other, so no single setting would fit them. The hint
    // therefore asks for casts and does not suggest a value for `sql_types`.
    QueryValidationError two{
        QueryValidationError::InconsistentSqlTypes{{{numeric, fact}, {text, fact}}, "User", std::nullopt}};
    EXPECT_EQ(
        two.to_string(),
        "multiple SQL types found for Zarn type User:\n  NUMERIC returned from query associated with "
        "f(User:_)\n  TEXT returned from query associated with f(User:_)\n\nHINT: All SQL types must match "
        "for Zarn type User.\n      You may need to cast your queries' columns into a common type.\n");
}

} // namespace
