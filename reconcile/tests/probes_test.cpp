// The live checks' questions to the real servers of scripts/test-servers.sh.

#include "reconcile/probes.hpp"
#include "test_servers.hpp"

#include <libpq-fe.h>
#include <mysql.h>

#include <gtest/gtest.h>

namespace reconcile::probes {
namespace {

using testing::CapturedLog;
using testing::env;
using testing::kPassword;

TEST(PostgresProbe, Text) {
    EXPECT_EQ(postgres_type_probe("SELECT a, b FROM t", 2),
              "SELECT pg_typeof(c0)::TEXT, pg_typeof(c1)::TEXT\n"
              "            FROM ((SELECT a, b FROM t) UNION ALL SELECT NULL, NULL) _(c0, c1)\n"
              "            LIMIT 1");
}

TEST(SqlState, KnownCodesByNameOthersQuoted) {
    EXPECT_EQ(sqlstate_debug("42P01"), "SqlState(E42P01)");
    EXPECT_EQ(sqlstate_debug("25006"), "SqlState(E25006)");
    EXPECT_EQ(sqlstate_debug("ZZ999"), "Other(\"ZZ999\")");
}

TEST(MysqlCategory, TypeCodes) {
    for (int code :
         {MYSQL_TYPE_DECIMAL, MYSQL_TYPE_SHORT, MYSQL_TYPE_LONG, MYSQL_TYPE_FLOAT, MYSQL_TYPE_DOUBLE,
          MYSQL_TYPE_LONGLONG, MYSQL_TYPE_INT24, MYSQL_TYPE_BIT, MYSQL_TYPE_NEWDECIMAL})
        EXPECT_EQ(mysql_category_word(code), "BIGINT") << code;
    EXPECT_EQ(mysql_category_word(MYSQL_TYPE_TINY), "BOOLEAN");
    for (int code :
         {MYSQL_TYPE_NULL, MYSQL_TYPE_TIMESTAMP, MYSQL_TYPE_DATE, MYSQL_TYPE_YEAR, MYSQL_TYPE_VARCHAR,
          MYSQL_TYPE_JSON, MYSQL_TYPE_BLOB, MYSQL_TYPE_VAR_STRING, MYSQL_TYPE_STRING})
        EXPECT_EQ(mysql_category_word(code), "TEXT") << code;
}

class PostgresProbes : public ::testing::Test {
protected:
    void SetUp() override {
        VEK_REQUIRE_TEST_SERVERS();
        auto c = connect_postgres("host=127.0.0.1 port=" + env("VEK_TEST_PG_PORT") +
                                  " user=vek password=" + kPassword +
                                  " dbname=vek sslmode=require "
                                  "options='-c search_path=public sslrootcert=" +
                                  env("VEK_TEST_CA_FILE") + "'");
        ASSERT_TRUE(c) << c.error().text;
        EXPECT_EQ(c->transport, postgres::Transport::VerifiedTls);
        conn = std::move(c->connection);
    }
    postgres::PgConnection conn;
};

TEST_F(PostgresProbes, ColumnTypesOfRowsAndOfNoRows) {
    auto all = postgres_column_types(
        conn.get(), "SELECT id, big, small, amount, name, label, active, uid FROM accounts", 8);
    ASSERT_TRUE(all) << all.error().text;
    EXPECT_EQ(*all, (std::vector<std::string>{"integer", "bigint", "smallint", "numeric", "text",
                                              "character varying", "boolean", "uuid"}));
    auto none = postgres_column_types(conn.get(), "SELECT id, name FROM empty_accounts", 2);
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_EQ(*none, (std::vector<std::string>{"integer", "text"}));
}

TEST_F(PostgresProbes, ServerErrorsAndReadOnly) {
    auto missing = postgres_column_types(conn.get(), "SELECT id FROM nope", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              "Postgres error: relation \"nope\" does not exist (code: SqlState(E42P01))");

    auto writes = postgres_column_types(conn.get(), "SELECT nextval('probe_seq')", 1);
    ASSERT_FALSE(writes);
    EXPECT_EQ(writes.error().text,
              "Postgres error: cannot execute nextval() in a read-only transaction (code: SqlState(E25006))");

    // The session is usable after a failed probe, and nothing stayed.
    PGresult* r = PQexec(conn.get(), "SELECT is_called FROM probe_seq");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "f");
    PQclear(r);
}

TEST(PostgresProbeConnect, TlsFollowsSslmodeAndErrorsShowNoSecret) {
    VEK_REQUIRE_TEST_SERVERS();
    const std::string base =
        "postgresql://vek:" + kPassword + "@127.0.0.1:" + env("VEK_TEST_PG_PORT") + "/vek";
    {
        // No sslmode: TLS is still used when offered; the test CA is not trusted here.
        CapturedLog log;
        auto c = connect_postgres(base);
        ASSERT_TRUE(c) << c.error().text;
        EXPECT_EQ(c->transport, postgres::Transport::UnverifiedTls);
        EXPECT_NE(log.text().find("The TLS certificate of the database could not be verified"),
                  std::string::npos)
            << log.text();
    }
    auto untrusted = connect_postgres(base + "?sslmode=require");
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().text.find("certificate verify failed"), std::string::npos)
        << untrusted.error().text;
    EXPECT_EQ(untrusted.error().text.find(kPassword), std::string::npos);

    auto disabled = connect_postgres(base + "?sslmode=disable");
    ASSERT_TRUE(disabled) << disabled.error().text;
    EXPECT_EQ(disabled->transport, postgres::Transport::Plain);

    auto no_file = connect_postgres(base + "?sslmode=require&options=sslrootcert%3D/nonexistent/ca.pem");
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().kind, ProbeError::Kind::Other);
    EXPECT_EQ(no_file.error().text, "io::error: No such file or directory: /nonexistent/ca.pem");
}

class MysqlProbes : public ::testing::Test {
protected:
    void SetUp() override {
        VEK_REQUIRE_TEST_SERVERS();
        auto c =
            connect_mysql("mysql://vek:" + kPassword + "@127.0.0.1:" + env("VEK_TEST_MYSQL_PORT") + "/vek");
        ASSERT_TRUE(c) << c.error().text;
        conn = std::move(c->connection);
    }
    mysql::MysqlConnection conn;
};

TEST_F(MysqlProbes, ColumnTypesFromMetadataWithoutRows) {
    auto all =
        mysql_column_types(conn.get(), "SELECT id, big, tiny, amount, name, label, born, yr FROM accounts");
    ASSERT_TRUE(all) << all.error().text;
    std::vector<std::string_view> words;
    for (int code : *all)
        words.push_back(mysql_category_word(code));
    EXPECT_EQ(words, (std::vector<std::string_view>{"BIGINT", "BIGINT", "BOOLEAN", "BIGINT", "TEXT", "TEXT",
                                                    "TEXT", "TEXT"}));
    auto none = mysql_column_types(conn.get(), "SELECT id, name FROM empty_accounts");
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_EQ(none->size(), 2u);

    auto missing = mysql_column_types(conn.get(), "SELECT id FROM nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "ERROR 1146 (42S02): Table 'vek.nope' doesn't exist");
}

} // namespace
} // namespace reconcile::probes
