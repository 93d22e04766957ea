// The online commands run as a user would, against the scripted fake service: the exact request
// (method, path, query, body), what reaches standard output and standard error, and the exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fake_service/fake_service.hpp>

#include "run_cli.hpp"

namespace {

namespace fs = std::filesystem;
using fake_service::Answer;
using fake_service::FakeService;
using vek_test::RunOptions;
using vek_test::RunResult;

constexpr std::string_view kApiKey = "local-test-key";

class Online : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vek-online-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, std::string_view text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return name;
    }

    RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions options;
        options.args = std::move(args);
        options.env = {{"VEK_URL", fake_.url()}, {"VEK_AUTH", std::string(kApiKey)}};
        for (auto& [k, v] : env)
            options.env[k] = v;
        options.cwd = dir_.string();
        return vek_test::run_cli(options);
    }

    // The one request the command sent, checked for its method, path and query.
    fake_service::RecordedRequest sent(std::string_view method, std::string_view path,
                                       std::optional<std::string> query = std::nullopt) {
        auto requests = fake_.requests();
        EXPECT_EQ(requests.size(), 1U);
        if (requests.empty())
            return {};
        const auto& r = requests.front();
        EXPECT_EQ(r.method, method);
        EXPECT_EQ(r.path, path);
        EXPECT_EQ(r.has_query, query.has_value()) << r.query;
        if (query) {
            EXPECT_EQ(r.query, *query);
        }
        return r;
    }

    FakeService fake_;
    fs::path dir_;
};

// ---- decisions ----

TEST_F(Online, AuthorizeSendsTheQuestionAndPrintsTheDecision) {
    fake_.on("POST", "/api/authorize", Answer::json(200, R"({"allowed":true,"explanation":{"any":[1]}})"));
    auto r =
        run({"authorize", "User:1", "String:read", "Repo:2", "-c", "has_relation Issue:1 parent Repo:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Allowed\n");
    EXPECT_EQ(r.err, "");
    auto req = sent("POST", "/api/authorize");
    EXPECT_EQ(req.body,
              R"({"actor_type":"User","actor_id":"1","action":"read","resource_type":"Repo",)"
              R"("resource_id":"2","context_facts":[{"predicate":"has_relation","args":[)"
              R"({"type":"Issue","id":"1"},{"type":"String","id":"parent"},{"type":"Repo","id":"2"}]}],)"
              R"("explain":false,"include_all_facts":false})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "Basic " + std::string(kApiKey));
}

TEST_F(Online, DenialIsFatalOnlyWithFailOnDeny) {
    fake_.on("POST", "/api/authorize", Answer::json(200, R"({"allowed":false})"));
    auto plain = run({"authorize", "User:1", "read", "Repo:2"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "Denied\n");
    EXPECT_EQ(plain.err, "");

    for (auto [args, env] :
         std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::optional<std::string>>>>{
             {{"authorize", "User:1", "read", "Repo:2", "--fail-on-deny"}, {}},
             {{"authorize", "User:1", "read", "Repo:2"}, {{"VEK_CLI_FAIL_ON_DENY", "true"}}}}) {
        auto r = run(args, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, " Error: Denied\n");
    }
    // An allowed answer is not affected.
    fake_.on("POST", "/api/authorize", Answer::json(200, R"({"allowed":true})"));
    auto allowed = run({"authorize", "User:1", "read", "Repo:2", "--fail-on-deny"});
    EXPECT_EQ(allowed.status, 0);
    EXPECT_EQ(allowed.out, "Allowed\n");
}

TEST_F(Online, AuthorizeResourcesActionsAndList) {
    fake_.on("POST", "/api/authorize_resources",
             Answer::json(200, R"({"results":[{"type":"Repo","id":"1"},{"type":"Repo","id":"x y"}]})"));
    auto ar = run({"authorize-resources", "User:1", "String:read", "Repo:1", "Repo:3"});
    EXPECT_EQ(ar.status, 0) << ar.err;
    EXPECT_EQ(ar.out, "Repo:1\nRepo:x y\n");
    EXPECT_EQ(sent("POST", "/api/authorize_resources").body,
              R"({"actor_type":"User","actor_id":"1","action":"read","resources":[{"type":"Repo","id":"1"},)"
              R"({"type":"Repo","id":"3"}],"context_facts":[]})");

    fake_.clear_requests();
    fake_.on("POST", "/api/authorize_resources", Answer::json(200, R"({"results":[]})"));
    auto none = run({"authorize-resources", "User:1", "read"});
    EXPECT_EQ(none.out, "(no results)\n");
    EXPECT_EQ(sent("POST", "/api/authorize_resources").body,
              R"({"actor_type":"User","actor_id":"1","action":"read","resources":[],"context_facts":[]})");

    fake_.clear_requests();
    fake_.on("POST", "/api/actions", Answer::json(200, R"({"results":["read","write"]})"));
    auto actions = run({"actions", "User:1", "Repo:2"});
    EXPECT_EQ(actions.status, 0) << actions.err;
    EXPECT_EQ(actions.out, "read\nwrite\n");
    EXPECT_EQ(
        sent("POST", "/api/actions").body,
        R"({"actor_type":"User","actor_id":"1","resource_type":"Repo","resource_id":"2","context_facts":[]})");

    // One page is asked for and printed; a next-page token is not followed.
    fake_.clear_requests();
    fake_.on("POST", "/api/list", Answer::json(200, R"({"results":["1","2"],"next_page_token":"more"})"));
    auto list = run({"list", "User:1", "String:read", "ns::Repo"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "1\n2\n");
    EXPECT_EQ(sent("POST", "/api/list").body,
              R"({"actor_type":"User","actor_id":"1","action":"read","resource_type":"ns::Repo",)"
              R"("context_facts":[],"page_size":null,"page_token":null})");

    fake_.on("POST", "/api/list", Answer::json(200, R"({"results":[]})"));
    EXPECT_EQ(run({"list", "User:1", "read", "Repo"}).out, "(no results)\n");
    fake_.on("POST", "/api/actions", Answer::json(200, R"({"results":[]})"));
    EXPECT_EQ(run({"actions", "User:1", "Repo:2"}).out, "(no results)\n");
}

// ---- facts ----

TEST_F(Online, TellAndDeleteLogTheFactAndPrintNothing) {
    fake_.on("POST", "/api/facts", Answer::json(201, "ignored"));
    auto tell = run({"tell", "has_role", "User:1", "admin", "Org:2"});
    EXPECT_EQ(tell.status, 0) << tell.err;
    EXPECT_EQ(tell.out, "");
    EXPECT_EQ(tell.err, " Writing has_role(User:1, String:admin, Org:2) to Vek\n Success\n");
    EXPECT_EQ(sent("POST", "/api/facts").body,
              R"({"predicate":"has_role","args":[{"type":"User","id":"1"},{"type":"String","id":"admin"},)"
              R"({"type":"Org","id":"2"}]})");

    fake_.clear_requests();
    fake_.on("POST", "/api/bulk", Answer::json(200, ""));
    auto del = run({"delete", "has_role", "User:alice", "_", "_:_"});
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, "");
    EXPECT_EQ(del.err, " Deleting has_role(User:alice, _, _) from Vek\n Success\n");
    EXPECT_EQ(sent("POST", "/api/bulk").body,
              R"({"delete":[{"predicate":"has_role","args":[{"type":"User","id":"alice"},)"
              R"({"type":null,"id":null},{"type":null,"id":null}]}],"tell":[]})");

    auto quiet = run({"tell", "f", "-q"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(Online, GetSendsThePatternInTheQuery) {
    fake_.on("GET", "/api/facts",
             Answer::json(200, R"([{"predicate":"has_role","args":[{"type":"User","id":"alice"},)"
                               R"({"type":"String","id":"admin"},{"type":"Repo","id":"1"}]},)"
                               R"({"predicate":"f","args":[]}])"));
    auto r = run({"get", "has_role", "User:alice", "_", "Repo:1", "--limit", "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "has_role(User:alice, String:admin, Repo:1)\nf()\n");
    EXPECT_EQ(r.err, " Retrieving has_role(User:alice, _, Repo:1) from Vek\n");
    sent("GET", "/api/facts",
         "predicate=has_role&args.0.type=User&args.0.id=alice&args.2.type=Repo&args.2.id=1&limit=10");

    fake_.clear_requests();
    fake_.on("GET", "/api/facts", Answer::json(200, "[]"));
    auto none = run({"get"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "(no results)\n");
    EXPECT_EQ(none.err, " Retrieving () from Vek\n");
    sent("GET", "/api/facts");

    // Typed wildcards send their type only; values are form-encoded.
    fake_.clear_requests();
    auto typed = run({"get", "User:_", "x:a b&c=d/é"});
    EXPECT_EQ(typed.err, " Retrieving User:_(x:a b&c=d/é) from Vek\n");
    sent("GET", "/api/facts", "predicate=User%3A_&args.0.type=x&args.0.id=a+b%26c%3Dd%2F%C3%A9");
}

TEST_F(Online, QueryAndInspectPrintFacts) {
    fake_.on("POST", "/api/query",
             Answer::json(200, R"({"results":[{"predicate":"allow","args":[{"type":"User","id":"alice"},)"
                               R"({"type":"String","id":"read"},{"type":"Repo","id":"1"}]}],"extra":true})"));
    auto q = run({"query", "allow", "User:alice", "_", "Repo:1", "-c", "f x"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "allow(User:alice, String:read, Repo:1)\n");
    EXPECT_EQ(
        sent("POST", "/api/query").body,
        R"({"fact":{"predicate":"allow","args":[{"type":"User","id":"alice"},{"type":null,"id":null},)"
        R"({"type":"Repo","id":"1"}]},"context_facts":[{"predicate":"f","args":[{"type":"String","id":"x"}]}]})");

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> query;
    };
    fake_.on("GET", "/api/inspect", Answer::json(200, "[]"));
    for (const Case& c : std::vector<Case>{{{"inspect"}, std::nullopt},
                                           {{"inspect", "_:_"}, std::nullopt},
                                           {{"inspect", "Repo:_"}, "query.type=Repo"},
                                           {{"inspect", "Repo:1"}, "query.type=Repo&query.id=1"}}) {
        fake_.clear_requests();
        auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "(no results)\n");
        sent("GET", "/api/inspect", c.query);
    }
}

TEST_F(Online, ClearAndStoredPolicy) {
    fake_.on("POST", "/api/clear_data", Answer::json(200, ""));
    auto clear = run({"clear", "--confirm"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(clear.out, "");
    EXPECT_EQ(clear.err, " Cleared all data and policies.\n");
    auto req = sent("POST", "/api/clear_data");
    EXPECT_EQ(req.body, "null");
    EXPECT_EQ(req.header("Content-Type"), "application/json");

    struct Case {
        std::string answer;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"{}", "", " == Policy: NONE ==\n"},
        {R"({"policy":null})", "", " == Policy: NONE ==\n"},
        {R"({"policy":{"filename":"a.zarn","src":"actor User {}"}})", "actor User {}\n",
         " == Policy: a.zarn ==\n"},
        {R"({"policy":{"filename":null,"src":"x\n"},"other":1})", "x\n\n", " == Policy: <no name> ==\n"},
    };
    for (const Case& c : cases) {
        fake_.clear_requests();
        fake_.on("GET", "/api/policy", Answer::json(200, c.answer));
        // Flags other than --force are ignored without files.
        auto r = run({"policy", "--fail-fast", "--preview", "--preview-format", "unified"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        sent("GET", "/api/policy");
    }
    // The policy text is an answer: it is printed even when the log is quiet.
    auto quiet = run({"policy", "-q"});
    EXPECT_EQ(quiet.out, "x\n\n");
    EXPECT_EQ(quiet.err, "");
}

// ---- refusals ----

TEST_F(Online, LocalRefusalsSendNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string variable =
        "First argument to query looks like a variable, '{}', it should be a rule name eg "
        "`query allow _ _ _`.";
    auto looks_like_variable = [&](std::string_view p) {
        std::string t = variable;
        t.replace(t.find("{}"), 2, p);
        return t;
    };
    const Case cases[] = {
        {{"authorize", "User:_", "read", "Repo:1"}, "actor can not be a wildcard"},
        {{"authorize", "_", "read", "_"}, "actor can not be a wildcard"},
        {{"authorize", "User:1", "read", "Repo:_"}, "resource can not be a wildcard"},
        {{"actions", "_", "Repo:1"}, "actor can not be a wildcard"},
        {{"actions", "User:1", "_:_"}, "resource can not be a wildcard"},
        {{"authorize-resources", "User:_", "read", "Repo:1"}, "actor can not be a wildcard"},
        {{"authorize-resources", "User:1", "read", "Repo:1", "Repo:_", "_"},
         "resources can not include wildcards"},
        {{"list", "User:1", "read", "Repo:1"}, "resource type should be a type name"},
        {{"list", "User:_", "read", "Repo:1"}, "resource type should be a type name"},
        {{"list", "User:_", "read", "Repo"}, "actor can not be a wildcard"},
        {{"clear"},
         "warning: this will erase all data. run with `--confirm` if you are sure you want to this"},
        {{"policy", "--force"}, "Cannot force when retrieving policy"},
        {{"query", "User:alice", "x"}, looks_like_variable("User:alice")},
        {{"query", "_"}, looks_like_variable("_")},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, " Error: " + c.error + "\n");
    }
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Online, WithoutAnApiKeyNothingIsSent) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"authorize", "User:1", "read", "Repo:2"}, {"clear"}, {"get"}}) {
        auto r = run(args, {{"VEK_AUTH", std::nullopt}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, " Error: \nThe VEK_AUTH environment variable must be set to your Vek API Key.\n"
                         "Log in to https://ui.vek.dev in your browser to get your Vek API Key.\n");
    }
    EXPECT_TRUE(fake_.requests().empty());
}

// ---- failures of the service ----

TEST_F(Online, ServiceErrorsAndBadAnswers) {
    fake_.on("POST", "/api/authorize",
             Answer::json(404, R"({"message":"no such policy"})").with_header("X-Request-ID", "req-7"));
    auto r = run({"authorize", "User:1", "read", "Repo:2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        " Error: Error from Vek Service (Request ID: req-7):\nno such policy\n\nHTTP status client error "
        "(404 Not Found) for url (" +
            fake_.url() + "/api/authorize)\n");

    // A success whose body is not the expected record fails, and nothing is printed.
    struct Case {
        std::vector<std::string> args;
        std::string method, path, body;
    };
    const Case cases[] = {
        {{"authorize", "User:1", "read", "Repo:2"}, "POST", "/api/authorize", R"({"explanation":null})"},
        {{"get"}, "GET", "/api/facts", R"({"results":[]})"},
        {{"get"}, "GET", "/api/facts", "[] x"},
        {{"query", "allow"}, "POST", "/api/query", "{}"},
        {{"list", "User:1", "read", "Repo"}, "POST", "/api/list", ""},
        {{"inspect"}, "GET", "/api/inspect", "[{\"predicate\":1}]"},
        {{"policy"}, "GET", "/api/policy", R"({"policy":null,"policy":null})"},
    };
    for (const Case& c : cases) {
        fake_.on(c.method, c.path, Answer::json(200, c.body));
        auto bad = run(c.args);
        EXPECT_EQ(bad.status, 1) << c.path << " " << c.body;
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find(" Error: error decoding response body\n\nCaused by: "), std::string::npos)
            << bad.err;
    }

    // An unreachable service: the transport's reason, status 1.
    auto down = run({"tell", "f"}, {{"VEK_URL", "http://127.0.0.1:1"}});
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.out, "");
    EXPECT_NE(down.err.find(" Error: error sending request for url (http://127.0.0.1:1/api/facts)"),
              std::string::npos)
        << down.err;
}

// ---- local authorization ----

TEST_F(Online, LocalAuthorizationSendsTheBindingsAndPrintsTheSql) {
    const std::string bindings = "facts:\n  has_role(User:_, String:_, Repo:_):\n    query: SELECT 1\n";
    write("b.yaml", bindings);
    write("empty.yaml", "");
    fake_.on("POST", "/api/authorize_query", Answer::json(200, R"({"sql":"SELECT a\nFROM b","other":1})"));
    auto r = run({"authorize-local", "User:1", "String:read", "Repo:2", "-d", "b.yaml", "-c", "f x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SELECT a\nFROM b\n");
    EXPECT_EQ(r.err, " Loading data bindings from b.yaml...\n");
    EXPECT_EQ(sent("POST", "/api/authorize_query").body,
              R"({"query":{"actor_type":"User","actor_id":"1","action":"read","resource_type":"Repo",)"
              R"("resource_id":"2","context_facts":[{"predicate":"f","args":[{"type":"String","id":"x"}]}],)"
              R"("explain":false,"include_all_facts":false},"data_bindings":"facts:\n  has_role(User:_, )"
              R"(String:_, Repo:_):\n    query: SELECT 1\n"})");

    fake_.clear_requests();
    fake_.on("POST", "/api/actions_query", Answer::json(200, R"(["SELECT 2"])"));
    auto actions = run({"actions-local", "User:1", "Repo:2", "--data-bindings", "empty.yaml"});
    EXPECT_EQ(actions.status, 0) << actions.err;
    EXPECT_EQ(actions.out, "SELECT 2\n");
    EXPECT_EQ(sent("POST", "/api/actions_query").body,
              R"({"query":{"actor_type":"User","actor_id":"1","resource_type":"Repo","resource_id":"2",)"
              R"("context_facts":[]},"data_bindings":""})");

    fake_.clear_requests();
    fake_.on("POST", "/api/list_query", Answer::json(200, R"({"sql":"SELECT id FROM repos"})"));
    auto list = run({"list-local", "User:1", "String:read", "Repo", "id", "-d", "b.yaml", "-q"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "SELECT id FROM repos\n");
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(
        sent("POST", "/api/list_query").body,
        R"({"query":{"actor_type":"User","actor_id":"1","action":"String:read","resource_type":"Repo",)"
        R"("context_facts":[],"page_size":null,"page_token":null},"column":"id","data_bindings":"facts:\n  )"
        R"(has_role(User:_, String:_, Repo:_):\n    query: SELECT 1\n"})");

    // An answer without `sql` is a decoding failure.
    fake_.on("POST", "/api/list_query", Answer::json(200, R"({"sql":null})"));
    auto bad = run({"list-local", "User:1", "read", "Repo", "id", "-d", "b.yaml"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find(" Error: error decoding response body"), std::string::npos) << bad.err;
}

TEST_F(Online, LocalAuthorizationChecksComeBeforeTheFile) {
    write("latin1.yaml", "# caf\xe9\n");
    fs::create_directories(dir_ / "folder.yaml");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"authorize-local", "User:_", "read", "Repo:1", "-d", "missing.yaml"},
         "actor can not be a wildcard"},
        {{"authorize-local", "User:1", "read", "_", "-d", "missing.yaml"}, "resource can not be a wildcard"},
        {{"actions-local", "_", "Repo:1", "-d", "missing.yaml"}, "actor can not be a wildcard"},
        {{"list-local", "User:_", "read", "Repo:1", "id", "-d", "missing.yaml"},
         "resource type should be a type name"},
        {{"list-local", "User:_", "read", "Repo", "id", "-d", "missing.yaml"}, "actor can not be a wildcard"},
        {{"authorize-local", "User:1", "read", "Repo:1", "-d", "missing.yaml"},
         "No such file or directory (os error 2)"},
        {{"actions-local", "User:1", "Repo:1", "-d", "folder.yaml"}, "Is a directory (os error 21)"},
        {{"list-local", "User:1", "read", "Repo", "id", "-d", "latin1.yaml"},
         "stream did not contain valid UTF-8"},
        // A device given by mistake is not read without end.
        {{"authorize-local", "User:1", "read", "Repo:1", "-d", "/dev/zero"},
         "File too large (more than 64 MiB)"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        const std::string& file = c.args.back();
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, " Loading data bindings from " + file + "...\n Error: " + c.error + "\n");
    }
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Online, SecretsNeverShow) {
    // Unique markers: the database passwords and the API key must appear in no output, however verbose,
    // while the service still receives the configuration byte for byte.
    const std::string key = "vek_test_API_KEY_MARKER_q8Zr";
    const std::string bindings =
        "dbs:\n"
        "  main:\n"
        "    connection_string: postgres://app:PW_URL_MARKER_7c1f@db.internal:5432/app\n"
        "  other:\n"
        "    connection_string: \"host=db password=PW_KV_MARKER_93ab dbname=app\"\n"
        "  third:\n"
        "    connection_string: mongodb://u:PW_MONGO_MARKER_x1@m1,m2/?authSource=admin\n"
        "facts: {}\n";
    write("b.yaml", bindings);
    fake_.on("POST", "/api/authorize_query", Answer::json(200, R"({"sql":"SELECT 1"})"));
    // The service echoing the configuration back in its error.
    fake_.on("POST", "/api/list_query",
             Answer::json(
                 400,
                 R"({"message":"cannot connect to postgres://app:PW_URL_MARKER_7c1f@db.internal:5432/app )"
                 R"(or host=db password=PW_KV_MARKER_93ab"})"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"authorize-local", "User:1", "read", "Repo:1", "-d", "b.yaml"},
          std::vector<std::string>{"list-local", "User:1", "read", "Repo", "id", "-d", "b.yaml"}}) {
        fake_.clear_requests();
        for (bool json : {false, true}) {
            std::vector<std::string> argv = args;
            argv.insert(argv.end(), {"-vv", "--debug-http"});
            if (json)
                argv.push_back("--json");
            auto r = run(argv, {{"VEK_AUTH", key}});
            const std::string all = r.out + r.err;
            for (const char* marker : {"PW_URL_MARKER", "PW_KV_MARKER", "PW_MONGO_MARKER", "API_KEY_MARKER"})
                EXPECT_EQ(all.find(marker), std::string::npos) << marker << " in\n" << all;
            // The events are there, with the secrets hidden.
            EXPECT_NE(r.err.find("Authorizing: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("postgres://***@db.internal:5432/app"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("password=***"), std::string::npos) << r.err;
        }
        auto requests = fake_.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_NE(requests[0].body.find("postgres://app:PW_URL_MARKER_7c1f@db.internal:5432/app\\n"),
                  std::string::npos);
        EXPECT_NE(requests[0].body.find("password=PW_KV_MARKER_93ab dbname=app\\\"\\n"), std::string::npos);
        EXPECT_EQ(requests[0].header("Authorization"), "Basic " + key);
    }
}

TEST_F(Online, ServiceAddressCredentialsNeverShow) {
    // Credentials in the service's address: neither the request log nor an error text shows them.
    fake_.on("POST", "/api/facts", Answer::json(500, R"({"message":"down"})"));
    const std::string url = "http://someone:URL_PW_MARKER_51@127.0.0.1:" + std::to_string(fake_.port());
    auto r = run({"tell", "f", "--debug-http"}, {{"VEK_URL", url}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("URL_PW_MARKER"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("POST http://***@127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("for url (http://***@127.0.0.1:"), std::string::npos) << r.err;
}

} // namespace
