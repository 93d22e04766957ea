// `validate` run as a user would: policy files in a scratch directory, named relative to it.

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/offline.hpp"
#include "run_cli.hpp"

namespace {

namespace fs = std::filesystem;
using vek_test::RunOptions;
using vek_test::RunResult;

// Gives each test a scratch directory that is created before it and removed after it. Tests fill
// the directory with write and then start the CLI inside it with run, so messages show file names
// just as they were typed.
class Validate : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time in separate
        // directories.
        dir_ = fs::temp_directory_path() / ("vek-offline-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps the bytes as given, and the stream closes within the statement, so the
    // file is complete before a command reads it.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions options;
        options.args = std::move(args);
        options.env = std::move(env);
        options.cwd = dir_.string();
        return vek_test::run_cli(options);
    }

    fs::path dir_;
};

// A policy that yields neither errors nor warnings. It ends in a newline, so text appended to it
// starts on a fresh line.
constexpr std::string_view kGood = "actor User {}\n"
                                   "resource Repo {\n"
                                   "    roles = [\"reader\"];\n"
                                   "    permissions = [\"read\"];\n"
                                   "    \"read\" if \"reader\";\n"
                                   "}\n";

TEST_F(Validate, GoodPolicyPrintsTheSuccessLine) {
    write("good.zarn", std::string(kGood));
    auto r = run({"validate", "good.zarn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Policy validated successfully.\n");
    EXPECT_EQ(r.err, "");

    // No files at all is a policy of the default rules alone.
    auto none = run({"validate"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "Policy validated successfully.\n");
}

TEST_F(Validate, ExamplePolicyValidates) {
    auto r = run({"validate", std::string(VEK_SOURCE_DIR) + "/examples/github.zarn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Policy validated successfully.\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Validate, ErrorsOfSeveralFilesAreReportedTogether) {
    // The two files fail in different ways, one in its syntax and one through a reserved name. The
    // syntax error must not keep the second file from being checked.
    write("a.zarn", "f(x) if ;");
    write("b.zarn", "resource Actor {}\n");
    auto r = run({"validate", "a.zarn", "b.zarn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The caret lines up with the reported column: five characters for "001: ", then eight more to
    // reach column 9 in the first file and none for column 1 in the second.
    EXPECT_EQ(r.err,
              " Policy failed validation with 2 errors:\n\n"
              " Policy failed validation due to parser error: did not expect to find the token ';' at line "
              "1, column 9 of file a.zarn:\n"
              "\t001: f(x) if ;\n"
              "\t             ^\n\n"
              " `Actor` is a reserved resource name\n"
              "at line 1, column 1 of file b.zarn:\n"
              "\t001: resource Actor {}\n"
              "\t     ^\n\n");
}

TEST_F(Validate, WarningsGoToStderrWithoutTheSuccessLine) {
    write("warn.zarn", "g(x: Foo) if h(x);\n");
    auto r = run({"validate", "warn.zarn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The noun is not adjusted to the count, so a single warning still reads "1 warnings".
    EXPECT_TRUE(r.err.starts_with(" Policy has 1 warnings:\n\n ")) << r.err;
    EXPECT_NE(r.err.find("warn.zarn"), std::string::npos) << r.err;
}

TEST_F(Validate, UnreadableFilesEndThroughTheFatalPath) {
    write("good.zarn", std::string(kGood));
    // The byte 0xE9 opens a three-byte sequence in UTF-8, but a newline follows it, so the file is
    // not valid UTF-8.
    write("latin1.zarn", "# caf\xe9\n");
    fs::create_directories(dir_ / "folder.zarn");
    struct Case {
        std::string file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing.zarn", "No such file or directory (os error 2)"},
        {"folder.zarn", "Is a directory (os error 21)"},
        {"latin1.zarn", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        // The good file comes first, and still one unreadable file ends the command without a
        // success line. The message repeats the name as it was given.
        auto r = run({"validate", "good.zarn", c.file});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        EXPECT_EQ(r.err, " Error: unable to read policy file: " + c.file + " error: " + c.error + "\n");
    }
}

TEST_F(Validate, SizeLimitSpansAllFiles) {
    // Each file alone stays below a million bytes, while together they come to about 1.1 million.
    // The padding is a comment, so size is the only thing that can fail.
    write("a.zarn", std::string(kGood) + std::string(600'000, '#'));
    write("b.zarn", "#" + std::string(500'000, '#'));
    auto r = run({"validate", "a.zarn", "b.zarn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, " Policy failed validation with 1 errors:\n\n"
                     " Policy failed validation because it is larger than 1MB.\n");
}

TEST_F(Validate, LogOptionsShapeTheReport) {
    write("bad.zarn", "resource Integer {}\n");
    write("good.zarn", std::string(kGood));

    write("warn.zarn", "g(x: Foo) if h(x);\n");

    // Quiet keeps the errors and hides the warnings; the outcome stays.
    auto quiet = run({"-q", "validate", "bad.zarn"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_TRUE(quiet.err.starts_with(" Policy failed validation with 1 errors:")) << quiet.err;
    // The option is accepted after the subcommand as well as before it.
    auto quiet_warn = run({"validate", "warn.zarn", "--quiet"});
    EXPECT_EQ(quiet_warn.status, 0);
    EXPECT_EQ(quiet_warn.out, "");
    EXPECT_EQ(quiet_warn.err, "");

    // One JSON line per event, and no colour even when colours are allowed.
    auto json = run({"--json", "validate", "bad.zarn"}, {{"NO_COLOR", std::nullopt}});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err.find('\x1b'), std::string::npos) << json.err;
    EXPECT_TRUE(json.err.starts_with("{")) << json.err;
    // The newline inside the message stays escaped, which keeps the event on one line. The closing
    // brace in the pattern makes message the last member of the object.
    EXPECT_NE(json.err.find("\"message\":\"Policy failed validation with 1 errors:\\n\"}"), std::string::npos)
        << json.err;

    // -v shows level and target on every line.
    auto verbose = run({"-v", "validate", "bad.zarn"});
    EXPECT_EQ(verbose.status, 1);
    EXPECT_NE(verbose.err.find("ERROR cli::commands::offline"), std::string::npos) << verbose.err;
}

} // namespace

namespace {

// The commands hand their failures back to the dispatch instead of ending the process.
TEST_F(Validate, FailuresComeBackAsValues) {
    namespace offline = cli::commands::offline;
    using Kind = cli::commands::CommandError::Kind;
    write("bad.zarn", "allow(actor, action, resource) if actor = \"a\";\n");
    write("good.zarn", "allow(_actor, _action, _resource);\n");
    // Full paths are needed because these calls run inside the test process, whose working
    // directory is not the scratch directory.
    const std::string missing = (dir_ / "missing.zarn").string();
    const std::string bad = (dir_ / "bad.zarn").string();
    const std::string good = (dir_ / "good.zarn").string();

    auto unreadable = offline::run(offline::Validate{{good, missing}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, Kind::Failure);
    EXPECT_TRUE(unreadable.error().message.starts_with("unable to read policy file: " + missing))
        << unreadable.error().message;

    auto invalid = offline::run(offline::GenerateTypes{.files = {bad}, .include = {}});
    ASSERT_FALSE(invalid);
    // A policy that can be read but does not validate gives a different kind from a file that
    // cannot be read.
    EXPECT_EQ(invalid.error().kind, Kind::Reported);

    auto loaded = offline::validate_policy({good});
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->no_warnings);
}

constexpr std::string_view kTooLarge = " Policy failed validation with 1 errors:\n\n"
                                       " Policy failed validation because it is larger than 1MB.\n";

// Reading stops one byte past the limit, so endless inputs end with the size error.
TEST_F(Validate, EndlessInputsMeetTheSizeLimit) {
    // This device never reaches an end of file, so a reader that waited for one would not return.
    auto zero = run({"validate", "/dev/zero"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, kTooLarge);

    const fs::path fifo = dir_ / "endless.zarn";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer needs its own thread: opening a FIFO for writing blocks until someone opens it
    // for reading, which happens only once the command below runs.
    std::thread writer([&] {
        // Writes until the reader goes away (the test ignores SIGPIPE).
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string chunk(65536, '#');
        // When the command closes its end, write fails and the loop ends.
        while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    });
    auto endless = run({"validate", "endless.zarn"});
    // The thread must be joined before it goes out of scope, or the program would terminate. For
    // that reason no ASSERT, which returns early, may stand between its start and this line.
    writer.join();
    EXPECT_EQ(endless.status, 1);
    EXPECT_EQ(endless.err, kTooLarge);

    // Cut inside a character: still the size error, not a UTF-8 one.
    std::string cut(999'999, '#');
    // These two bytes are one character, so the file has 1,000,001 bytes and the millionth falls
    // in the middle of it.
    cut += "\xc3\xa9";
    write("cut.zarn", cut);
    auto r = run({"validate", "cut.zarn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kTooLarge);
}

// Running out of memory ends the command with an error, not an abort.
TEST_F(Validate, OutOfMemoryIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // The limit leaves room for the program's libraries to load (they take about 60 MB of address space)
    // but not for the long chain below.
    RunOptions options;
    // With sh -c, the argument after the script becomes $0 and the rest "$@", so exec replaces the
    // shell with the CLI and the status is the CLI's own. The limit counts in KiB: 80000 is about
    // 82 MB.
    options.args = {"-c", "ulimit -v 80000 && exec \"$0\" \"$@\"", VEK_CLOUD_BIN, "validate",
                    std::string(VEK_SOURCE_DIR) + "/examples/github.zarn"};
    options.cwd = dir_.string();
    auto small = vek_test::run_cli(options, "/bin/sh");
    // Shows that an ordinary policy fits within the limit, so the failure below comes from the
    // chain.
    ASSERT_EQ(small.status, 0) << small.err;

    std::string chain;
    for (int i = 0; i < 12'000; ++i) {
        // Each resource takes its role from the one before. For i = 2 the line is resource
        // R2{roles=["r"];relations={q:R1};"r" if "r" on "q";}, while R0 has no relation and ends
        // the chain.
        chain += "resource R" + std::to_string(i) + "{roles=[\"r\"];";
        if (i > 0)
            chain += "relations={q:R" + std::to_string(i - 1) + "};\"r\" if \"r\" on \"q\";";
        chain += "}\n";
    }
    write("chain.zarn", chain);
    // Replaces only the policy; the limit and working directory stay the same.
    options.args.back() = "chain.zarn";
    auto big = vek_test::run_cli(options, "/bin/sh");
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.out, "");
    EXPECT_TRUE(big.err.ends_with(" Error: out of memory\n")) << big.err;
#endif
}

} // namespace
