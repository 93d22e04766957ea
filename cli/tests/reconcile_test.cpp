// `reconcile` and `reconcile-start` run as a user would, against the scripted fake service, with CSV
// sources (no database needed).

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fake_service/fake_service.hpp"
#include "run_cli.hpp"

namespace {

namespace fs = std::filesystem;
using fake_service::Answer;
using fake_service::FakeService;
using fake_service::RecordedRequest;

constexpr std::string_view kNoChanges =
    R"({"type":"facts","fact_types":[{"fact_type":{"predicate":"has_role","args":[{"type":"User","id":null},)"
    R"({"type":"String","id":null},{"type":"Org","id":null}]},"add":[],"remove":[]}]})";

std::string decompress(const std::string& data) {
    std::string out;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::vector<char> buf(1 << 16);
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        const std::size_t r = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(r)) {
            out = "<not zstd>";
            break;
        }
        out.append(buf.data(), o.pos);
    }
    ZSTD_freeDCtx(d);
    return out;
}

class Reconcile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               fs::path("vek-reconcile-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "tmp");
        write("roles.csv", "user,role,org\nalice,admin,acme\nbob,\"wri,\"\"ter\",acme\n");
        fake_.on("GET", "/api/diff_facts/begin", Answer::json(200, "{}").with_header("vekoffset", "off-1"));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, std::string_view content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return (dir_ / name).string();
    }

    std::string csv_config(std::vector<std::pair<std::string, std::string>> facts) {
        std::string text = "source: csv\nversion: 1\nfacts:\n";
        for (const auto& [key, file] : facts)
            text += "  " + key +
                    ":\n    fields:\n      - name: user\n      - name: role\n      - name: org\n"
                    "    path: " +
                    (dir_ / file).string() + "\n";
        return write("config.yaml", text);
    }
    std::string one_fact() { return csv_config({{"has_role(User:_, String:_, Org:_)", "roles.csv"}}); }

    vek_test::RunResult run(std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env = {}) {
        vek_test::RunOptions o;
        o.args = std::move(args);
        o.env = std::move(env);
        o.env["VEK_URL"] = fake_.url();
        o.env["VEK_AUTH"] = "vek_secret_key";
        o.env["HOME"] = (dir_ / "home").string();
        o.env["TMPDIR"] = (dir_ / "tmp").string();
        o.timeout = std::chrono::seconds(60);
        return vek_test::run_cli(o);
    }

    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& r : fake_.requests())
            out.push_back(r.method + " " + r.path + (r.has_query ? "?" + r.query : ""));
        return out;
    }

    fs::path dir_;
    FakeService fake_;
};

TEST_F(Reconcile, DryRunSendsTheCompressedRowsAndReportsNoChanges) {
    fake_.on("GET", "/api/diff_facts", Answer::json(200, std::string(kNoChanges)));
    auto r = run({"reconcile", one_fact()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sequence(), (std::vector<std::string>{"GET /api/diff_facts/begin", "GET /api/diff_facts",
                                                    "GET /api/diff_facts/begin"}));
    const auto diff = fake_.requests()[1];
    EXPECT_EQ(diff.header("X-Vek-SyncFactType"),
              R"({"predicate":"has_role","args":[{"type":"User","id":null},{"type":"String","id":null},)"
              R"({"type":"Org","id":null}]})");
    EXPECT_EQ(diff.header("vekoffset"), "off-1");
    EXPECT_EQ(diff.header("Content-Length"), std::to_string(diff.body.size()));
    EXPECT_EQ(decompress(diff.body), "[\"alice\",\"admin\",\"acme\"]\n[\"bob\",\"wri,\\\"ter\",\"acme\"]\n");
    EXPECT_EQ(r.out,
              "[\n  {\n    \"fact_type\": {\n      \"predicate\": \"has_role\",\n      \"args\": [\n"
              "        {\n          \"type\": \"User\",\n          \"id\": null\n        },\n"
              "        {\n          \"type\": \"String\",\n          \"id\": null\n        },\n"
              "        {\n          \"type\": \"Org\",\n          \"id\": null\n        }\n      ]\n    },\n"
              "    \"add\": [],\n    \"remove\": [],\n    \"elapsed_ms\": " +
                  r.out.substr(r.out.find("elapsed_ms\": ") + 13));
    EXPECT_NE(r.err.find("Doing a dry run, facts will not be written"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("has_role(User:_, String:_, Org:_): Success ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ms)\n  no changes"), std::string::npos) << r.err;
    // The temporary file is gone.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_EQ(r.err.find("vek_secret_key"), std::string::npos);
}

TEST_F(Reconcile, UpdatePutsWithTheUpdateQueryAndPollsPendingWork) {
    fake_.on("PUT", "/api/diff_facts", Answer::json(200, R"({"status":"pending","key":"k1","result":null})"));
    fake_.on("POST", "/api/diff_facts/status",
             Answer::json(200, std::string(R"({"status":"complete","key":"k1","result":)") +
                                   std::string(kNoChanges) + "}"));
    // With 2 seconds left the poll waits those, not the usual 30.
    auto r = run({"reconcile", one_fact(), "--perform-updates", "--json", "--timeout", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sequence(),
              (std::vector<std::string>{"GET /api/diff_facts/begin", "PUT /api/diff_facts?update",
                                        "POST /api/diff_facts/status?update", "GET /api/diff_facts/begin"}));
    const auto reqs = fake_.requests();
    EXPECT_EQ(decompress(reqs[1].body),
              "[\"alice\",\"admin\",\"acme\"]\n[\"bob\",\"wri,\\\"ter\",\"acme\"]\n");
    EXPECT_EQ(reqs[2].body, R"({"key":"k1"})");
    EXPECT_FALSE(reqs[2].header("vekoffset"));
    EXPECT_EQ(reqs[2].header("X-Vek-SyncFactType"), reqs[1].header("X-Vek-SyncFactType"));
    EXPECT_TRUE(r.out.starts_with(R"({"fact_type":{"predicate":"has_role")")) << r.out;
    EXPECT_NE(r.out.find(R"("add":[],"remove":[],"elapsed_ms":)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("replacing facts..."), std::string::npos) << r.err;
}

TEST_F(Reconcile, FailuresAreReportedPerFactTypeAndEndWithTheSummary) {
    write("other.csv", "user,role,org\ncarol,viewer,acme\n");
    const auto config = csv_config({{"has_role(User:_, String:_, Org:_)", "roles.csv"},
                                    {"has_viewer(User:_, String:_, Org:_)", "other.csv"}});
    fake_.on("GET", "/api/diff_facts", [](const RecordedRequest& req) {
        if (req.header("X-Vek-SyncFactType")->find("has_viewer") != std::string::npos)
            return Answer::json(400, R"({"message":"bad facts"})");
        return Answer::json(200, std::string(kNoChanges));
    });
    auto json = run({"reconcile", config, "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(sequence().size(), 5u) << "no retry on 400";
    const auto lines = json.out;
    EXPECT_NE(
        lines.find("\n{\"fact_type\":\"has_viewer(User:_, String:_, Org:_)\",\"error\":\"Request failed: "
                   "bad facts\"}\n"),
        std::string::npos)
        << lines;
    EXPECT_NE(
        json.err.find("Error: ERROR: The following fact types failed to sync: has_viewer(User:_, String:_, "
                      "Org:_)"),
        std::string::npos)
        << json.err;

    auto text = run({"reconcile", config});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.err.find("has_viewer(User:_, String:_, Org:_): Failure\n  Request failed: bad facts"),
              std::string::npos)
        << text.err;
}

TEST_F(Reconcile, RetriesBusyAnswersWithFreshRequestIds) {
    fake_.on("GET", "/api/diff_facts",
             std::vector<Answer>{Answer::json(503, "{}"), Answer::json(429, "{}"),
                                 Answer::json(200, std::string(kNoChanges))});
    auto r = run({"reconcile", one_fact()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> ids;
    std::set<std::string> bodies;
    for (const auto& req : fake_.requests())
        if (req.path == "/api/diff_facts") {
            ids.insert(*req.header("X-Request-ID"));
            bodies.insert(req.body);
        }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(bodies.size(), 1u) << "every attempt sends the whole file";
}

TEST_F(Reconcile, PendingWithNoTimeLeftTimesOut) {
    fake_.on("GET", "/api/diff_facts", Answer::json(200, R"({"status":"pending","key":"k1","result":null})"));
    auto r = run({"reconcile", one_fact(), "--timeout", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Timed out syncing fact"), std::string::npos) << r.err;
}

TEST_F(Reconcile, BeginWithoutAnOffsetFailsThatFactType) {
    fake_.on("GET", "/api/diff_facts/begin", Answer::json(200, "{}"));
    auto r = run({"reconcile", one_fact()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sequence(),
              (std::vector<std::string>{"GET /api/diff_facts/begin", "GET /api/diff_facts/begin"}));
    EXPECT_NE(r.err.find("carries no consistency offset"), std::string::npos) << r.err;
}

TEST_F(Reconcile, CsvFaultsFailTheFactType) {
    const auto missing = csv_config({{"has_role(User:_, String:_, Org:_)", "absent.csv"}});
    write("short.csv", "user,role,org\nalice,admin\n");
    struct Case {
        std::string csv;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"short.csv", "Error querying database: Csv(\"found record with 2 fields"},
    };
    for (const auto& c : cases) {
        const auto config = csv_config({{"has_role(User:_, String:_, Org:_)", c.csv}});
        fake_.clear_requests();
        auto r = run({"reconcile", config});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        for (const auto& req : fake_.requests())
            EXPECT_NE(req.path, "/api/diff_facts") << "nothing is sent for a failed read";
    }
}

TEST_F(Reconcile, LargeFactTypesGoThroughThePresignedUpload) {
    {
        std::ofstream big(dir_ / "big.csv");
        big << "user,role,org\n";
        for (int i = 0; i < 1'000'000; ++i)
            big << 'u' << i << ",r,o\n";
    }
    const auto config = csv_config({{"has_role(User:_, String:_, Org:_)", "big.csv"}});
    fake_.on(
        "GET", "/api/diff_facts/prepare",
        Answer::json(200, R"({"upload_url":")" + fake_.url() + R"(/upload/obj?X-Sig=secret","key":"up-1"})")
            .with_header("vekoffset", "other"));
    fake_.on("PUT", "/upload/obj", Answer::json(200, ""));
    fake_.on("POST", "/api/diff_facts/ready", Answer::json(200, "{}"));
    fake_.on("POST", "/api/diff_facts/validate",
             std::vector<Answer>{Answer::json(200, R"({"status":"pending","key":"up-1"})"),
                                 Answer::json(200, R"({"status":"complete","key":"up-1","valid":true})")});
    fake_.on("POST", "/api/diff_facts/status", Answer::json(200, std::string(kNoChanges)));
    auto r = run({"reconcile", config, "--debug-http", "--timeout", "3"});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 4000);
    EXPECT_EQ(sequence(),
              (std::vector<std::string>{"GET /api/diff_facts/begin", "GET /api/diff_facts/prepare",
                                        "PUT /upload/obj?X-Sig=secret", "POST /api/diff_facts/ready",
                                        "POST /api/diff_facts/validate", "POST /api/diff_facts/validate",
                                        "POST /api/diff_facts/status", "GET /api/diff_facts/begin"}));
    const auto reqs = fake_.requests();
    EXPECT_FALSE(reqs[2].header("Authorization"));
    EXPECT_EQ(reqs[3].header("vekoffset"), "off-1")
        << "the prepare answer's offset does not replace the captured one";
    EXPECT_EQ(reqs[3].body, R"({"key":"up-1"})");
    EXPECT_FALSE(reqs[4].header("vekoffset"));
    const std::string rows = decompress(reqs[2].body);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1'000'000);
    EXPECT_TRUE(rows.starts_with("[\"u0\",\"r\",\"o\"]\n"));
    EXPECT_EQ(r.err.find("X-Sig=secret"), std::string::npos) << "the signature is never shown";
    EXPECT_EQ(r.err.find("vek_secret_key"), std::string::npos);
}

TEST_F(Reconcile, UploadAddressesMustBeHttpsOrLoopback) {
    {
        std::ofstream big(dir_ / "big.csv");
        big << "user,role,org\n";
        for (int i = 0; i < 1'000'000; ++i)
            big << "u,r,o\n";
    }
    const auto config = csv_config({{"has_role(User:_, String:_, Org:_)", "big.csv"}});
    fake_.on("GET", "/api/diff_facts/prepare",
             Answer::json(200, R"({"upload_url":"http://192.0.2.1/upload?sig=1","key":"up-1"})"));
    auto r = run({"reconcile", config});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Request failed: the upload address (http://192.0.2.1/upload) must use https"),
              std::string::npos)
        << r.err;
    for (const auto& req : fake_.requests())
        EXPECT_NE(req.path, "/api/diff_facts/ready");

    // A redirect is not followed: it is the upload's answer.
    fake_.on("GET", "/api/diff_facts/prepare",
             Answer::json(200, R"({"upload_url":")" + fake_.url() + R"(/upload/obj?sig=1","key":"up-1"})"));
    fake_.on("PUT", "/upload/obj", Answer{302, {{"Location", "http://192.0.2.1/elsewhere"}}, "", {}});
    fake_.clear_requests();
    auto redirected = run({"reconcile", config});
    EXPECT_EQ(redirected.status, 1);
    EXPECT_NE(redirected.err.find("Request failed: Upload to presigned URL failed with status 302 Found"),
              std::string::npos)
        << redirected.err;
}

TEST_F(Reconcile, AFactFileThatCannotBeReopenedFailsOnlyItsFactType) {
    write("other.csv", "user,role,org\ncarol,viewer,acme\n");
    const auto config = csv_config({{"has_role(User:_, String:_, Org:_)", "roles.csv"},
                                    {"has_viewer(User:_, String:_, Org:_)", "other.csv"}});
    const fs::path tmp = dir_ / "tmp";
    fake_.on("GET", "/api/diff_facts", [tmp](const RecordedRequest& req) {
        if (req.header("X-Vek-SyncFactType")->find("has_role") != std::string::npos) {
            // The file is gone before the retry opens it again.
            for (const auto& entry : fs::directory_iterator(tmp))
                fs::remove(entry.path());
            return Answer::json(503, "{}");
        }
        return Answer::json(200, std::string(kNoChanges));
    });
    auto r = run({"reconcile", config});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("has_role(User:_, String:_, Org:_): Failure\n  Data could not be encoded: No such file"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("has_viewer(User:_, String:_, Org:_): Success"), std::string::npos) << r.err;
}

TEST_F(Reconcile, StartingPointSaveForceClearAndUse) {
    const fs::path saved = dir_ / "home" / ".vek-sync-starting-point";
    auto first = run({"reconcile-start"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string content;
    std::getline(std::ifstream(saved), content);
    EXPECT_TRUE(content.starts_with(R"({"offset":"off-1","timestamp":{"secs_since_epoch":)")) << content;

    auto again = run({"reconcile-start"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Couldn't save starting point because one is already saved at " +
                             saved.string() + ". Use --clear to delete it or --force to overwrite it"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(run({"reconcile-start", "--force"}).status, 0);
    EXPECT_EQ(run({"reconcile-start", "-f", "-c"}).status, 2);

    // A saved starting point replaces begin for the one fact type; the last begin finds it consumed.
    fake_.clear_requests();
    fake_.on("GET", "/api/diff_facts", Answer::json(200, std::string(kNoChanges)));
    auto used = run({"reconcile", one_fact(), "--use-saved-starting-point"});
    EXPECT_EQ(used.status, 0) << used.err;
    EXPECT_EQ(sequence(), (std::vector<std::string>{"GET /api/diff_facts"}));
    EXPECT_FALSE(fs::exists(saved));

    auto none = run({"reconcile", one_fact(), "--use-saved-starting-point"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("Didn't find a starting point saved at"), std::string::npos) << none.err;

    auto cleared = run({"reconcile-start", "--clear"});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_NE(cleared.err.find("Nothing to clear; no starting point saved at"), std::string::npos)
        << cleared.err;
}

TEST_F(Reconcile, SavedStartingPointsThatAreTooOldOrMalformedFail) {
    const fs::path saved = dir_ / "home" / ".vek-sync-starting-point";
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    struct Case {
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases{
        {R"({"offset":"o","timestamp":{"secs_since_epoch":)" + std::to_string(now - 661) +
             R"(,"nanos_since_epoch":0}})",
         "It's 12 minutes old, which is longer than the limit of 10 minutes"},
        {R"({"offset":"o\n1","timestamp":{"secs_since_epoch":)" + std::to_string(now) +
             R"(,"nanos_since_epoch":0}})",
         "Couldn't load malformed starting point from"},
        {R"({"offset":"o"})", "missing field `timestamp`"},
        {R"({"offset":"o","offset":"p","timestamp":[1,2]})", "duplicate field `offset`"},
        {R"({"offset":"o","timestamp":[1,2]} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        std::ofstream(saved) << c.content;
        auto r = run({"reconcile", one_fact(), "--use-saved-starting-point"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.content << "\n" << r.err;
    }
    // Extra keys and the array form are read.
    std::ofstream(saved) << R"({"x":[1,{"y":null}],"timestamp":[)" << now << R"(,5],"offset":"o"})";
    fake_.on("GET", "/api/diff_facts", Answer::json(200, std::string(kNoChanges)));
    fake_.clear_requests();
    auto ok = run({"reconcile", one_fact(), "--use-saved-starting-point"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    ASSERT_FALSE(fake_.requests().empty());
    EXPECT_EQ(fake_.requests()[0].header("vekoffset"), "o");

    write("second.csv", "user,role,org\n");
    auto two = run({"reconcile",
                    csv_config({{"has_role(User:_, String:_, Org:_)", "roles.csv"},
                                {"has_x(User:_, String:_, Org:_)", "second.csv"}}),
                    "--use-saved-starting-point"});
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.err.find(
                  "Starting point can be manually set for only one fact type at a time, but 2 were provided"),
              std::string::npos)
        << two.err;
}

} // namespace

namespace {

TEST_F(Reconcile, DurationsAreWholeSeconds) {
    fake_.on("GET", "/api/diff_facts", Answer::json(200, std::string(kNoChanges)));
    EXPECT_EQ(run({"reconcile", one_fact(), "--timeout", "1.5"}).status, 2);
    EXPECT_EQ(run({"reconcile", one_fact(), "--timeout", "10s"}).status, 2);
    EXPECT_EQ(run({"reconcile", one_fact(), "--query-timeout", "-1"}).status, 2);
    EXPECT_EQ(run({"reconcile", one_fact(), "--timeout", "+30", "--query-timeout", "5"}).status, 0);
    auto env = run({"reconcile", one_fact()}, {{"VEK_SYNC_PERFORM_UPDATES", "maybe"}});
    EXPECT_EQ(env.status, 2);
}

} // namespace

namespace {

std::string env_of(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST_F(Reconcile, PostgresSourceEndToEnd) {
    if (env_of("VEK_TEST_PG_PORT").empty())
        GTEST_SKIP() << "no test database servers";
    const std::string conn = "postgresql://vek:vek-test-pw@127.0.0.1:" + env_of("VEK_TEST_PG_PORT") +
                             "/vek?sslmode=require&sslrootcert=" + env_of("VEK_TEST_CA_FILE");
    const auto config =
        write("pg.yaml", "version: \"1\"\ndbs:\n  main:\n    connection_string: \"" + conn +
                             "\"\nfacts:\n  has_role(User:_, String:_, Org:_):\n    dbs: [main]\n"
                             "    query: \"SELECT 'alice', 'admin', 'acme' UNION ALL SELECT 'bob', "
                             "'writer', 'acme';\"\n");
    fake_.on("GET", "/api/diff_facts", Answer::json(200, std::string(kNoChanges)));
    auto r = run({"reconcile", config, "--query-timeout", "30"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(decompress(reqs[1].body), "[\"alice\",\"admin\",\"acme\"]\n[\"bob\",\"writer\",\"acme\"]\n");
    EXPECT_EQ(r.err.find("vek-test-pw"), std::string::npos);

    const auto slow =
        write("slow.yaml", "version: \"1\"\ndbs:\n  main:\n    connection_string: \"" + conn +
                               "\"\nfacts:\n  has_role(User:_, String:_, Org:_):\n    dbs: [main]\n"
                               "    query: \"SELECT 'a', 'b', 'c' FROM pg_sleep(10)\"\n");
    auto timed = run({"reconcile", slow, "--query-timeout", "1"});
    EXPECT_EQ(timed.status, 1);
    EXPECT_TRUE(timed.err.find("Query exceeded client-side timeout of 1s") != std::string::npos ||
                timed.err.find("statement timeout") != std::string::npos)
        << timed.err;
}

} // namespace
