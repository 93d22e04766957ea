// The log subscriber's filter and line formats, and the fatal path that
// reaches the user through it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "failure_helpers.hpp"
#include "logging/subscriber.hpp"

namespace {

using cli::logging::EventView;
using cli::logging::Field;
using cli::logging::Level;
using cli::logging::Settings;
using cli::logging::SpanRecord;

// Passed to the formatters in place of the clock, so whole lines can be compared exactly. Its 27
// characters also give the length that TimestampShape expects from the real clock.
constexpr std::string_view kTime = "2026-12-16T09:41:21.123456Z";

// Quiet outranks verbose: verbose 2 with quiet gives Error, not Trace. debug_http then sets the
// "http" target to Debug in both directions, up from Error when quiet and down from Trace at
// verbose 2. Counts above 2 stay at Trace, as the row with 200 checks.
TEST(LogFilter, LevelsByOptionsAndTarget) {
    struct Case {
        std::uint8_t verbose;
        bool quiet;
        bool debug_http;
        Level other;
        Level http;
    };
    const Case cases[] = {
        {0, false, false, Level::Info, Level::Info},   {1, false, false, Level::Debug, Level::Debug},
        {2, false, false, Level::Trace, Level::Trace}, {200, false, false, Level::Trace, Level::Trace},
        {2, true, false, Level::Error, Level::Error},  {0, true, true, Level::Error, Level::Debug},
        {2, false, true, Level::Trace, Level::Debug},  {0, false, true, Level::Info, Level::Debug},
    };
    for (const Case& c : cases) {
        auto f = cli::logging::make_filter(
            Settings{.verbose = c.verbose, .quiet = c.quiet, .debug_http = c.debug_http});
        // The int cast matters because a std::uint8_t streams as a character, which would make the
        // failure message unreadable.
        EXPECT_EQ(f.level_for("cli::commands::online"), c.other) << int(c.verbose) << c.quiet << c.debug_http;
        EXPECT_EQ(f.level_for("http"), c.http) << int(c.verbose) << c.quiet << c.debug_http;
        // The deeper target stays at Warn in every row, so neither a high verbose count nor
        // debug_http floods the output with it, and quiet does not lower it to Error.
        EXPECT_EQ(f.level_for("http::transport::pool"), Level::Warn);
    }
}

TEST(LogFilter, LongestPrefixWins) {
    // Both directives match "zarn_core::qe::rules" and the shorter one is listed first, so taking
    // the first match would give Warn instead of the expected Trace.
    cli::logging::Filter f{.default_level = Level::Info,
                           .directives = {{"zarn_core", Level::Warn}, {"zarn_core::qe", Level::Trace}}};
    EXPECT_EQ(f.level_for("zarn_core::qe::rules"), Level::Trace);
    EXPECT_EQ(f.level_for("zarn_core::kb"), Level::Warn);
    EXPECT_EQ(f.level_for("cli"), Level::Info);
    // An event passes when it is at least as severe as its target's level: under Warn, Error gets
    // through and Info does not.
    EXPECT_TRUE(f.enabled(Level::Error, "zarn_core::kb"));
    EXPECT_FALSE(f.enabled(Level::Info, "zarn_core::kb"));
    // Below the default level, a directive still turns its targets on.
    EXPECT_TRUE(f.enabled(Level::Trace, "zarn_core::qe::rules"));
    EXPECT_FALSE(f.enabled(Level::Trace, "cli"));
    // Debug is above the filter's lowest level, Trace, yet is refused here. The lowest level is
    // only a bound over all targets; the target's own level still decides.
    EXPECT_FALSE(f.enabled(Level::Debug, "zarn_core::kb"));
    // The lowest level is the lowest any directive or the default names.
    EXPECT_EQ(f.lowest(), Level::Trace);
    // The extra parentheses keep the preprocessor from splitting the braced initializer at its
    // commas into several macro arguments. The directive is stricter than the default here, so the
    // default is the lowest.
    EXPECT_EQ(
        (cli::logging::Filter{.default_level = Level::Info, .directives = {{"http", Level::Warn}}}.lowest()),
        Level::Info);
}

TEST(LogFormat, TextLines) {
    const std::vector<Field> fields = {{"status_code", "200 OK"}, {"content_len", "5"}};
    // Spans run from the outermost to the innermost. One without fields prints its bare name, with
    // no empty braces.
    const std::vector<SpanRecord> spans = {{"outer", {}}, {"inner", {{"a", "1"}}}};
    const EventView plain{Level::Info, "cli::commands::online", "M", {}, {}};
    struct Case {
        Settings settings;
        EventView event;
        std::string line;
    };
    // Verbose or debug_http fills in the time, but only verbose adds level and target. The level
    // is right-aligned to five columns, hence two spaces before INFO and one before ERROR. The
    // space after the time slot stays even when the slot is empty, and an empty message leaves no
    // second space before the fields.
    const std::vector<Case> cases = {
        {{}, plain, " M\n"},
        {{.verbose = 1}, plain, std::string(kTime) + "  INFO cli::commands::online: M\n"},
        {{.debug_http = true}, plain, std::string(kTime) + " M\n"},
        {{.verbose = 2}, {Level::Warn, "cli", "M", {}, {}}, std::string(kTime) + "  WARN cli: M\n"},
        {{}, {Level::Debug, "http", "Response", fields, {}}, " Response status_code=200 OK content_len=5\n"},
        {{}, {Level::Debug, "zarn_core::zarn", "", fields, {}}, " status_code=200 OK content_len=5\n"},
        {{}, {Level::Info, "t", "M", {}, spans}, " outer:inner{a=1}: M\n"},
        // With colours on, the empty timestamp slot still carries its dim escapes.
        {{.ansi = true}, plain, "\x1b[2m\x1b[0m M\n"},
        {{.verbose = 1, .ansi = true},
         {Level::Error, "t", "M", fields, {}},
         "\x1b[2m" + std::string(kTime) +
             "\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m M "
             "\x1b[3mstatus_code\x1b[0m\x1b[2m=\x1b[0m200 OK "
             "\x1b[3mcontent_len\x1b[0m\x1b[2m=\x1b[0m5\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::logging::format_text(c.event, c.settings, kTime), c.line);
}

TEST(LogFormat, JsonLines) {
    const std::vector<Field> fields = {{"request_id", "r-1"}};
    // The innermost span appears twice in the JSON: alone under "span" and again as the last entry
    // of "spans". Its fields come before its name.
    const std::vector<SpanRecord> spans = {{"outer", {}}, {"inner", {{"a", "1"}}}};
    // The quote, line break and control byte must all come out escaped; a raw line break would
    // split the one-line object.
    const EventView plain{Level::Info, "cli::commands::online", "line \"one\"\n\x1b", {}, {}};
    // Without verbose or debug_http the timestamp key stays, holding an empty string, while level
    // and target are left out altogether.
    EXPECT_EQ(cli::logging::format_json(plain, {.json = true}, kTime),
              "{\"timestamp\":\"\",\"fields\":{\"message\":\"line \\\"one\\\"\\n\\u001b\"}}\n");
    EXPECT_EQ(cli::logging::format_json({Level::Debug, "http", "Response", fields, spans},
                                        {.verbose = 1, .json = true}, kTime),
              "{\"timestamp\":\"" + std::string(kTime) +
                  "\",\"level\":\"DEBUG\",\"fields\":{\"message\":\"Response\",\"request_id\":\"r-1\"},"
                  "\"target\":\"http\",\"span\":{\"a\":\"1\",\"name\":\"inner\"},"
                  "\"spans\":[{\"name\":\"outer\"},{\"a\":\"1\",\"name\":\"inner\"}]}\n");
    // --debug-http shows the time but not level and target.
    EXPECT_TRUE(cli::logging::format_json(plain, {.debug_http = true, .json = true}, kTime)
                    .starts_with("{\"timestamp\":\"" + std::string(kTime) + "\",\"fields\""));
}

TEST(LogFormat, TimestampShape) {
    std::string ts = cli::logging::rfc3339_now();
    // ASSERT rather than EXPECT: a shorter string must stop the test before the fixed indexes
    // below read past its end.
    ASSERT_EQ(ts.size(), kTime.size()) << ts;
    EXPECT_EQ(ts[4], '-');
    EXPECT_EQ(ts[10], 'T');
    EXPECT_EQ(ts[19], '.');
    EXPECT_EQ(ts.back(), 'Z');
}

TEST(ErrorChain, CausesFromTheNearestOutward) {
    // context() wraps what is already there, so the last call becomes the head of the message;
    // caused_by() below adds at the far end. Both chains therefore read A, B, C.
    auto chain = cli::failure_helpers::ErrorChain("C").context("B").context("A");
    EXPECT_EQ(cli::failure_helpers::format_error_chain(chain), "A\n\nCaused by: B\n\nCaused by: C");
    EXPECT_EQ(cli::failure_helpers::format_error_chain(cli::failure_helpers::ErrorChain("alone")), "alone");
    cli::failure_helpers::ErrorChain built("A");
    // The returned value is dropped, so this also checks that caused_by() changes the object
    // itself.
    built.caused_by("B").caused_by("C");
    EXPECT_EQ(cli::failure_helpers::format_error_chain(built), "A\n\nCaused by: B\n\nCaused by: C");
}

// The least an error type needs here to be formatted as a chain: to_string() and a cause() that
// returns null at the end. The links are borrowed, not owned.
struct Linked {
    std::string text;
    const Linked* next = nullptr;
    std::string to_string() const { return text; }
    const Linked* cause() const { return next; }
};

TEST(ErrorChain, AnyErrorThatNamesItsCause) {
    // Declared from the root cause up, since each error takes the address of the one before it.
    Linked c{"C"}, b{"B", &c}, a{"A", &b};
    EXPECT_EQ(cli::failure_helpers::format_error_chain(a), "A\n\nCaused by: B\n\nCaused by: C");
}

// The fatal path ends the process; each case runs in a child.
TEST(FatalPathDeathTest, LogsErrorAndExitsOne) {
    // The threadsafe style starts the test binary afresh for each child, so every case begins with
    // no logger installed. Environment changes made in a case stay in its child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            ::unsetenv("CLICOLOR_FORCE");
            cli::logging::init(0, false, false, false);
            cli::failure_helpers::exit_with_error("\nThe key is missing.");
        },
        testing::ExitedWithCode(1), "^ Error: \nThe key is missing.\n$");
    // Forced colour must not put escapes into JSON, and an error still gets through when quiet.
    EXPECT_EXIT(
        {
            ::setenv("CLICOLOR_FORCE", "1", 1);
            cli::logging::init(0, true, false, true);
            cli::failure_helpers::exit_with_error("boom");
        },
        testing::ExitedWithCode(1),
        "^\\{\"timestamp\":\"\",\"fields\":\\{\"message\":\"Error: boom\"\\}\\}\n$");
    // The two variables act on different parts. NO_COLOR keeps the subscriber's dim escapes out of
    // the time slot, while CLICOLOR_FORCE still colours the "Error: " prefix within the message.
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            ::setenv("CLICOLOR_FORCE", "1", 1);
            cli::logging::init(0, false, false, false);
            cli::failure_helpers::exit_with_error("boom");
        },
        testing::ExitedWithCode(1), "^ \x1b\\[31m\x1b\\[1mError: \x1b\\[0mboom\n$");
    // Before logging is set up the event is dropped; the status still tells.
    EXPECT_EXIT(cli::failure_helpers::exit_with_error("unseen"), testing::ExitedWithCode(1), "^$");
}

TEST(FatalPathDeathTest, SecondInstallationIsReportedAndIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second call asks for JSON and trace level, but the text line and the missing debug event
    // show that the first settings hold. The explicit exit is needed because a death test fails if
    // its statement simply returns.
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            cli::logging::init(0, false, false, false);
            cli::logging::init(2, false, false, true);
            base::log::info("cli", "still text at {}", "INFO");
            base::log::debug("cli", "dropped");
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^Failed to initialize logging: a global default trace dispatcher has already been set\n still text "
        "at "
        "INFO\n$");
}

TEST(FatalPathDeathTest, EventsCarryTheirFieldsAndSpans) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern has no leading anchor because verbose output starts with the real time. The
    // integer 2 is expected as the string "2".
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            cli::logging::init(1, false, false, true);
            base::log::Span span(Level::Info, "api::validation", "validate_sources");
            const std::string policy = "allow(a, b, c);";
            base::log::debug("api::validation", {{"policy", policy}, {"count", 2}}, "setup_zarn_sources");
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "\"level\":\"DEBUG\",\"fields\":\\{\"message\":\"setup_zarn_sources\",\"policy\":\"allow\\(a, b, "
        "c\\);\",\"count\":\"2\"\\},\"target\":\"api::validation\",\"span\":\\{\"name\":\"validate_"
        "sources\"\\},"
        "\"spans\":\\[\\{\"name\":\"validate_sources\"\\}\\]\\}\n$");
}

TEST(FatalPathDeathTest, ArgumentsOfEventsThatAreOffAreNotFormatted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text and the status check different things. The 0 shows that built was read before
    // costly ran; the exit status then needs exactly one call. Had the trace event run it too,
    // built would be 2 and the child would exit with 2.
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            cli::logging::init(0, false, false, false);
            int built = 0;
            auto costly = [&] {
                ++built;
                return std::string("costly");
            };
            base::log::trace("cli", "off {}", base::log::lazy(costly));
            base::log::info("cli", "on {} {}", base::log::lazy(costly), built);
            std::exit(built == 1 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "^ on costly 0\n$");
}

TEST(FatalPathDeathTest, SpansGiveEventsTheirContext) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The Debug span is below the default Info level, so it is missing from the path although it
    // is open. The recorded limit replaces the empty one, and closing the block ends both spans,
    // leaving "outside" without a prefix.
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            cli::logging::init(0, false, false, false);
            {
                base::log::Span outer(Level::Info, "cli::policy_preview", "benchmark", {{"limit", ""}});
                base::log::Span hidden(Level::Debug, "cli::policy_preview", "detail");
                outer.record("limit", "5");
                base::log::info("cli::policy_preview", "inside");
            }
            base::log::info("cli::policy_preview", "outside");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^ benchmark\\{limit=5\\}: inside\n outside\n$");
}

} // namespace
