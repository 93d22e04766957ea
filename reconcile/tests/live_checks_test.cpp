// The live checks of whole configurations against the real servers of scripts/test-servers.sh.

#include "reconcile/live_checks.hpp"
#include "test_servers.hpp"

#include <gtest/gtest.h>

namespace reconcile::live_checks {
namespace {

using testing::env;
using testing::kPassword;

data_bindings::DataBindingConfig config(const std::string& yaml) {
    auto c = data_bindings::DataBindingConfig::from_yaml_for_filter(yaml);
    if (!c)
        ADD_FAILURE() << c.error().to_string();
    return std::move(*c);
}

// Every error's display text, one after another, as the command prints them.
std::string texts(const std::expected<void, QueryValidationErrors>& r) {
    std::string out;
    if (r)
        return "ok";
    for (const auto& e : r.error())
        out += e.to_string() + "|";
    return out;
}

std::string pg_url() {
    return "postgresql://vek:" + kPassword + "@127.0.0.1:" + env("VEK_TEST_PG_PORT") + "/vek";
}
std::string my_url() {
    return "mysql://vek:" + kPassword + "@127.0.0.1:" + env("VEK_TEST_MYSQL_PORT") + "/vek";
}

TEST(ObservedSqlTypes, FirstFactPerCategoryAndTheVerdicts) {
    using data_bindings::sql_val::SqlType;
    std::unordered_map<std::string, SqlType> sql_types{{"Org", *SqlType::from_str("integer")}};
    ObservedSqlTypes observed(sql_types);
    const auto fact = [](std::string p) { return api::types::VariableFact{std::move(p), {}}; };
    const auto category = [](const char* t) { return SqlType::from_str(t)->category; };
    observed.record("Org", category("integer"), fact("a"));
    observed.record("Org", category("text"), fact("b"));
    observed.record("Org", category("bigint"), fact("c")); // the same category as a: not recorded
    observed.record("Team", category("integer"), fact("d"));
    observed.record("Integer", category("integer"), fact("e"));
    observed.record("Integer", category("smallint"), fact("f"));
    observed.record("Boolean", category("boolean"), fact("g"));
    const auto errors = observed.compare();
    ASSERT_EQ(errors.size(), 3u);
    const auto& org =
        std::get<data_bindings::errors::QueryValidationError::InconsistentSqlTypes>(errors[0].value);
    ASSERT_EQ(org.observed.size(), 2u);
    EXPECT_EQ(org.observed[0].fact.predicate, "a");
    EXPECT_EQ(org.observed[1].fact.predicate, "b");
    EXPECT_EQ(org.configured, "INTEGER");
    const auto& team =
        std::get<data_bindings::errors::QueryValidationError::InconsistentSqlTypes>(errors[1].value);
    EXPECT_FALSE(team.configured);
    const auto& integer =
        std::get<data_bindings::errors::QueryValidationError::IncorrectBuiltinType>(errors[2].value);
    ASSERT_EQ(integer.observed.size(), 1u); // the expected category is left out
    EXPECT_EQ(integer.observed[0].fact.predicate, "f");
}

TEST(LiveChecks, PostgresVerdictsAndTexts) {
    VEK_REQUIRE_TEST_SERVERS();
    struct Case {
        std::string name;
        std::string yaml;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"accepted",
         "facts:\n"
         "  has_role(User:_, String:_, Integer:_, Boolean:_):\n"
         "    query: SELECT id, name, big, active FROM accounts;\n"
         "  empty(User:_, String:_):\n"
         "    query: SELECT id, name FROM empty_accounts\n"
         "sql_types:\n"
         "  User: integer\n",
         "ok"},
        {"builtin",
         "facts:\n"
         "  f(Integer:_, String:_):\n"
         "    query: SELECT small, uid FROM accounts\n",
         "incorrect SQL type for builtin Zarn type Integer:\n"
         "  SMALLINT returned from query associated with f(Integer:_, String:_)\n|"
         "incorrect SQL type for builtin Zarn type String:\n"
         "  UUID returned from query associated with f(Integer:_, String:_)\n|"},
        {"missing_configured",
         "facts:\n"
         "  f(Org:_):\n"
         "    query: SELECT id FROM accounts\n",
         "missing configured SQL type for Zarn type Org.\n"
         "\nHINT: Set the configured type in `sql_types` to NUMERIC\n"
         "    Org: NUMERIC\n|"},
        {"multiple",
         "facts:\n"
         "  f(Org:_):\n"
         "    query: SELECT id FROM accounts\n"
         "  g(Org:_):\n"
         "    query: SELECT label FROM accounts\n",
         "multiple SQL types found for Zarn type Org:\n"
         "  NUMERIC returned from query associated with f(Org:_)\n"
         "  TEXT returned from query associated with g(Org:_)\n"
         "\nHINT: All SQL types must match for Zarn type Org.\n"
         "      You may need to cast your queries' columns into a common type.\n|"},
        {"database_errors_first",
         "facts:\n"
         "  f(Integer:_):\n"
         "    query: SELECT small FROM accounts\n"
         "  g(Org:_):\n"
         "    query: SELECT id FROM nope\n"
         "sql_types:\n"
         "  Org: integer\n",
         "Postgres error: relation \"nope\" does not exist (code: SqlState(E42P01))\n"
         "  when running the query associated with g(Org:_)\n|"
         "incorrect SQL type for builtin Zarn type Integer:\n"
         "  SMALLINT returned from query associated with f(Integer:_)\n|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            texts(validate_queries(config(c.yaml), pg_url() + "?sslrootcert=" + env("VEK_TEST_CA_FILE"))),
            c.expected)
            << c.name;
}

TEST(LiveChecks, ConnectionFailuresAreOneErrorWithoutFact) {
    VEK_REQUIRE_TEST_SERVERS();
    const auto cfg = config("facts:\n  f(Integer:_):\n    query: SELECT big FROM accounts\n");
    auto refused = validate_queries(cfg, "postgresql://vek:s3cret@127.0.0.1:1/vek");
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().size(), 1u);
    const std::string text = refused.error()[0].to_string();
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("when running"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

    auto unparsable = validate_queries(cfg, "postgresql://vek:s3cret@127.0.0.1:1/vek?bogus=s3cret");
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(texts(unparsable), "invalid connection string: invalid URI query parameter: \"…\"\n|");

    const auto mongo =
        config("source: mongodb\nversion: \"1\"\nfacts:\n  f(Org:_):\n    db: x\n    collection: c\n"
               "    fields: [{name: a}]\n    query: {find: {}}\ndbs:\n  x:\n    connection_string: y\n");
    EXPECT_TRUE(validate_queries(mongo, "postgresql://127.0.0.1:1/none"));
}

TEST(LiveChecks, MysqlVerdictsFromMetadata) {
    VEK_REQUIRE_TEST_SERVERS();
    const std::string head = "source: mysql\nversion: \"1\"\ndbs: {}\n";
    EXPECT_EQ(texts(validate_queries(config(head + "facts:\n"
                                                   "  f(Integer:_, String:_, Org:_):\n"
                                                   "    query: SELECT id, name, big FROM accounts\n"
                                                   "  g(Org:_, String:_):\n"
                                                   "    query: SELECT id, name FROM empty_accounts\n"
                                                   "sql_types:\n"
                                                   "  Org: bigint\n"),
                                     my_url())),
              "ok");
    // A query without rows is checked too: its TINYINT column is no Integer.
    EXPECT_EQ(texts(validate_queries(config(head + "facts:\n"
                                                   "  f(Integer:_):\n"
                                                   "    query: SELECT tiny FROM accounts WHERE id < 0\n"
                                                   "  g(String:_):\n"
                                                   "    query: SELECT name FROM nope\n"),
                                     my_url())),
              "ERROR 1146 (42S02): Table 'vek.nope' doesn't exist\n"
              "  when running the query associated with g(String:_)\n|"
              "incorrect SQL type for builtin Zarn type Integer:\n"
              "  BOOLEAN returned from query associated with f(Integer:_)\n|");
}

} // namespace
} // namespace reconcile::live_checks
