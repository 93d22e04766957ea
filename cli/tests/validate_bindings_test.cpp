// `validate-local-authorization-config` and its old name `validate-bindings`, run as a user would.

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

constexpr std::string_view kCommand = "validate-local-authorization-config";
constexpr std::string_view kRenamed = " `validate-bindings` has been renamed to "
                                      "`validate-local-authorization-config` and will be removed in a future "
                                      "release. Please use `validate-local-authorization-config` instead.\n";

constexpr std::string_view kPolicy = "actor User {}\n"
                                     "resource Repo {\n"
                                     "    roles = [\"reader\"];\n"
                                     "    permissions = [\"read\"];\n"
                                     "    \"read\" if \"reader\";\n"
                                     "}\n"
                                     "has_role(_: User, _: String, _: Repo);\n";

constexpr std::string_view kConfig = "facts:\n"
                                     "  has_role(User:_, String:reader, Repo:_):\n"
                                     "    db: main\n"
                                     "    query: SELECT user_id, repo_id FROM readers;\n"
                                     "sql_types:\n"
                                     "  User: integer\n"
                                     "dbs:\n"
                                     "  main:\n"
                                     "    connection_string: $DATABASE_URL\n";

class ValidateBindings : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vek-bindings-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write("policy.zarn", std::string(kPolicy));
        write("config.yaml", std::string(kConfig));
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    RunResult run(std::vector<std::string> args) {
        RunOptions options;
        options.args = std::move(args);
        options.cwd = dir_.string();
        return vek_test::run_cli(options);
    }

    fs::path dir_;
};

TEST_F(ValidateBindings, GoodConfigurationPassesWithAndWithoutPolicy) {
    auto alone = run({std::string(kCommand), "config.yaml"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out, "All validation passed!\n");
    EXPECT_EQ(alone.err, "");

    auto with_policy = run({std::string(kCommand), "config.yaml", "-p", "policy.zarn"});
    EXPECT_EQ(with_policy.status, 0) << with_policy.err;
    EXPECT_EQ(with_policy.out, "Fact types validated successfully against policy.\nAll validation passed!\n");
    EXPECT_EQ(with_policy.err, "");

    auto renamed = run({"validate-bindings", "config.yaml", "--policy", "policy.zarn"});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(renamed.out, with_policy.out);
    EXPECT_EQ(renamed.err, kRenamed);
}

TEST_F(ValidateBindings, FactsThatThePolicyDoesNotUseFail) {
    write("unused.yaml", "facts:\n"
                         "  has_role(User:_, String:reader, Repo:_): {query: 'SELECT a, b FROM t'}\n"
                         "  nope(User:_): {query: SELECT a FROM t}\n"
                         "  other(Repo:_): {query: SELECT a FROM t}\n");
    auto r = run({std::string(kCommand), "unused.yaml", "-p", "policy.zarn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(" Error: Fact nope(User:_) is not used in policy:\n")) << r.err;
    EXPECT_NE(r.err.find("\n\nFact other(Repo:_) is not used in policy:\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nFact types failed validation against policy.\n")) << r.err;
}

TEST_F(ValidateBindings, RefusedConfigurationsGoThroughTheFatalPath) {
    struct Case {
        const char* text;
        std::string err;
    };
    const Case cases[] = {
        {"", " Error: Config could not be deserialized: EOF while parsing a value\n"},
        {"source: Postgres\n", " Error: unsupported `source`: Postgres\n"},
        {"source: mysql\nversion: 2\nfacts: {}\n", " Error: invalid value for field `version`: 2\n"},
        {"facts: {}\nsql_types:\n  Integer: bigint\n",
         " Error: Cannot redefine Zarn builtin type Integer\n\n"},
        {"facts:\n  f(User:_): {query: SELECT * FROM t}\n",
         " Error: Configuration Errors:\nErrors in fact configuration:\n===================\nfact: "
         "f(User:_)\n"
         "Invalid sql: Query should not select a wildcard `*`. Got `SELECT * FROM "
         "t`\n===================\n\n"},
    };
    for (const Case& c : cases) {
        write("bad.yaml", c.text);
        auto r = run({std::string(kCommand), "bad.yaml"});
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.out, "") << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
    }
    auto missing = run({std::string(kCommand), "missing.yaml"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, " Error: No such file or directory (os error 2)\n");
}

TEST_F(ValidateBindings, OtherSourcesAreNotSupported) {
    struct Case {
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {"source: mongodb\nversion: 1\nfacts: {}\n", "MongoDB"},
        {"source: csv\nversion: 1\nfacts: {}\n", "Csv"},
        {"source: docuql\nversion: 1\nfacts: {}\n", "DocuQL"},
    };
    for (const Case& c : cases) {
        write("other.yaml", c.text);
        auto r = run({std::string(kCommand), "other.yaml", "-p", "policy.zarn"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(" Local authorization not supported with ") + c.name + "\n");
    }
}

TEST_F(ValidateBindings, PolicyErrorsEndTheCommand) {
    write("broken.zarn", "actor User {\n");
    auto r = run({std::string(kCommand), "config.yaml", "-p", "broken.zarn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(" Policy failed validation with 1 errors:")) << r.err;
}

TEST_F(ValidateBindings, UsageErrors) {
    auto no_config = run({std::string(kCommand)});
    EXPECT_EQ(no_config.status, 2);
    auto help = run({std::string(kCommand), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Validate Local Authorization config.\n\nWhen a connection string is set"),
              std::string::npos)
        << help.out;
}

} // namespace
