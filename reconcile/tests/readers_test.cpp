// The fact streams' readers and the fact file: value forms, errors, limits.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <libpq-fe.h>

#include "readers/readers.hpp"
#include "reconcile/fact_file.hpp"
#include "reconcile/mysql.hpp"
#include "reconcile/postgres.hpp"
#include "test_servers.hpp"

namespace {

namespace fs = std::filesystem;
using reconcile::Row;
using reconcile::error::ReconcileError;
using reconcile::testing::env;
using reconcile::testing::kPassword;

api::types::VariableFact fact(std::size_t typed) {
    api::types::VariableFact f{"has_role", {}};
    for (std::size_t i = 0; i < typed; ++i)
        f.args.push_back(api::types::Variable{api::types::Variable::Typed{"User"}});
    return f;
}

struct Read {
    std::vector<Row> rows;
    std::optional<ReconcileError> error;
};

Read read_all(reconcile::RowReader& reader, std::size_t limit = SIZE_MAX) {
    Read out;
    Row row;
    while (out.rows.size() < limit) {
        auto more = reader.next(row);
        if (!more) {
            out.error = more.error();
            break;
        }
        if (!*more)
            break;
        out.rows.push_back(row);
    }
    return out;
}

std::string decompress_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::string out;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    std::vector<char> buf(1 << 16);
    while (input.pos < input.size) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(d, &o, &input)))
            break;
        out.append(buf.data(), o.pos);
    }
    ZSTD_freeDCtx(d);
    return out;
}

TEST(FactFile, WritesEscapedJsonLinesCompressedIntoAPrivateFileRemovedAfterwards) {
    std::string path;
    {
        auto file = reconcile::FactFile::create();
        ASSERT_TRUE(file) << file.error();
        path = file->path();
        EXPECT_TRUE(fs::path(path).filename().string().starts_with("atmp_"));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(file->append({"alice", "admin", "acme"}));
        ASSERT_TRUE(file->append({"q\"b\\s", "\n\r\t\b\f\x01", "é€"}));
        ASSERT_TRUE(file->append({}));
        ASSERT_TRUE(file->finish());
        EXPECT_EQ(file->rows(), 3u);
        EXPECT_EQ(decompress_file(path), "[\"alice\",\"admin\",\"acme\"]\n"
                                         "[\"q\\\"b\\\\s\",\"\\n\\r\\t\\b\\f\\u0001\",\"é€\"]\n"
                                         "[]\n");
        EXPECT_EQ(*file->size(), fs::file_size(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(FactFile, NoRowsIsAnEmptyFrame) {
    auto file = reconcile::FactFile::create();
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->finish());
    EXPECT_EQ(file->rows(), 0u);
    EXPECT_GT(*file->size(), 0u);
    EXPECT_EQ(decompress_file(file->path()), "");
}

TEST(FactFile, AMissingTemporaryDirectoryIsAnError) {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/nonexistent-vek-dir", 1);
    auto file = reconcile::FactFile::create();
    old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "No such file or directory (os error 2)");
}

class CsvReader : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vek-csv-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    Read read(std::string_view content, std::vector<std::string> fields) {
        const auto path = (dir_ / "f.csv").string();
        std::ofstream(path, std::ios::binary) << content;
        const std::size_t n = fields.size();
        auto reader = reconcile::csv_rows(fact(n), std::move(fields), path, {});
        return read_all(*reader);
    }
    fs::path dir_;
};

TEST_F(CsvReader, PicksFieldsByHeaderName) {
    struct Case {
        std::string content;
        std::vector<std::string> fields;
        std::vector<Row> rows;
    };
    const std::vector<Case> cases{
        {"user,org,role\nu1,o1,r1\nu2,o2,r2\n", {"org", "user"}, {{"o1", "u1"}, {"o2", "u2"}}},
        {"user,org\r\nu1,o1\r\n", {"user", "org"}, {{"u1", "o1"}}},
        {"user,org\ru1,o1\ru2,o2", {"user", "org"}, {{"u1", "o1"}, {"u2", "o2"}}},
        {"user,org\n\"a,\"\"b\",\n", {"user", "org"}, {{"a,\"b", ""}}},
        {"user,user\nfirst,last\n", {"user"}, {{"last"}}},
        {"user,org\n", {"missing"}, {}},
        {"", {"user"}, {}},
        {"user\n\"multi\nline\"\n", {"user"}, {{"multi\nline"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto r = read(c.content, c.fields);
        EXPECT_FALSE(r.error) << r.error->to_string();
        EXPECT_EQ(r.rows, c.rows);
    }
}

TEST_F(CsvReader, Failures) {
    auto missing = read("user,org\nu,o\n", {"user", "role"});
    ASSERT_TRUE(missing.error);
    EXPECT_TRUE(missing.rows.empty());
    EXPECT_EQ(
        missing.error->to_string(),
        "Reconcile Error: Invalid field specifier `\"Missing field: role in csv (for fact Fact { predicate: "
        "\\\"has_role\\\", args: [Value { tag: Some(\\\"User\\\"), id: None }, Value { tag: "
        "Some(\\\"User\\\"), id: None }] })\"`");

    auto short_record = read("user,org\nu,o\nonly\n", {"user", "org"});
    EXPECT_EQ(short_record.rows.size(), 1u);
    ASSERT_TRUE(short_record.error);
    EXPECT_EQ(short_record.error->kind(), ReconcileError::Kind::Csv);

    auto bad_utf8 = read("user\n\xff\n", {"user"});
    ASSERT_TRUE(bad_utf8.error);
    EXPECT_EQ(bad_utf8.error->kind(), ReconcileError::Kind::Csv);

    auto reader = reconcile::csv_rows(fact(1), {"user"}, (dir_ / "absent.csv").string(), {});
    auto absent = read_all(*reader);
    ASSERT_TRUE(absent.error);
    EXPECT_EQ(absent.error->to_string(),
              "Reconcile Error: Error reconciling from Csv `\"No such file or directory (os error 2)\"`");
    auto dir_reader = reconcile::csv_rows(fact(1), {"user"}, dir_.string(), {});
    EXPECT_EQ(read_all(*dir_reader).error->kind(), ReconcileError::Kind::Csv);
}

TEST_F(CsvReader, QueryTimeoutZeroStopsAtTheFirstPull) {
    const auto path = (dir_ / "t.csv").string();
    std::ofstream(path) << "user\nu\n";
    auto reader = reconcile::csv_rows(fact(1), {"user"}, path, reconcile::Deadline(std::chrono::seconds(0)));
    auto r = read_all(*reader);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(reconcile::error::debug_string(*r.error), "QueryTimeout(0ns)");
}

// ---- Postgres (the servers that scripts/test.sh starts) ----

class PostgresReader : public ::testing::Test {
protected:
    void SetUp() override {
        VEK_REQUIRE_TEST_SERVERS();
        auto c = reconcile::postgres::connect_postgres_with_ssl_mode(
            "main", "postgresql://vek:" + kPassword + "@127.0.0.1:" + env("VEK_TEST_PG_PORT") + "/vek",
            {.ca_file = env("VEK_TEST_CA_FILE")});
        ASSERT_TRUE(c) << c.error().to_string();
        conn_ = std::move(c->connection);
    }
    Read read(const std::string& sql, std::size_t columns, std::optional<std::chrono::nanoseconds> limit = {},
              std::size_t stop_after = SIZE_MAX) {
        std::vector<reconcile::readers::SqlDatabase> dbs{{"main", conn_.get()}};
        auto reader =
            reconcile::readers::postgres_rows(fact(columns), dbs, sql, reconcile::Deadline(limit), nullptr);
        return read_all(*reader, stop_after);
    }
    reconcile::postgres::PgConnection conn_;
};

TEST_F(PostgresReader, ValuesInTheirTextForms) {
    auto r = read("SELECT 'a'::text, 'b  '::char(3), 'n'::name, 'v'::varchar, true, false, "
                  "1.0::float8, 0.1::float4, 1e20::float8, 'NaN'::float8, '-Infinity'::float8, 12345::oid, "
                  "(-9223372036854775808)::int8, (-2147483648)::int4, (-32768)::int2, "
                  "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid, 0.000001::float8",
                  17);
    ASSERT_FALSE(r.error) << r.error->to_string();
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0], (Row{"a", "b  ", "n", "v", "true", "false", "1", "0.1", "100000000000000000000",
                              "NaN", "-inf", "12345", "-9223372036854775808", "-2147483648", "-32768",
                              "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "0.000001"}));
}

TEST_F(PostgresReader, ManyRowsInOrderAndConnectionReusableAfterAnEarlyStop) {
    auto r = read("SELECT g::text, 'x' FROM generate_series(1, 5000) g", 2);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.rows.size(), 5000u);
    EXPECT_EQ(r.rows[4999][0], "5000");
    auto partial = read("SELECT g::text FROM generate_series(1, 1000000) g", 1, {}, 10);
    EXPECT_EQ(partial.rows.size(), 10u);
    auto after = read("SELECT 'still'::text", 1);
    ASSERT_FALSE(after.error) << after.error->to_string();
    EXPECT_EQ(after.rows, (std::vector<Row>{{"still"}}));
}

TEST_F(PostgresReader, Failures) {
    struct Case {
        std::string sql;
        std::size_t columns;
        std::string debug; // prefix of the debug form
        std::size_t rows_before = 0;
    };
    const std::vector<Case> cases{
        {"SELECT 'a'::text, NULL::int4 UNION ALL SELECT 'b', 1", 2, "Null(1)"},
        {"SELECT now()", 1, "UnsupportedType(Timestamptz)"},
        {"SELECT 1.5::numeric", 1, "UnsupportedType(Numeric)"},
        {"SELECT NULL::jsonb", 1, "UnsupportedType(Jsonb)"},
        {"SELECT 'x'::text", 2, "Db("},
        {"SELECT nope", 1, "Db("},
        {"SELECT 1::int4;", 1, "Db("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = read(c.sql, c.columns);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(reconcile::error::debug_string(*r.error).starts_with(c.debug))
            << reconcile::error::debug_string(*r.error);
    }
    // An unsupported type with no rows is no error: types are converted row by row.
    auto empty = read("SELECT now() WHERE false", 1);
    EXPECT_FALSE(empty.error);

    std::vector<reconcile::readers::SqlDatabase> dbs{{"main", conn_.get()}, {"other", nullptr}};
    auto reader = reconcile::readers::postgres_rows(fact(1), dbs, "SELECT 'a'::text", {}, nullptr);
    auto missing = read_all(*reader);
    EXPECT_EQ(missing.rows.size(), 1u);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(reconcile::error::debug_string(*missing.error), "MissingDb(\"other\")");
}

TEST_F(PostgresReader, TheQueryTimeLimitCancelsTheStatement) {
    const auto start = std::chrono::steady_clock::now();
    auto r = read("SELECT 'a'::text FROM pg_sleep(20)", 1, std::chrono::seconds(1));
    ASSERT_TRUE(r.error);
    const auto debug = reconcile::error::debug_string(*r.error);
    // The server's own statement_timeout or the client's limit, whichever reports first.
    EXPECT_TRUE(debug == "QueryTimeout(1s)" || debug.find("statement timeout") != std::string::npos) << debug;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    auto after = read("SELECT 'ok'::text", 1);
    ASSERT_FALSE(after.error) << after.error->to_string();
    EXPECT_EQ(after.rows, (std::vector<Row>{{"ok"}}));
}

// ---- MySQL ----

class MysqlReader : public ::testing::Test {
protected:
    void SetUp() override {
        VEK_REQUIRE_TEST_SERVERS();
        auto c = reconcile::mysql::connect_mysql_with_ssl_mode(
            "main", "mysql://vek:" + kPassword + "@127.0.0.1:" + env("VEK_TEST_MYSQL_PORT") + "/vek",
            {.ca_file = env("VEK_TEST_CA_FILE")});
        ASSERT_TRUE(c) << c.error().to_string();
        conn_ = std::move(c->connection);
    }
    Read read(const std::string& sql, std::size_t columns, std::optional<std::chrono::nanoseconds> limit = {},
              std::size_t stop_after = SIZE_MAX) {
        std::vector<reconcile::readers::SqlDatabase> dbs{{"main", conn_.get()}};
        auto reader =
            reconcile::readers::mysql_rows(fact(columns), dbs, sql, reconcile::Deadline(limit), nullptr);
        return read_all(*reader, stop_after);
    }
    reconcile::mysql::MysqlConnection conn_;
};

TEST_F(MysqlReader, ValuesAsTheServerWritesThem) {
    auto r = read(
        "SELECT 42, CAST(12.5 AS DECIMAL(6,2)), DATE '2024-05-06', 'é', TIMESTAMP '2024-05-06 07:08:09'", 5);
    ASSERT_FALSE(r.error) << r.error->to_string();
    EXPECT_EQ(r.rows, (std::vector<Row>{{"42", "12.50", "2024-05-06", "é", "2024-05-06 07:08:09"}}));
    auto partial = read("SELECT seq FROM seq_1_to_100000", 1, {}, 5);
    EXPECT_EQ(partial.rows.size(), 5u);
    auto after = read("SELECT 'still'", 1);
    ASSERT_FALSE(after.error) << after.error->to_string();
    EXPECT_EQ(after.rows, (std::vector<Row>{{"still"}}));
}

TEST_F(MysqlReader, Failures) {
    struct Case {
        std::string sql;
        std::size_t columns;
        std::string debug;
    };
    const std::vector<Case> cases{
        {"SELECT 'a', NULL", 2, "Null(1)"},
        {"SELECT UNHEX('FF')", 1, "MySQL(\"Failed to convert bytes to string: "},
        {"SELECT 'a'", 2, "MySQL(\"Column index 1 not found in row\")"},
        {"SELECT nope", 1, "MySQL(\""},
        {"SELECT 1; SELECT 2", 1, "MySQL(\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = read(c.sql, c.columns);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(reconcile::error::debug_string(*r.error).starts_with(c.debug))
            << reconcile::error::debug_string(*r.error);
    }
}

TEST_F(MysqlReader, TheQueryTimeLimitStopsTheStatementOnTheServer) {
    const auto start = std::chrono::steady_clock::now();
    auto r = read("SELECT SLEEP(20)", 1, std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The server stops the statement; what it reports then (an error, or the interrupted SLEEP's 1)
    // depends on the server.
    if (r.error) {
        EXPECT_TRUE(reconcile::error::debug_string(*r.error).starts_with("MySQL(") ||
                    reconcile::error::debug_string(*r.error) == "QueryTimeout(1s)")
            << reconcile::error::debug_string(*r.error);
    }
    auto after = read("SELECT 'ok'", 1);
    ASSERT_FALSE(after.error) << after.error->to_string();
}

} // namespace

// ---- MongoDB ----

#include <mongoc/mongoc.h>

#include "reconcile/mongodb.hpp"

namespace {

namespace mongo_cfg = data_bindings::config::mongodb;

class MongoReader : public ::testing::Test {
protected:
    // Each test fills a collection of its own: the tests run in parallel against one server.
    const std::string collection_ =
        std::string("sync_docs_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();

    void SetUp() override {
        VEK_REQUIRE_TEST_SERVERS();
        mongoc_init();
        const std::string uri = "mongodb://127.0.0.1:" + env("VEK_TEST_MONGO_PORT") + "/vek";
        mongoc_client_t* client = mongoc_client_new(uri.c_str());
        mongoc_collection_t* coll = mongoc_client_get_collection(client, "vek", collection_.c_str());
        bson_error_t error;
        mongoc_collection_drop(coll, nullptr);
        const char* docs[] = {
            R"({"_id": {"$oid": "65a0a1b2c3d4e5f601234567"}, "user": "alice", "n": 5, "f": 1.0, "roles": ["a", "b"]})",
            R"({"_id": {"$oid": "65a0a1b2c3d4e5f601234568"}, "user": "bob", "n": {"$numberLong": "-7"}, "f": 0.1, "roles": []})",
        };
        for (const char* text : docs) {
            bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text), -1, &error);
            ASSERT_TRUE(doc) << error.message;
            ASSERT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error)) << error.message;
            bson_destroy(doc);
        }
        mongoc_collection_destroy(coll);
        mongoc_client_destroy(client);
        auto handles =
            reconcile::mongodb::connect_mongodb("main", uri + "?serverSelectionTimeoutMS=2000", collection_);
        ASSERT_TRUE(handles) << handles.error().to_string();
        handles_ = std::move(*handles);
    }
    Read read(std::vector<mongo_cfg::Field> fields, mongo_cfg::Query query,
              std::optional<std::chrono::nanoseconds> limit = {}) {
        mongo_cfg::FactConfig config{"main", collection_, fields, std::move(query)};
        auto reader = reconcile::readers::mongodb_rows(fact(fields.size()), config, &handles_,
                                                       reconcile::Deadline(limit), nullptr);
        return read_all(*reader);
    }
    static mongo_cfg::Query find(std::string_view filter) {
        return mongo_cfg::Query{mongo_cfg::Query::Find{api::json::Tree::parse(filter)}};
    }
    std::vector<reconcile::mongodb::MongoDatabase> handles_;
};

TEST_F(MongoReader, ValueFormsAndArrayFanOut) {
    auto r = read({{"_id"}, {"user"}, {"n"}, {"f"}}, find(R"({"n": 5})"), std::chrono::seconds(30));
    ASSERT_FALSE(r.error) << r.error->to_string();
    EXPECT_EQ(r.rows, (std::vector<Row>{{"65a0a1b2c3d4e5f601234567", "alice", "5", "1"}}))
        << "the filter's 5 matches the stored 64-bit integer";

    auto by_id = read({{"user"}}, find(R"({"_id": {"$oid": "65a0a1b2c3d4e5f601234568"}})"));
    EXPECT_EQ(by_id.rows, (std::vector<Row>{{"bob"}}));
    auto short_oid = read({{"user"}}, find(R"({"_id": {"$oid": "65a0a1b2c3d4e5f60123456"}})"));
    EXPECT_TRUE(short_oid.rows.empty()) << "a wrapper that does not parse stays a sub-document";

    auto fan = read({{"user"}, {"roles", true}}, find("{}"));
    ASSERT_FALSE(fan.error) << fan.error->to_string();
    EXPECT_EQ(fan.rows, (std::vector<Row>{{"alice", "a"}, {"alice", "b"}})) << "an empty array gives no row";

    mongo_cfg::Query pipeline{
        mongo_cfg::Query::Aggregate{{api::json::Tree::parse(R"({"$match": {"user": "bob"}})"),
                                     api::json::Tree::parse(R"({"$project": {"f": 1}})")}}};
    auto agg = read({{"f"}}, pipeline);
    ASSERT_FALSE(agg.error) << agg.error->to_string();
    EXPECT_EQ(agg.rows, (std::vector<Row>{{"0.1"}}));
}

TEST_F(MongoReader, Failures) {
    struct Case {
        std::vector<mongo_cfg::Field> fields;
        std::string filter;
        std::string debug;
    };
    const std::vector<Case> cases{
        {{{"missing"}}, "{}", "MongoDB(\"Field not found in document: missing\")"},
        {{{"roles"}}, "{}", "MongoDB(\"Expected field roles must be string but could not convert"},
        {{{"user", true}}, "{}", "MongoDB(\"Expected field user must be array"},
        {{{"roles", true}, {"user", true}},
         "{}",
         "InvalidFieldSpecifier(\"Cannot have two array fields, found user and roles\")"},
        {{{"user"}}, R"({"n": 18446744073709551615})", "MongoDB(\"BSON does not support unsigned integers."},
        {{{"user"}}, R"({"$oid": "65a0a1b2c3d4e5f601234567"})", "MongoDB(\"Invalid document in find query:"},
        {{{"user"}}, R"({"$where": 1, "$bad": 2})", "MongoDB(\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto r = read(c.fields, find(c.filter));
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(reconcile::error::debug_string(*r.error).starts_with(c.debug))
            << reconcile::error::debug_string(*r.error);
    }
    auto missing = reconcile::readers::mongodb_rows(
        fact(1), mongo_cfg::FactConfig{"absent", collection_, {{"user"}}, find("{}")}, nullptr, {}, nullptr);
    EXPECT_EQ(reconcile::error::debug_string(*read_all(*missing).error), "MissingDb(\"absent\")");
}

} // namespace
