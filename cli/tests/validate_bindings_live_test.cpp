// `validate-bindings -c` run as a user would, against the PostgreSQL and MariaDB servers that
// scripts/test.sh starts (scripts/test-servers.sh); skipped when a binary runs without them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_cli.hpp"

namespace {

namespace fs = std::filesystem;
using vek_test::RunOptions;
using vek_test::RunResult;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class ValidateBindingsLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("VEK_TEST_PG_PORT").empty())
            GTEST_SKIP() << "no test database servers: run scripts/test.sh, or start them with "
                            "scripts/test-servers.sh start DIR and source DIR/env";
        dir_ = fs::temp_directory_path() / ("vek-live-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    RunResult run(const std::string& yaml, const std::string& connection_string) {
        std::ofstream(dir_ / "cfg.yaml", std::ios::binary) << yaml;
        RunOptions options;
        options.args = {"validate-local-authorization-config", "cfg.yaml", "-c", connection_string};
        options.cwd = dir_.string();
        return vek_test::run_cli(options);
    }

    static std::string pg(const std::string& host, const char* port_var, const std::string& query = "") {
        return "postgresql://vek:vek-test-pw@" + host + ":" + env(port_var) + "/vek" + query;
    }

    fs::path dir_;
};

const std::string kGood = "facts:\n  f(Integer:_, String:_):\n    query: SELECT big, name FROM accounts\n";

TEST_F(ValidateBindingsLive, VerdictsPrintedThenTheFatalLine) {
    const auto r = run("facts:\n  f(Integer:_, Org:_):\n    query: SELECT small, id FROM accounts\n",
                       pg("127.0.0.1", "VEK_TEST_PG_PORT"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "incorrect SQL type for builtin Zarn type Integer:\n"
                     "  SMALLINT returned from query associated with f(Integer:_, Org:_)\n\n"
                     "missing configured SQL type for Zarn type Org.\n\n"
                     "HINT: Set the configured type in `sql_types` to NUMERIC\n"
                     "    Org: NUMERIC\n\n");
    EXPECT_NE(r.err.find("Error: SQL type validation failed with 2 errors"), std::string::npos) << r.err;
}

TEST_F(ValidateBindingsLive, TlsRulesAndNoSecretInOutput) {
    const std::string ca = "&sslrootcert=" + env("VEK_TEST_CA_FILE");
    struct Case {
        std::string name;
        std::string connection_string;
        int status;
        std::string err_has; // "" when nothing may be logged
        std::string yaml = kGood;
    };
    for (const auto& c : std::vector<Case>{
             {"verified", pg("127.0.0.1", "VEK_TEST_PG_PORT", "?sslmode=require" + ca), 0, ""},
             {"untrusted_required", pg("127.0.0.1", "VEK_TEST_PG_PORT", "?sslmode=require"), 1,
              "certificate verify failed"},
             {"wrong_host_required", pg("127.0.0.2", "VEK_TEST_PG_PORT", "?sslmode=verify-full" + ca), 1,
              "does not match host name"},
             {"untrusted_preferred", pg("127.0.0.1", "VEK_TEST_PG_PORT"), 0,
              "The TLS certificate of the database could not be verified"},
             {"no_tls_server_preferred", pg("127.0.0.1", "VEK_TEST_PG_NOTLS_PORT", "?sslmode=prefer"), 0,
              "The database does not offer TLS; connecting without encryption"},
             {"no_tls_server_required", pg("127.0.0.1", "VEK_TEST_PG_NOTLS_PORT", "?sslmode=require"), 1,
              "server does not support SSL"},
             {"mysql_untrusted_preferred",
              "mysql://vek:vek-test-pw@127.0.0.1:" + env("VEK_TEST_MYSQL_PORT") + "/vek", 0,
              "The TLS certificate of the database could not be verified",
              "source: mysql\nversion: \"1\"\ndbs: {}\n" + kGood},
             {"mysql_no_tls_server",
              "mysql://vek:vek-test-pw@127.0.0.1:" + env("VEK_TEST_MYSQL_NOTLS_PORT") + "/vek", 0,
              "The database does not offer TLS; connecting without encryption",
              "source: mysql\nversion: \"1\"\ndbs: {}\n" + kGood},
         }) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.yaml, c.connection_string);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, "SQL types validated successfully against database.\nAll validation passed!\n");
        }
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE((r.out + r.err).find(c.err_has), std::string::npos) << r.out << r.err;
        }
        EXPECT_EQ((r.out + r.err).find("vek-test-pw"), std::string::npos) << r.out << r.err;
    }
}

} // namespace
