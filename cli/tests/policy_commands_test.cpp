// `policy FILES…` and `test FILES…` as a user runs them, against the scripted fake service: what is
// sent, what is printed, and the exit status.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <api/json.hpp>
#include <api/requests.hpp>
#include <api/results.hpp>
#include <fake_service/fake_service.hpp>
#include <fmt/core.h>

#include "run_cli.hpp"

namespace {

namespace fs = std::filesystem;
using fake_service::Answer;
using fake_service::FakeService;
using namespace std::chrono_literals;

// The service's answer for one test with its single assertion passed; the program must turn it
// into kPassedReport.
const std::string kPassed = api::json::to_compact(
    api::policy_tests::PolicyTestResult{true, {}, {api::TestSummary{"t", 1, 1, {}, {}}}});
// The error carries the test's name, "t", and that is how the report can list "nope" under "1)
// t:". The tests below send this body with status 400, so a 400 that holds a test result must be
// read as a result and not as a service failure.
const std::string kFailed = api::json::to_compact(api::policy_tests::PolicyTestResult{
    false,
    {api::PolicyError{api::PolicyErrorType::AssertionFailed, "nope", "", {}, {}, "t", {}}},
    {api::TestSummary{"t", 0, 1, {}, {}}}});
// Both reports are looked for inside the standard error text, so whatever the program prints
// before or after them is not checked here.
constexpr const char* kPassedReport = "Ran 1 test:\n\nt: 1/1 PASS\nPASS";
constexpr const char* kFailedReport =
    "Ran 1 test:\n\nt: 0/1 FAIL\n\nTests failed:\n\n1) t:\n\n    - nope\nFAIL";

// The temporary stream closes at the end of the statement, so the text is in the file before a
// program is started or a watcher is expected to see it. An existing file is emptied and rewritten
// in place, not replaced by a new one; the watch test needs that difference.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The stored name differs from the local path in every preview test. A policy with the same text
// must therefore count as unchanged whatever its file name.
std::string stored_policy(std::string_view src) {
    return api::json::to_compact(api::GetPolicyResult{api::Policy{"stored.zarn", std::string(src)}});
}

// googletest builds a new fixture object for each test, so scripted answers and recorded requests
// never pass from one test to the next. Inside one test they add up, and a test that runs the
// program several times must clear them or filter them.
class PolicyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart, and the counter
        // separates the tests within one process.
        dir_ = fs::temp_directory_path() / fmt::format("vek-policy-cmd-{}-{}", ::getpid(), counter_++);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(std::string_view name, std::string_view text) {
        // The full path is returned because the program is expected to repeat it exactly as given,
        // both in its messages and as the policy's file name in the request.
        const std::string path = (dir_ / name).string();
        write_file(path, text);
        return path;
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"VEK_URL", fake_.url()}, {"VEK_AUTH", "test-key"}};
    }

    vek_test::RunResult run(std::vector<std::string> args) {
        return vek_test::run_cli({.args = args, .env = env()});
    }

    // Keeps the order of arrival, so index 0 is the first request to that path. Requests to other
    // paths are left out, which lets preview tests count the fetch and the test run separately.
    std::vector<fake_service::RecordedRequest> requests_to(std::string_view path) const {
        std::vector<fake_service::RecordedRequest> out;
        for (auto& r : fake_.requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }

    static inline int counter_ = 0;
    fs::path dir_;
    FakeService fake_;
};

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST_F(PolicyCommands, UploadSendsTheFlagsAsQueryKeys) {
    const std::string path = file("a.zarn", "actor User {}\n");
    fake_.on("POST", "/api/policy", Answer::json(200, "{}"));
    struct Case {
        std::vector<std::string> flags;
        bool has_query;
        std::string query;
    };
    // The last case gives --fail-fast first yet expects force first: the query has a fixed order
    // that doesn't follow the command line. has_query tells an address without any query from one
    // with an empty query, which the string alone could not.
    const Case cases[] = {{{}, false, ""},
                          {{"--force"}, true, "force"},
                          {{"--fail-fast"}, true, "fail_fast"},
                          {{"--fail-fast", "--force"}, true, "force&fail_fast"}};
    for (const Case& c : cases) {
        // Only the recorded requests are dropped. The answer scripted before the loop has to stay
        // in force for all four cases, while only_request() below must see just the current one.
        fake_.clear_requests();
        std::vector<std::string> args{"policy"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back(path);
        const auto r = run(args);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "Loading policy from files:\n" + path + "\n"));
        EXPECT_TRUE(contains(r.err, "Policy successfully loaded."));
        const auto req = fake_.only_request();
        EXPECT_EQ(req.has_query, c.has_query);
        EXPECT_EQ(req.query, c.query);
        EXPECT_EQ(req.body, api::json::to_compact(api::Policy{path, "actor User {}\n"}));
    }
}

TEST_F(PolicyCommands, SeveralFilesAreJoinedAsOneCombinedPolicy) {
    const std::string a = file("a.zarn", "actor User {}\n");
    const std::string b = file("b.zarn", "resource Repo {}");
    // A 204 with an empty body has to count as success, just like the 200 with `{}` in the test
    // above.
    fake_.on("POST", "/api/policy", Answer::json(204, ""));
    const auto r = run({"policy", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto sent = api::json::from_text<api::Policy>(fake_.only_request().body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->filename, "combined.zarn");
    // Each file gets a `### path` heading and a blank line, and two newlines stand between files.
    // The first file ends in a newline of its own, so three appear in a row; the second has none
    // and none is added. The doubled braces are fmt escapes for single ones.
    EXPECT_EQ(sent->src, fmt::format("### {}\n\nactor User {{}}\n\n\n### {}\n\nresource Repo {{}}", a, b));
}

TEST_F(PolicyCommands, ARefusedUploadShowsTheServiceReasonAndExitsOne) {
    const std::string path = file("a.zarn", "x");
    struct Case {
        int status;
        std::string body;
        std::string shown;
    };
    // The three cases cover a reason given in the message field, a validation refusal with its own
    // heading, and a body that isn't JSON, which is shown word for word.
    const Case cases[] = {
        {422, R"({"error_type":"Generic","message":"Policy is too large"})",
         "Failed to save policy: Policy is too large"},
        {400, R"({"error_type":"Validation","message":"m","errors":[]})", "Policy validation failed:\n"},
        {500, "upstream down", "Failed to save policy: upstream down"},
    };
    for (const Case& c : cases) {
        // Scripting the route again has to replace the former answer, or the second case would
        // still be given the first body.
        fake_.on("POST", "/api/policy", Answer::json(c.status, c.body));
        const auto r = run({"policy", path});
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.shown));
        // A refusal is an ordinary outcome with its own message. It exits with 1 as a fatal error
        // does, but without the "Error:" prefix that the fatal path prints.
        EXPECT_FALSE(contains(r.err, "Error:"));
        EXPECT_FALSE(contains(r.err, "successfully"));
    }
}

TEST_F(PolicyCommands, AnUnreadableFileEndsThroughTheFatalPath) {
    const auto r = run({"policy", (dir_ / "missing.zarn").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: No such file or directory (os error 2)")) << r.err;
    // The file has to be read before anything is sent, so a wrong path must leave the service
    // untouched.
    EXPECT_TRUE(fake_.requests().empty());
}

// The two texts differ in two places: the roles line, and the newline at the very end, which kNew
// lacks. Both have seven lines, which gives the `-1,7 +1,7` in the hunk header.
const std::string kOld =
    "actor User {}\n\nresource Repo {\n  roles = [\"reader\"];\n  permissions = [\"read\"];\n"
    "  \"read\" if \"reader\";\n}\n";
const std::string kNew = "actor User {}\n\nresource Repo {\n  roles = [\"reader\", \"writer\"];\n"
                         "  permissions = [\"read\"];\n  \"read\" if \"reader\";\n}";

TEST_F(PolicyCommands, PreviewPrintsTheDiffInEitherFormatAndTheTestReport) {
    const std::string path = file("p.zarn", kNew);
    fake_.on("GET", "/api/policy", Answer::json(200, stored_policy(kOld)));
    fake_.on("POST", "/api/test_policy", Answer::json(200, kPassed));
    struct Case {
        std::vector<std::string> format;
        std::string out;
    };
    const Case cases[] = {
        {{"--preview-format", "unified"},
         "@@ -1,7 +1,7 @@\n actor User {}\n \n resource Repo {\n-  roles = [\"reader\"];\n"
         "+  roles = [\"reader\", \"writer\"];\n   permissions = [\"read\"];\n   \"read\" if "
         "\"reader\";\n-}\n"
         "+}\n\\ No newline at end of file\n"},
        {{},
         "1  1  | actor User {}\n2  2  | \n3  3  | resource Repo {\n4     |-  roles = [\"reader\"];\n"
         "   4  |+  roles = [\"reader\", \"writer\"];\n5  5  |   permissions = [\"read\"];\n"
         "6  6  |   \"read\" if \"reader\";\n7     |-}\n   7  |+}\n"},
    };
    for (const Case& c : cases) {
        fake_.clear_requests();
        // --force is given as well, to show that a preview stores nothing even then: the only
        // request allowed to /api/policy is the GET.
        std::vector<std::string> args{"policy", "--preview", "--force"};
        args.insert(args.end(), c.format.begin(), c.format.end());
        args.push_back(path);
        const auto r = run(args);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 0);
        // Standard output holds the diff and nothing else, because this is an exact comparison.
        // Progress lines and the test report belong on standard error, so the diff can be
        // redirected by itself.
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(contains(r.err, "Previewing policy changes.\n"));
        EXPECT_TRUE(contains(r.err, "Running policy tests.\n"));
        EXPECT_TRUE(contains(r.err, kPassedReport));
        // Nothing is stored, and the candidate's tests ran.
        EXPECT_TRUE(requests_to("/api/policy").size() == 1 && requests_to("/api/policy")[0].method == "GET");
        ASSERT_EQ(requests_to("/api/test_policy").size(), 1u);
        EXPECT_EQ(requests_to("/api/test_policy")[0].body, api::json::to_compact(api::Policy{path, kNew}));
    }
}

// With equal texts there is no diff to print and nothing new to test, so the run ends after the
// fetch. No answer is scripted for the test route.
TEST_F(PolicyCommands, PreviewOfAnUnchangedPolicyRunsNoTests) {
    const std::string path = file("p.zarn", kOld);
    fake_.on("GET", "/api/policy", Answer::json(200, stored_policy(kOld)));
    const auto r = run({"policy", "--preview", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Policy is unchanged.")) << r.err;
    EXPECT_TRUE(requests_to("/api/test_policy").empty());
}

TEST_F(PolicyCommands, PreviewAgainstNoStoredPolicyInsertsEveryLine) {
    const std::string path = file("p.zarn", "a\nb\n");
    // A null policy means that none is stored yet. It is compared as an empty text, hence the old
    // range `-0,0` and both lines of the file as insertions.
    fake_.on("GET", "/api/policy", Answer::json(200, R"({"policy":null})"));
    fake_.on("POST", "/api/test_policy", Answer::json(200, kPassed));
    const auto r = run({"policy", "--preview", "--preview-format", "unified", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "@@ -0,0 +1,2 @@\n+a\n+b\n");
}

TEST_F(PolicyCommands, PreviewWithFailingTestsShowsTheReportAndExitsOne) {
    const std::string path = file("p.zarn", kNew);
    fake_.on("GET", "/api/policy", Answer::json(200, stored_policy(kOld)));
    // The diff must still be printed when the candidate's tests fail; only the exit status tells
    // the two outcomes apart. The 400 carries a test result, so it is reported without "Error:".
    fake_.on("POST", "/api/test_policy", Answer::json(400, kFailed));
    const auto r = run({"policy", "--preview", "--preview-format", "unified", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "@@ -1,7 +1,7 @@\n"));
    EXPECT_TRUE(contains(r.err, kFailedReport)) << r.err;
    EXPECT_FALSE(contains(r.err, "Error:"));
}

TEST_F(PolicyCommands, TestReportsPassFailAndServiceErrors) {
    const std::string path = file("p.zarn", "test \"t\" {}\n");

    fake_.on("POST", "/api/test_policy", Answer::json(200, kPassed));
    auto r = run({"test", "--fail-fast", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, kPassedReport)) << r.err;
    // This has to be read before the next run, since requests are not cleared in this test and a
    // second one would join the first.
    EXPECT_EQ(fake_.only_request().query, "fail_fast");

    fake_.on("POST", "/api/test_policy", Answer::json(400, kFailed));
    r = run({"test", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, kFailedReport)) << r.err;
    EXPECT_FALSE(contains(r.err, "Error:"));

    // This body holds no test result, so the answer takes the fatal path. The request id shown in
    // the message comes from the response header, not from the body.
    fake_.on("POST", "/api/test_policy",
             Answer::json(503, R"({"message":"try later"})").with_header("X-Request-ID", "rid-9"));
    r = run({"test", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: Error from Vek Service (Request ID: rid-9):\ntry later")) << r.err;
}

TEST_F(PolicyCommands, TestNeedsFilesAndWatchingNeedsADevServer) {
    auto r = run({"test"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: No files provided to test")) << r.err;

    // The hosted service is the default address; the refusal comes before the missing files.
    r = vek_test::run_cli({.args = {"test", "--watch"}, .env = {{"VEK_AUTH", "test-key"}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err,
                         "Error: Running policy tests on file changes is not supported with Vek Cloud. Use "
                         "the Vek Dev Server instead: https://"))
        << r.err;
}

// ---- test --watch ----

// The program running in the background, its standard error going to a file.
class Background {
public:
    Background(const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, const fs::path& err_file)
        : err_file_(err_file) {
        // The given variables are laid over the base environment. An entry without a value is
        // skipped, so it leaves a base variable of that name as it was and doesn't remove it.
        auto environment = vek_test::base_environment();
        for (const auto& [k, v] : env)
            if (v)
                environment[k] = *v;
        // envp will hold pointers into these strings, so the list is completed before the first
        // pointer is taken. Adding a string later could move the others and leave the pointers
        // dangling. The same order is kept for argv below, and both lists live until posix_spawn
        // has returned.
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : environment)
            env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        // posix_spawn takes no length and finds the end of each array by its null pointer.
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings{VEK_CLOUD_BIN};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened in the child, before the program starts. It is emptied first, so
        // err() shows the output of this run only.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number and doesn't set errno. On failure the content of
        // pid_ can't be relied on, so it is put back to -1, the value that started() and the
        // destructor test for.
        if (posix_spawn(&pid_, VEK_CLOUD_BIN, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends a program that is still running, for example after a failed ASSERT has left the test
    // early, and collects it so that no zombie remains. The check matters: kill() with -1 would
    // signal every process the user may signal.
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Opens the file anew on each call and so returns everything written up to now, or an empty
    // string while the file can't be opened. This is why it can be polled while the program runs.
    std::string err() const {
        std::ifstream in(err_file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Waits up to ten seconds for the condition.
    template <class F> bool wait_for(F&& condition) const {
        const auto until = std::chrono::steady_clock::now() + 10s;
        // The condition is tested before the clock, so it runs at least once, and a result that is
        // already there returns without a sleep. The steady clock keeps the limit independent of
        // changes to the system time.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Sends Ctrl-C and returns the exit status (-1 when it did not end within ten seconds).
    int interrupt() {
        ::kill(pid_, SIGINT);
        // 500 rounds of 20 ms make up the ten seconds. If they run out, pid_ is left as it is, so
        // the destructor still kills the program.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process has been collected and the system may give its number to another
                // one, so the destructor must not signal it any more.
                pid_ = -1;
                // A program killed by the signal gives 128 plus its number, 130 for SIGINT. A
                // result of 0 therefore proves that the program caught Ctrl-C and ended by itself.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    // To be checked before interrupt(), which signals pid_ as it stands.
    bool started() const { return pid_ > 0; }

private:
    fs::path err_file_;
    // Positive only while there is a child still to be collected; -1 before the start, after a
    // failed start and once interrupt() has seen the end.
    pid_t pid_ = -1;
};

TEST_F(PolicyCommands, WatchRerunsTheTestsWithTheSavedText) {
    const std::string path = file("p.zarn", "first");
    // A failing first run still goes on to watch.
    fake_.on("POST", "/api/test_policy",
             std::vector<Answer>{Answer::json(400, kFailed), Answer::json(200, kPassed)});
    Background program({"test", "--watch", path}, env(), dir_ / "stderr");
    ASSERT_TRUE(program.started());
    // The message has to appear before the file is touched, as a change made before watching
    // begins might go unnoticed.
    ASSERT_TRUE(program.wait_for([&] { return contains(program.err(), "Watching files for changes..."); }))
        << program.err();
    EXPECT_TRUE(contains(program.err(), kFailedReport));

    // Gives the policy text of each test run so far, in order, so the number of entries is the
    // number of runs. A body that can't be parsed counts as an empty text.
    auto sent_texts = [&] {
        std::vector<std::string> texts;
        for (const auto& r : requests_to("/api/test_policy"))
            texts.push_back(api::json::from_text<api::Policy>(r.body).value_or(api::Policy{}).src);
        return texts;
    };

    // A save by rename, as editors do.
    write_file(dir_ / ".p.zarn.tmp", "second");
    // The new text is complete before it takes the watched name, so the program can't read half of
    // it. The path now leads to a different file, and a watch tied to the old one would see
    // nothing of the next write.
    fs::rename(dir_ / ".p.zarn.tmp", path);
    ASSERT_TRUE(program.wait_for([&] { return sent_texts().size() == 2; })) << program.err();
    EXPECT_EQ(sent_texts()[1], "second");
    // The request is recorded before the program has received and printed the answer, so the
    // report needs a wait of its own.
    ASSERT_TRUE(program.wait_for([&] { return contains(program.err(), kPassedReport); })) << program.err();
    EXPECT_TRUE(contains(program.err(), "Changes detected, in " + path + " rerunning tests"));

    // A write in place after the rename: the new file is watched too.
    write_file(path, "third");
    ASSERT_TRUE(program.wait_for([&] { return sent_texts().size() == 3; })) << program.err();
    EXPECT_EQ(sent_texts()[2], "third");

    // Deleted: an error, and watching goes on until the file is back.
    fs::remove(path);
    ASSERT_TRUE(program.wait_for([&] {
        return contains(program.err(), "Failed to read policy file " + path);
    })) << program.err();
    write_file(path, "fourth");
    ASSERT_TRUE(program.wait_for([&] { return sent_texts().size() == 4; })) << program.err();
    EXPECT_EQ(sent_texts()[3], "fourth");

    EXPECT_EQ(program.interrupt(), 0) << program.err();
    // This covers the output of the whole run, including the time when the file was gone: the read
    // failure must be reported without the "Error:" prefix.
    EXPECT_FALSE(contains(program.err(), "Error:"));
}

} // namespace
