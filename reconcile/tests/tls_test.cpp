#include "reconcile/mongodb.hpp"
#include "reconcile/mysql.hpp"
#include "reconcile/postgres.hpp"
#include "reconcile/redact.hpp"
#include "reconcile/tls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace reconcile::tls {
namespace {

using error::ReconcileError;

const std::string kData = VEK_SOURCE_DIR "/reconcile/tests/data/";

std::size_t embedded_count() {
    TrustStore store;
    store.add_pem(embedded_ca_bundle());
    return store.size();
}

TEST(SslConnector, AddsTheCertificatesOfTheCaFileOnly) {
    struct Case {
        std::string file;
        std::size_t added;
    };
    for (const auto& c : std::vector<Case>{
             {"ca.pem", 1}, {"key-then-cert.pem", 1}, {"damaged.pem", 0}, {"damaged-then-cert.pem", 1}}) {
        auto store = ssl_connector({.ca_file = kData + c.file});
        ASSERT_TRUE(store) << c.file;
        EXPECT_EQ(store->size(), embedded_count() + c.added) << c.file;
    }
}

TEST(SslConnector, UnreadableCaFileIsAnIoErrorBeforeTheSystemRoots) {
    ::setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
    auto store = ssl_connector({.ca_file = "/nonexistent/ca.pem", .use_system_certs = true});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().to_string(),
              "Reconcile Error: io::error: No such file or directory: /nonexistent/ca.pem");

    auto dir = ssl_connector({.ca_file = kData});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), ReconcileError::Kind::Io);

    auto system = ssl_connector({.use_system_certs = true});
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error().to_string(), "Reconcile Error: Failed to load system certificates: "
                                          "[\"/nonexistent/roots.pem: No such file or directory\"]");
    // Not asked for, the system roots are not read.
    EXPECT_TRUE(ssl_connector({.use_system_certs = false}));
    ::unsetenv("SSL_CERT_FILE");

    auto with_system = ssl_connector({.ca_file = kData + "ca.pem", .use_system_certs = true});
    ASSERT_TRUE(with_system);
    EXPECT_GT(with_system->size(), embedded_count() + 1);
}

TEST(TrustStoreFile, IsPrivateAndGoesAway) {
    auto store = ssl_connector({.ca_file = kData + "ca.pem"});
    ASSERT_TRUE(store);
    std::string path;
    {
        auto file = TrustStoreFile::write(*store);
        ASSERT_TRUE(file);
        path = file->path();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600);
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, store->pem());
    }
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(Redact, HidesPasswordsAndWholeStrings) {
    struct Case {
        std::string connection_string;
        std::string text;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {"postgresql://vek:s3cret@db/x", "bad postgresql://vek:s3cret@db/x here", "bad *** here"},
             {"postgresql://vek:s3cret@db/x", "user vek:s3cret and s3cret", "user *** and ***"},
             {"host=db password='p w' user=u", "password is p w", "password is ***"},
             {"host=db password=pw2 user=u", "got pw2", "got ***"},
             {"mongodb://a:b1@h1,h2/db,mongodb://c:d2@h3/db", "d2 and b1", "*** and ***"},
             {"postgresql://db/x", "nothing secret", "nothing secret"},
         })
        EXPECT_EQ(redact(c.text, connection_secrets(c.connection_string)), c.expected) << c.connection_string;
}

} // namespace
} // namespace reconcile::tls

namespace reconcile {
namespace {

TEST(MongoSplit, SplitsOnlyWhereTheNextConnectionStringBegins) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(mongodb::split_connection_strings("mongodb://h1,h2/db?replicaSet=rs"),
              V{"mongodb://h1,h2/db?replicaSet=rs"});
    EXPECT_EQ(mongodb::split_connection_strings("mongodb://h1/a,mongodb+srv://c.example/b,mongodb://h2,h3/c"),
              (V{"mongodb://h1/a", "mongodb+srv://c.example/b", "mongodb://h2,h3/c"}));
    EXPECT_EQ(mongodb::split_connection_strings("mongodb://h1/a?x=1,2"), V{"mongodb://h1/a?x=1,2"});
}

TEST(MysqlUrl, ReadsTheUrlAndNamesNoSecretInErrors) {
    auto full = mysql::parse_mysql_url("mysql://us%40er:p%3Ass@db.example:3307/my%20db");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->user, "us@er");
    EXPECT_EQ(full->password, "p:ss");
    EXPECT_EQ(full->host, "db.example");
    EXPECT_EQ(full->port, 3307u);
    EXPECT_EQ(full->database, "my db");

    auto bare = mysql::parse_mysql_url("mysql://[::1]");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "::1");
    EXPECT_EQ(bare->port, 3306u);
    EXPECT_FALSE(bare->password);
    EXPECT_FALSE(bare->database);

    for (const char* bad :
         {"postgresql://u:s3cret@h/db", "mysql://u:s3cret@h:99999/db", "mysql://u:s3cret@/db",
          "mysql://u:s3cret@h/db?ssl=1", "mysql://u:s3cr%zzt@h/db", "mysql://u:s3cret@[::1/db"}) {
        auto r = mysql::parse_mysql_url(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().find("s3cr"), std::string::npos) << r.error();
    }
}

TEST(PostgresConnInfo, ParseErrorsQuoteNoPartOfTheString) {
    auto bad = postgres::parse_conninfo("postgresql://vek:s3cret@host/db?s3cret=1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().find("s3cret"), std::string::npos) << bad.error();
    EXPECT_NE(bad.error().find("invalid connection string: "), std::string::npos);

    auto good = postgres::parse_conninfo("host=h port=5 options='-c a=b'");
    ASSERT_TRUE(good);
    ASSERT_TRUE(good->get("options"));
    EXPECT_EQ(*good->get("options"), "-c a=b");
}

} // namespace
} // namespace reconcile
