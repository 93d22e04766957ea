// The program's start-up seen from outside: exit statuses, what goes to
// which stream, global options and their environment fallbacks.

#include <gtest/gtest.h>

#include <regex>

#include <string>
#include <vector>

#include "run_cli.hpp"
#include "vek/build_info.hpp"

using vek_test::run_cli;

namespace {

// Built from the same constants as the program, so most tests here need no change for a new
// version or revision.
const std::string kVersionLine = std::string("version: ") + vek::kVersion + " sha: " + vek::kRevision + "\n";

TEST(Start, VersionPrintsOneLine) {
    auto r = run_cli({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "");
    // Pins the literal version, because the update tests spell out 0.37.2 in their notices and
    // caches; a new version has to be changed there too.
    EXPECT_EQ(std::string(vek::kVersion), "0.37.2");
    // 40 characters is a full SHA-1 in hexadecimal, so an abbreviated revision fails.
    EXPECT_EQ(std::string(vek::kRevision).size(), 40U);
}

TEST(Start, NoArgumentsPrintsTheHelpOnStdout) {
    // The vector type is spelled out because bare braces would fit both overloads of run_cli(),
    // options and argument list, and would not compile.
    auto bare = run_cli(std::vector<std::string>{});
    auto help = run_cli({"--help"});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.err, "");
    EXPECT_EQ(bare.out, help.out);
    EXPECT_TRUE(bare.out.starts_with("Usage: vek-cloud [OPTIONS] [COMMAND]\n")) << bare.out;
}

TEST(Start, HelpNamesEveryGlobalOptionAndHidesTheApiKey) {
    for (const char* flag : {"--help", "-h"}) {
        // Both variables are set, but the help treats them differently: the value of VEK_URL is
        // shown, while for VEK_AUTH just the name may appear.
        auto r = run_cli({flag}, {{"VEK_AUTH", "sk_secret_value"}, {"VEK_URL", "http://localhost:8080"}});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "");
        for (const char* text : {"--disable-self-update-check",
                                 "Skip checking for updates to the Vek CLI",
                                 "DISABLE_SELF_UPDATE_CHECK",
                                 "--debug-http",
                                 "Print any HTTP requests that Vek CLI makes to the console",
                                 "VEK_DEBUG_HTTP",
                                 "-v, --verbose",
                                 "Increase verbosity",
                                 "-q, --quiet",
                                 "Suppress all logging output",
                                 "--vek-url <VEK_URL>",
                                 "[env: VEK_URL=http://localhost:8080]",
                                 "--vek-auth <VEK_AUTH>",
                                 "[env: VEK_AUTH]",
                                 "--dns-servers <DNS_SERVERS>",
                                 "Custom DNS Servers (for Vek and HTTP requests)",
                                 "--ca-path <CA_PATH>",
                                 "Custom CA Path (for Vek and HTTP requests)",
                                 "VEK_CLI_CA_BUNDLE",
                                 "--json",
                                 "Output logs as JSON",
                                 "build and other version information"})
            EXPECT_NE(r.out.find(text), std::string::npos) << flag << " lacks " << text << "\n" << r.out;
        EXPECT_EQ(r.out.find("sk_secret_value"), std::string::npos);
        // The command column widens with the longest command name.
        EXPECT_TRUE(
            std::regex_search(r.out, std::regex("\n  version +build and other version information\n")))
            << r.out;
    }
}

TEST(Start, SubcommandHelp) {
    auto r = run_cli({"version", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("build and other version information\n\nUsage: vek-cloud version"))
        << r.out;
    // Global options reach the subcommand, except the one that must come first.
    EXPECT_NE(r.out.find("--json"), std::string::npos);
    // Matches the usage errors below, where this option after "version" ends with status 2.
    EXPECT_EQ(r.out.find("--disable-self-update-check"), std::string::npos);
}

TEST(Start, UsageErrorsExitTwoOnStderrOnly) {
    // Covers a "--version" flag that does not exist, an unknown command, a misplaced option, an
    // extra argument, missing values, a value given to a flag, a repeated flag, an unknown short
    // flag and an argument that is not valid UTF-8. The last one relies on the runner passing
    // bytes unchanged.
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"frobnicate"},
        {"version", "--disable-self-update-check"},
        {"version", "extra"},
        {"--vek-url"},
        {"version", "--ca-path"},
        {"--json=yes", "version"},
        {"--json", "--json", "version"},
        {"-x"},
        {"version", "\xff"},
    };
    for (const auto& args : cases) {
        auto r = run_cli(args);
        // Names the failing case by its first two arguments, enough to tell the cases apart.
        std::string shown = args.front() + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_TRUE(r.err.starts_with("error: ")) << shown << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with("For more information, try '--help'.\n")) << shown << ": " << r.err;
    }
    auto unknown = run_cli({"frobnicate"});
    EXPECT_EQ(unknown.err,
              "error: unrecognized subcommand 'frobnicate'\n\nUsage: vek-cloud [OPTIONS] [COMMAND]\n\n"
              "For more information, try '--help'.\n");
}

// The value must be exactly "true" or "false" in lower case. An empty value is an error too, not
// the same as leaving the variable unset.
TEST(Start, FlagVariablesAcceptOnlyTrueOrFalse) {
    struct Case {
        const char* variable;
        const char* value;
        int status;
    };
    const Case cases[] = {
        {"DISABLE_SELF_UPDATE_CHECK", "true", 0},
        {"DISABLE_SELF_UPDATE_CHECK", "false", 0},
        {"DISABLE_SELF_UPDATE_CHECK", "1", 2},
        {"DISABLE_SELF_UPDATE_CHECK", "", 2},
        {"DISABLE_SELF_UPDATE_CHECK", "TRUE", 2},
        {"VEK_DEBUG_HTTP", "true", 0},
        {"VEK_DEBUG_HTTP", "yes", 2},
    };
    for (const Case& c : cases) {
        auto r = run_cli({"version"}, {{c.variable, c.value}});
        // Standard error goes into the failure message but is not compared: with
        // DISABLE_SELF_UPDATE_CHECK=false the update check is on and may log a notice.
        EXPECT_EQ(r.status, c.status) << c.variable << "=" << c.value << ": " << r.err;
        EXPECT_EQ(r.out, c.status == 0 ? kVersionLine : "") << c.variable << "=" << c.value;
    }
}

TEST(Start, GlobalOptionsOnEitherSideLeaveStdoutAlone) {
    // Global options work before and after the subcommand. A repeated -v is accepted, unlike a
    // repeated --json, and --dns-servers takes both a comma-separated list and a second
    // occurrence.
    const std::vector<std::vector<std::string>> cases = {
        {"--disable-self-update-check", "version"},
        {"--json", "version"},
        {"version", "--json"},
        {"version", "-vvv", "-q"},
        {"-v", "version", "-v", "--debug-http"},
        {"version", "--vek-url", "http://localhost:8080", "--vek-auth", "key", "--dns-servers",
         "1.1.1.1,8.8.8.8", "--dns-servers=9.9.9.9", "--ca-path", "/tmp/ca.pem"},
    };
    for (const auto& args : cases) {
        // HTTP debugging is on for every case, so extra output, if there is some, has to go to
        // standard error.
        auto r = run_cli(args, {{"VEK_DEBUG_HTTP", "true"}});
        EXPECT_EQ(r.status, 0) << args.front() << " " << args.back() << ": " << r.err;
        EXPECT_EQ(r.out, kVersionLine);
    }
}

TEST(Start, ClosedStdoutIsNotACrash) {
    vek_test::RunOptions options;
    options.args = {"version"};
    // The runner closes its reading end right after the start, so a later write by the child finds
    // no reader. Death by a signal would show as 128 plus its number, 141 for SIGPIPE.
    options.close_stdout = true;
    auto r = run_cli(options);
    EXPECT_EQ(r.status, 0) << "a write to a closed pipe must not end the process by a signal";
}

// The runner itself: large input and output at once must not deadlock, and the
// environment is exactly the one asked for.
TEST(RunCli, FeedsAndDrainsLargeStreams) {
    vek_test::RunOptions options;
    // 1 MiB is far more than a pipe holds by default on Linux (64 KiB). cat would block on its
    // full output, and the runner on its full input, if the runner wrote everything before it
    // began to read.
    options.stdin_data.assign(1 << 20, 'x');
    auto r = run_cli(options, "/bin/cat");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), options.stdin_data.size());

    vek_test::RunOptions env_only;
    // One run covers the three cases: a variable added, a base variable removed by nullopt, and a
    // base variable left as it was.
    env_only.env = {{"ONLY_THIS", "1"}, {"NO_COLOR", std::nullopt}};
    auto e = run_cli(env_only, "/usr/bin/env");
    EXPECT_NE(e.out.find("ONLY_THIS=1\n"), std::string::npos);
    EXPECT_EQ(e.out.find("NO_COLOR"), std::string::npos);
    EXPECT_NE(e.out.find("DISABLE_SELF_UPDATE_CHECK=true\n"), std::string::npos);

    // The base environment has no PWD, so pwd has to find the directory itself, which shows that
    // the child was really started there.
    vek_test::RunOptions in_tmp;
    in_tmp.cwd = "/tmp";
    EXPECT_EQ(run_cli(in_tmp, "/bin/pwd").out, "/tmp\n");
}

} // namespace
