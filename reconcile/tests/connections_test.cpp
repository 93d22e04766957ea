// Connections against the real servers of scripts/test-servers.sh: PostgreSQL and MariaDB with TLS
// from the test CA, each also behind a relay that declines TLS, and MongoDB.

#include "reconcile/connect.hpp"
#include "reconcile/mongodb.hpp"
#include "reconcile/mysql.hpp"
#include "reconcile/postgres.hpp"
#include "test_servers.hpp"

#include <libpq-fe.h>
#include <mongoc/mongoc.h>
#include <mysql.h>

#include <gtest/gtest.h>

namespace reconcile {
namespace {

using postgres::Transport;
using testing::CapturedLog;
using testing::env;
using testing::kPassword;
using tls::SslConfig;
using tls::SslMode;

std::string pg(const std::string& host, const std::string& port_var, const std::string& extra = "") {
    return "postgresql://vek:" + kPassword + "@" + host + ":" + env(port_var.c_str()) + "/vek" + extra;
}

std::string my(const std::string& user, const std::string& host, const std::string& port_var) {
    return "mysql://" + user + ":" + kPassword + "@" + host + ":" + env(port_var.c_str()) + "/vek";
}

// Whether the server sees this session encrypted.
bool pg_session_encrypted(pg_conn* conn) {
    PGresult* r = PQexec(conn, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    const bool ssl = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                     std::string_view(PQgetvalue(r, 0, 0)) == "t";
    PQclear(r);
    return ssl;
}

bool my_session_encrypted(st_mysql* conn) {
    if (mysql_query(conn, "SHOW SESSION STATUS LIKE 'Ssl_cipher'") != 0)
        return false;
    MYSQL_RES* r = mysql_store_result(conn);
    MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
    const bool ssl = row && row[1] && *row[1];
    mysql_free_result(r);
    return ssl;
}

struct Case {
    std::string name;
    std::string host;
    bool through_no_tls_relay = false;
    SslConfig ssl;
    std::optional<Transport> transport; // nothing: the connect fails
    std::string warn;                   // a WARN that must be logged ("" when none may be)
};

// The same table serves both SQL servers: the rules are the same.
std::vector<Case> tls_cases() {
    const std::string ca = env("VEK_TEST_CA_FILE");
    const std::string other = env("VEK_TEST_OTHER_CA_FILE");
    return {
        {"require_with_test_ca", "127.0.0.1", false, {.ca_file = ca}, Transport::VerifiedTls, ""},
        {"localhost_name_verifies", "localhost", false, {.ca_file = ca}, Transport::VerifiedTls, ""},
        {"require_untrusted", "127.0.0.1", false, {.ca_file = other}, std::nullopt, ""},
        {"require_no_roots", "127.0.0.1", false, {.ssl_mode = SslMode::Require}, std::nullopt, ""},
        {"require_wrong_host", "127.0.0.2", false, {.ca_file = ca}, std::nullopt, ""},
        {"require_no_tls_server", "127.0.0.1", true, {.ca_file = ca}, std::nullopt, ""},
        {"prefer_verified",
         "127.0.0.1",
         false,
         {.ca_file = ca, .ssl_mode = SslMode::Prefer},
         Transport::VerifiedTls,
         ""},
        {"default_untrusted_is_encrypted",
         "127.0.0.1",
         false,
         {},
         Transport::UnverifiedTls,
         "could not be verified"},
        {"prefer_wrong_host_is_encrypted",
         "127.0.0.2",
         false,
         {.ca_file = ca, .ssl_mode = SslMode::Prefer},
         Transport::UnverifiedTls,
         "could not be verified"},
        {"prefer_no_tls_server_is_plain",
         "127.0.0.1",
         true,
         {.ssl_mode = SslMode::Prefer},
         Transport::Plain,
         "does not offer TLS"},
    };
}

void expect_outcome(const Case& c, const std::optional<Transport>& got, const std::string& error,
                    const std::string& log) {
    if (c.transport) {
        ASSERT_TRUE(got) << error;
        EXPECT_EQ(postgres::to_string(*got), postgres::to_string(*c.transport));
    } else {
        EXPECT_FALSE(got) << "connected with " << (got ? postgres::to_string(*got) : "");
        EXPECT_NE(error.find("database `main`"), std::string::npos) << error;
        EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
        EXPECT_EQ(error.find("vek-trust-"), std::string::npos) << error;
    }
    if (c.warn.empty()) {
        EXPECT_EQ(log.find("warn"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find("warn"), std::string::npos) << log;
        EXPECT_NE(log.find(c.warn), std::string::npos) << log;
        EXPECT_NE(log.find("'main'"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST(PostgresConnect, TlsModes) {
    VEK_REQUIRE_TEST_SERVERS();
    for (const auto& c : tls_cases()) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        // The connection string's own sslmode never weakens the configured mode.
        auto r = postgres::connect_postgres_with_ssl_mode(
            "main",
            pg(c.host, c.through_no_tls_relay ? "VEK_TEST_PG_NOTLS_PORT" : "VEK_TEST_PG_PORT",
               "?sslmode=disable"),
            c.ssl);
        expect_outcome(c, r ? std::optional(r->transport) : std::nullopt, r ? "" : r.error().to_string(),
                       log.text());
        if (r) {
            EXPECT_EQ(pg_session_encrypted(r->connection.get()), r->transport != Transport::Plain);
        }
    }
}

TEST(PostgresConnect, FailuresOtherThanTlsAreNotRetriedInClear) {
    VEK_REQUIRE_TEST_SERVERS();
    CapturedLog log;
    const std::string wrong = "postgresql://vek:wrong-pw@127.0.0.1:" + env("VEK_TEST_PG_PORT") + "/vek";
    auto auth = postgres::connect_postgres_with_ssl_mode("main", wrong, {.ssl_mode = SslMode::Prefer});
    ASSERT_FALSE(auth);
    EXPECT_NE(auth.error().to_string().find("password authentication failed"), std::string::npos)
        << auth.error().to_string();
    EXPECT_EQ(auth.error().to_string().find("wrong-pw"), std::string::npos);

    auto refused =
        postgres::connect_postgres_with_ssl_mode("main", "host=127.0.0.1 port=1 password=s3cret", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::ReconcileError::Kind::Db);
    EXPECT_EQ(refused.error().to_string().find("s3cret"), std::string::npos);
    EXPECT_EQ(log.text().find("does not offer TLS"), std::string::npos) << log.text();

    auto missing = postgres::connect_postgres_with_ssl_mode("main", pg("127.0.0.1", "VEK_TEST_PG_PORT"),
                                                            {.ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), error::ReconcileError::Kind::Io);
}

TEST(MysqlConnect, TlsModes) {
    VEK_REQUIRE_TEST_SERVERS();
    for (const auto& c : tls_cases()) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        auto r = mysql::connect_mysql_with_ssl_mode(
            "main",
            my("vek", c.host, c.through_no_tls_relay ? "VEK_TEST_MYSQL_NOTLS_PORT" : "VEK_TEST_MYSQL_PORT"),
            c.ssl);
        expect_outcome(c, r ? std::optional(r->transport) : std::nullopt, r ? "" : r.error().to_string(),
                       log.text());
        if (r) {
            EXPECT_EQ(my_session_encrypted(r->connection.get()), r->transport != Transport::Plain);
        }
    }
}

TEST(MysqlConnect, UserThatRequiresTlsAndErrorTexts) {
    VEK_REQUIRE_TEST_SERVERS();
    auto tls_user = mysql::connect_mysql_with_ssl_mode(
        "main", my("vek_tls", "127.0.0.1", "VEK_TEST_MYSQL_PORT"), {.ca_file = env("VEK_TEST_CA_FILE")});
    ASSERT_TRUE(tls_user) << tls_user.error().to_string();

    auto bad = mysql::connect_mysql_with_ssl_mode("main", "mysql://vek:s3cret@127.0.0.1:x/vek", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Reconcile Error: mysql::error: Invalid MySQL connection string: database "
              "`main`: the port is not a number from 1 to 65535");

    auto refused = mysql::connect_mysql_with_ssl_mode("main", "mysql://vek:s3cret@127.0.0.1:1/vek",
                                                      {.ssl_mode = SslMode::Require});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with(
        "Reconcile Error: mysql::error: Failed to connect to MySQL with SSL: database `main`: "))
        << refused.error().to_string();
}

class MongoConnect : public ::testing::Test {
protected:
    void SetUp() override {
        VEK_REQUIRE_TEST_SERVERS();
        // The in-memory server starts empty: make the collection the facts read.
        mongoc_init();
        const std::string uri = "mongodb://127.0.0.1:" + env("VEK_TEST_MONGO_PORT") + "/vek";
        mongoc_client_t* client = mongoc_client_new(uri.c_str());
        mongoc_collection_t* coll = mongoc_client_get_collection(client, "vek", "accounts");
        bson_t* doc = BCON_NEW("name", BCON_UTF8("alice"));
        bson_error_t error;
        ASSERT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error)) << error.message;
        bson_destroy(doc);
        mongoc_collection_destroy(coll);
        mongoc_client_destroy(client);
    }
    std::string uri(const std::string& port_var, const std::string& db, const std::string& query = "") {
        return "mongodb://127.0.0.1:" + env(port_var.c_str()) + "/" + db + "?serverSelectionTimeoutMS=2000" +
               query;
    }
};

TEST_F(MongoConnect, ConnectsEveryListedStringAndFindsTheCollection) {
    auto one = mongodb::connect_mongodb("main", uri("VEK_TEST_MONGO_PORT", "vek"), "accounts");
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(one->size(), 1u);

    // The collection only in the second database is enough.
    auto two = mongodb::connect_mongodb(
        "main", uri("VEK_TEST_MONGO_PORT", "other") + "," + uri("VEK_TEST_MONGO_PORT", "vek"), "accounts");
    ASSERT_TRUE(two) << two.error().to_string();
    EXPECT_EQ(two->size(), 2u);

    auto tls = mongodb::connect_mongodb(
        "main", uri("VEK_TEST_MONGO_TLS_PORT", "vek", "&tls=true&tlsCAFile=" + env("VEK_TEST_CA_FILE")),
        "accounts");
    ASSERT_TRUE(tls) << tls.error().to_string();
}

TEST_F(MongoConnect, ErrorTexts) {
    auto empty = mongodb::connect_mongodb("main", "", "accounts");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(),
              "Reconcile Error: Invalid connection string `\"Connection string for db `main` is empty\"`");

    auto no_db =
        mongodb::connect_mongodb("main", "mongodb://127.0.0.1:" + env("VEK_TEST_MONGO_PORT"), "accounts");
    ASSERT_FALSE(no_db);
    EXPECT_EQ(no_db.error().to_string(),
              "Reconcile Error: Invalid connection string `\"Connection string for db "
              "main does not include database\"`");

    auto missing = mongodb::connect_mongodb("main", uri("VEK_TEST_MONGO_PORT", "vek"), "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().to_string(),
        "Reconcile Error: Error reconciling from MongoDB `\"Collection nothing does not exist in db main\"`");

    // An untrusted certificate is refused; the URI is never shown.
    auto untrusted = mongodb::connect_mongodb(
        "main",
        "mongodb://u:s3cret@127.0.0.1:" + env("VEK_TEST_MONGO_TLS_PORT") +
            "/vek?serverSelectionTimeoutMS=1000&tls=true&tlsCAFile=" + env("VEK_TEST_OTHER_CA_FILE"),
        "accounts");
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().to_string().find("Failed to ping MongoDB"), std::string::npos);
    EXPECT_EQ(untrusted.error().to_string().find("s3cret"), std::string::npos)
        << untrusted.error().to_string();
}

} // namespace
} // namespace reconcile

namespace reconcile {
namespace {

data_bindings::DataBindingConfig sync_config(const std::string& yaml) {
    auto c = data_bindings::DataBindingConfig::from_yaml_for_sync(yaml);
    if (!c)
        ADD_FAILURE() << c.error().to_string();
    return std::move(*c);
}

TEST(ConnectDatabases, OnlyTheNamedDatabasesEachOnce) {
    VEK_REQUIRE_TEST_SERVERS();
    const std::string yaml = "source: postgres\nversion: \"1\"\n"
                             "facts:\n"
                             "  f(Integer:_):\n    db: main\n    query: SELECT big FROM accounts\n"
                             "  g(String:_):\n    dbs: [main]\n    query: SELECT name FROM accounts\n"
                             "dbs:\n"
                             "  main:\n    connection_string: " +
                             pg("127.0.0.1", "VEK_TEST_PG_PORT") +
                             "\n    ssl:\n      ca_file: " + env("VEK_TEST_CA_FILE") +
                             "\n"
                             // Named by no fact: never connected, though it would fail.
                             "  unused:\n    connection_string: postgresql://nobody@127.0.0.1:1/none\n";
    auto clients = connect_databases(sync_config(yaml));
    ASSERT_TRUE(clients) << clients.error().to_string();
    const auto& map = std::get<std::map<std::string, postgres::Connected>>(clients->clients);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("main").transport, Transport::VerifiedTls);

    const auto csv = sync_config("source: csv\nversion: \"1\"\nfacts: {}\n");
    auto none = connect_databases(csv);
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::holds_alternative<DatabaseClients::None>(none->clients));
}

TEST(ConnectDatabases, MysqlAndMongo) {
    VEK_REQUIRE_TEST_SERVERS();
    auto my_clients =
        connect_databases(sync_config("source: mysql\nversion: \"1\"\nfacts:\n  f(Integer:_):\n    db: "
                                      "main\n    query: SELECT id FROM accounts\n"
                                      "dbs:\n  main:\n    connection_string: " +
                                      my("vek", "127.0.0.1", "VEK_TEST_MYSQL_PORT") +
                                      "\n    ssl:\n      ca_file: " + env("VEK_TEST_CA_FILE") + "\n"));
    ASSERT_TRUE(my_clients) << my_clients.error().to_string();
    const auto& my_map = std::get<std::map<std::string, mysql::Connected>>(my_clients->clients);
    EXPECT_EQ(my_map.at("main").transport, Transport::VerifiedTls);

    auto mongo_clients = connect_databases(sync_config(
        "source: mongodb\nversion: \"1\"\nfacts:\n  f(Org:_):\n    db: main\n    collection: nothing\n"
        "    fields: [{name: a}]\n    query: {find: {}}\n"
        "dbs:\n  main:\n    connection_string: mongodb://127.0.0.1:" +
        env("VEK_TEST_MONGO_PORT") + "/vek?serverSelectionTimeoutMS=2000\n"));
    ASSERT_FALSE(mongo_clients);
    EXPECT_EQ(
        mongo_clients.error().to_string(),
        "Reconcile Error: Error reconciling from MongoDB `\"Collection nothing does not exist in db main\"`");
}

} // namespace
} // namespace reconcile
