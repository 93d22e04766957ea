// The update check: versions, cache times, the cache file and the notice.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <thread>

#include <base/log_capture.hpp>
#include <cli/client/http.hpp>
#include <fake_service/fake_service.hpp>

#include "run_cli.hpp"
#include "self_update.hpp"

namespace {

using cli::self_update::SelfUpdateMetadata;
using cli::self_update::SemVer;
using cli::self_update::UtcTime;

// Each accepted text has to come back from to_string() unchanged, so the pre-release and build
// parts must survive parsing as well as the three numbers.
TEST(SemVer, ParseAndPrint) {
    for (const char* text : {"0.37.2", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+sha.abc", "10.20.30"}) {
        auto v = SemVer::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->to_string(), text);
    }
    // Rejected forms: too few or too many numbers, leading zeros (in "01.2.3" and in the numeric
    // identifier of "1.2.3-01"), empty identifiers, a "v" prefix and a trailing space.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it must be
    // refused rather than wrap to 0.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3",
                             "1.2.3 ", "1.2.3-a..b", "<html>", "18446744073709551616.0.0"})
        EXPECT_FALSE(SemVer::parse(text)) << text;
}

// Numeric parts compare as numbers: beta.2 sorts before beta.11 and 0.37.2 before 0.37.10, though
// as text both would be the other way round. A build tag also counts here, as 0.37.2 sorts before
// 0.37.2+build.1, whereas SemVer precedence ignores build metadata.
TEST(SemVer, OrderingIsStrictAndTotal) {
    // Ascending.
    const char* ordered[] = {"0.37.2-alpha",  "0.37.2-alpha.1", "0.37.2-alpha.beta",
                             "0.37.2-beta.2", "0.37.2-beta.11", "0.37.2-rc.1",
                             "0.37.2",        "0.37.2+build.1", "0.37.10",
                             "0.38.0",        "1.0.0"};
    // Compares neighbours, so 11 versions give 10 pairs; a version added to the list has to go in
    // at its sorted place.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = *SemVer::parse(ordered[i]);
        auto b = *SemVer::parse(ordered[i + 1]);
        EXPECT_TRUE(a < b) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_TRUE(b > a);
    }
}

TEST(UtcTime, ParseFormatAndOffsets) {
    auto t = UtcTime::parse_rfc3339("2026-12-16T09:41:21.123456Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->to_rfc3339(), "2026-12-16T09:41:21.123456Z");
    // Offsets are subtracted to reach UTC: 10:41:21 at +01:00 is 09:41:21Z, and 00:30 at -01:00 is
    // 01:30Z.
    EXPECT_EQ(UtcTime::parse_rfc3339("2026-12-16T10:41:21+01:00")->to_rfc3339(), "2026-12-16T09:41:21Z");
    EXPECT_EQ(UtcTime::parse_rfc3339("2026-12-16T00:30:00-01:00")->to_rfc3339(), "2026-12-16T01:30:00Z");
    // The fraction prints as three, six or nine digits, or is left out for a whole second, so ".5"
    // becomes ".500" while a single nanosecond needs all nine.
    EXPECT_EQ(UtcTime::parse_rfc3339("2026-12-16T09:41:21.5Z")->to_rfc3339(), "2026-12-16T09:41:21.500Z");
    EXPECT_EQ(UtcTime::parse_rfc3339("2026-12-16T09:41:21.000000001Z")->to_rfc3339(),
              "2026-12-16T09:41:21.000000001Z");
    EXPECT_EQ(UtcTime::parse_rfc3339("1970-01-01T00:00:00Z")->seconds, 0);
    EXPECT_EQ(UtcTime::parse_rfc3339("2024-02-29T00:00:00Z")->to_rfc3339(), "2024-02-29T00:00:00Z");
    EXPECT_EQ(UtcTime::parse_rfc3339("9999-12-31T23:59:59Z")->to_rfc3339(), "9999-12-31T23:59:59Z");
    // Refused: a missing time or offset, month 13, 29 February in a common year, hour 24, a point
    // with no digits after it, trailing text and a one-digit offset hour.
    for (const char* bad : {"", "2026-12-16", "2026-12-16T09:41:21", "2026-13-01T00:00:00Z",
                            "2025-02-29T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T09:41:21.Z",
                            "2026-12-16T09:41:21Zjunk", "2026-12-16T09:41:21+1:00"})
        EXPECT_FALSE(UtcTime::parse_rfc3339(bad)) << bad;
}

// The window is 24 hours with its end included: exactly one day after the check is still fresh,
// one nanosecond more is stale.
TEST(SelfUpdate, FreshnessBoundary) {
    auto checked = *UtcTime::parse_rfc3339("2026-12-16T00:00:00Z");
    auto exactly = *UtcTime::parse_rfc3339("2026-12-17T00:00:00Z");
    auto just_after = *UtcTime::parse_rfc3339("2026-12-17T00:00:00.000000001Z");
    EXPECT_TRUE(cli::self_update::is_fresh(checked, exactly));
    EXPECT_FALSE(cli::self_update::is_fresh(checked, just_after));
    // A time in the future stays fresh until a day after it.
    EXPECT_TRUE(cli::self_update::is_fresh(just_after, checked));
    // A day after this time falls in the year 10000, past what a four-digit year can write; the
    // comparison must still answer "fresh" and not overflow.
    auto far = *UtcTime::parse_rfc3339("9999-12-31T23:59:59.999999999Z");
    EXPECT_TRUE(cli::self_update::is_fresh(far, UtcTime::now()));
}

TEST(SelfUpdate, CacheDecodeAndEncode) {
    // The input has an unknown key, its keys in the other order and a +01:00 offset. Encoding
    // drops the unknown key, puts latest_version first and writes UTC, so 10:41:21.123+01:00 comes
    // out as 09:41:21.123Z.
    auto m = SelfUpdateMetadata::decode(
        R"({"extra":1,"last_checked":"2026-12-16T10:41:21.123+01:00","latest_version":"0.38.0"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->encode(), R"({"latest_version":"0.38.0","last_checked":"2026-12-16T09:41:21.123Z"})");
    // An array is accepted in place of an object, with the fields taken by position: version
    // first, then time.
    EXPECT_TRUE(SelfUpdateMetadata::decode(R"(["0.38.0","2026-12-16T09:41:21Z"])"));
    // Both fields are required and both must parse; a JSON number such as 380 is not converted to
    // a version string.
    for (const char* bad :
         {"", "{", "[]", R"({"latest_version":"0.38.0"})", R"({"last_checked":"2026-12-16T09:41:21Z"})",
          R"({"latest_version":"x","last_checked":"2026-12-16T09:41:21Z"})",
          R"({"latest_version":"0.38.0","last_checked":"yesterday"})",
          R"({"latest_version":380,"last_checked":"2026-12-16T09:41:21Z"})"})
        EXPECT_FALSE(SelfUpdateMetadata::decode(bad)) << bad;
}

// The notice needs a strictly newer version. An equal one gives none, nor does 0.37.2-rc.1, which
// sorts below the release 0.37.2. The text ends without a newline; the log output adds it.
TEST(SelfUpdate, NoticeOnlyForANewerRelease) {
    auto current = *SemVer::parse("0.37.2");
    EXPECT_EQ(cli::self_update::update_notice(current, *SemVer::parse("0.38.0")),
              "Vek Cloud CLI update available: 0.37.2 -> 0.38.0\nTo update, run:\n"
              "  curl -L https://cloud.vek.dev/install.sh | bash");
    EXPECT_FALSE(cli::self_update::update_notice(current, current));
    EXPECT_FALSE(cli::self_update::update_notice(current, *SemVer::parse("0.37.2-rc.1")));
    EXPECT_FALSE(cli::self_update::update_notice(current, *SemVer::parse("0.37.1")));
}

// Runs the real program with HOME set to a directory of the test's own, so the cache file it reads
// is the one written by write_cache() and not that of the user running the tests.
class SelfUpdateRun : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep directories apart when several tests or test
        // processes run at once.
        home_ = std::filesystem::temp_directory_path() /
                ("vek-self-update-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(home_);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // The stream is a temporary, destroyed at the end of the statement, so the content is flushed
    // and the file closed before a child process opens it.
    void write_cache(const std::string& content) { std::ofstream(home_ / ".vek-update") << content; }

    // The base environment of run_cli() switches the check off. Passing nullopt removes that
    // variable and so lets the check run; with enable_check false the inherited "true" stays in
    // force.
    vek_test::RunResult run(std::vector<std::string> args, bool enable_check = true) {
        std::map<std::string, std::optional<std::string>> env{{"HOME", home_.string()}};
        if (enable_check)
            env["DISABLE_SELF_UPDATE_CHECK"] = std::nullopt;
        return vek_test::run_cli(std::move(args), env);
    }

    std::filesystem::path home_;
};

// The notice as the plain log format prints it on standard error: one leading space and a final
// newline around the text of update_notice().
const std::string kNotice = " Vek Cloud CLI update available: 0.37.2 -> 0.38.0\nTo update, run:\n"
                            "  curl -L https://cloud.vek.dev/install.sh | bash\n";

// Stamped with the present time, the entry stays fresh for a day, so a run decides from the cache
// and does not fetch. The version must be valid, as the parse result is dereferenced unchecked.
std::string cache_checked_now(const char* version) {
    return SelfUpdateMetadata{*SemVer::parse(version), UtcTime::now()}.encode();
}

TEST_F(SelfUpdateRun, FreshCacheWithNewerVersionWarnsOnEveryRun) {
    write_cache(cache_checked_now("0.38.0"));
    // The second run shows that giving the notice does not mark it as given: a fresh cache with a
    // newer version warns again.
    for (int i = 0; i < 2; ++i) {
        auto r = run({"version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("version: 0.37.2 sha: "));
        EXPECT_EQ(r.err, kNotice);
    }
    auto bare = run({});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.err, kNotice);
    // A usage error stops before logging and the check.
    auto usage = run({"frobnicate"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(usage.err.starts_with("error: unrecognized subcommand 'frobnicate'")) << usage.err;
    EXPECT_EQ(usage.err.find("update available"), std::string::npos);
}

TEST_F(SelfUpdateRun, SilentCases) {
    struct Case {
        const char* name;
        std::string cache;
        std::vector<std::string> args;
        bool enable_check;
    };
    // All four caches are fresh, so no case needs the network. The option stands before "version"
    // because after the subcommand it is a usage error.
    const Case cases[] = {
        {"same version", cache_checked_now("0.37.2"), {"version"}, true},
        {"quiet", cache_checked_now("0.38.0"), {"version", "-q"}, true},
        {"disabled by option", cache_checked_now("0.38.0"), {"--disable-self-update-check", "version"}, true},
        {"disabled by variable", cache_checked_now("0.38.0"), {"version"}, false},
        // A stale or malformed cache fetches from the build's download host: see SelfUpdateFetch.
    };
    for (const Case& c : cases) {
        write_cache(c.cache);
        auto r = run(c.args, c.enable_check);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        // A failed refresh leaves the cache as it was.
        std::ifstream in(home_ / ".vek-update");
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, c.cache) << c.name;
    }
}

TEST_F(SelfUpdateRun, NoticeFollowsTheLogFormat) {
    write_cache(cache_checked_now("0.38.0"));
    // JSON output has the message without the leading space of the plain format, its newlines
    // escaped so that the record stays on one line, and an empty timestamp.
    auto json = run({"version", "--json"});
    EXPECT_EQ(json.err,
              "{\"timestamp\":\"\",\"fields\":{\"message\":\"Vek Cloud CLI update available: 0.37.2 -> "
              "0.38.0\\nTo update, run:\\n  curl -L https://cloud.vek.dev/install.sh | bash\"}}\n");
    auto verbose = run({"-v", "version"});
    // time, " ", " WARN", " ", "cli: ", message
    EXPECT_EQ(verbose.err.size(), 27 + 1 + 5 + 1 + 5 + kNotice.size() - 1) << verbose.err;
    EXPECT_NE(verbose.err.find("Z  WARN cli: Vek Cloud CLI update available"), std::string::npos)
        << verbose.err;
    // Calls run_cli() directly because run() cannot set NO_COLOR. The empty value replaces the
    // base "1" and counts as not set, so standard error gets colour codes even though it is a
    // pipe; standard output must stay free of them.
    auto coloured = vek_test::run_cli(
        {"version"},
        {{"HOME", home_.string()}, {"DISABLE_SELF_UPDATE_CHECK", std::nullopt}, {"NO_COLOR", ""}});
    EXPECT_NE(coloured.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(coloured.out.find('\x1b'), std::string::npos);
}

// The fetch, reached through the check's download host against the scripted fake.
class SelfUpdateFetch : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests call check() inside the test process instead of starting the program, so the
        // transport is set up here.
        cli::client::init_transport();
        dir_ = std::filesystem::temp_directory_path() /
               ("vek-self-update-fetch-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        cache_ = (dir_ / ".vek-update").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write_cache(const std::string& content) { std::ofstream(cache_) << content; }
    // A missing file cannot be opened and reads as an empty string, which decode() then rejects.
    std::string read_cache() const {
        std::ifstream in(cache_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The WARN texts of one check.
    std::vector<std::string> check(const std::string& host, std::optional<std::string> cache,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // The capture must exist before check() runs, since the log is where the notice is
        // observed. An empty result means that nothing was announced.
        base::log::Capture capture(base::log::Level::Trace, "cli");
        cli::self_update::check(host, cache, timeout);
        return capture.texts(base::log::Level::Warn);
    }

    std::filesystem::path dir_;
    std::string cache_;
    fake_service::FakeService fake_;
};

// Long past its day, so it forces a fetch. Its version equals the program's own, so a warning can
// come only from a fetched answer.
const std::string kStale = R"({"latest_version":"0.37.2","last_checked":"2020-01-01T00:00:00Z"})";
const std::string kWarning = "Vek Cloud CLI update available: 0.37.2 -> 0.38.0\nTo update, run:\n"
                             "  curl -L https://cloud.vek.dev/install.sh | bash";

TEST_F(SelfUpdateFetch, StaleOrMissingCacheFetchesOnceAndRewritesTheFile) {
    // The body ends in a newline, yet the version must be stored and announced without it.
    fake_.on("GET", "/latest/version",
             fake_service::Answer{200, {{"Content-Type", "text/plain"}}, "0.38.0\n", {}});
    // Three starting states: stale, malformed and missing. The empty string stands for missing, as
    // the old file is removed and none is written.
    for (const std::string& cache : {kStale, std::string("not json"), std::string()}) {
        SCOPED_TRACE(cache);
        // Drops the request of the previous round; only_request() below is meant to see just one.
        fake_.clear_requests();
        std::filesystem::remove(cache_);
        if (!cache.empty())
            write_cache(cache);
        // Brackets the check: last_checked has to lie between this time and the one read after it,
        // so it is the time of this fetch and not a copied value.
        const auto before = UtcTime::now();
        EXPECT_EQ(check(fake_.url(), cache_), std::vector<std::string>{kWarning});
        auto request = fake_.only_request();
        EXPECT_EQ(request.path, "/latest/version");
        // The request to the download host must carry no credentials, client id or user agent.
        EXPECT_FALSE(request.header("Authorization"));
        EXPECT_FALSE(request.header("X-Vek-Client-Id"));
        EXPECT_FALSE(request.header("User-Agent"));
        auto written = SelfUpdateMetadata::decode(read_cache());
        ASSERT_TRUE(written) << read_cache();
        EXPECT_EQ(written->latest_version.to_string(), "0.38.0");
        EXPECT_GE(written->last_checked, before);
        EXPECT_LE(written->last_checked, UtcTime::now());
        // Only the cache file is left: no temporary file behind.
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()),
            1);
    }
    // Now fresh: no request, same notice.
    fake_.clear_requests();
    // Relies on the file that the last round of the loop left behind, which holds 0.38.0 and a
    // time of a moment ago.
    EXPECT_EQ(check(fake_.url(), cache_), std::vector<std::string>{kWarning});
    EXPECT_TRUE(fake_.requests().empty());
    // A version equal to ours is written too, but announced by nobody.
    fake_.on("GET", "/latest/version", fake_service::Answer::json(200, "0.37.2"));
    // Needed to force another fetch, because the file written above is still fresh.
    write_cache(kStale);
    EXPECT_TRUE(check(fake_.url(), cache_).empty());
    EXPECT_EQ(SelfUpdateMetadata::decode(read_cache())->latest_version.to_string(), "0.37.2");
    // The version is the same as in kStale, so the difference is the new last_checked, which
    // spares later runs the fetch for a day.
    EXPECT_NE(read_cache(), kStale);
}

TEST_F(SelfUpdateFetch, FailedFetchLeavesTheFileAloneAndSaysNothing) {
    fake_.on("GET", "/latest/version",
             fake_service::Answer{404, {{"Content-Type", "text/html"}}, "<html>Not Found</html>", {}});
    fake_.on("GET", "/slow/latest/version",
             fake_service::Answer::json(200, "9.9.9").after(std::chrono::seconds(2)));
    int closed_port = 0;
    {
        // The service picks a port and is destroyed at the end of this scope, which leaves a port
        // number where nothing listens.
        fake_service::FakeService gone;
        closed_port = gone.port();
    }
    struct Case {
        std::string what;
        std::string host;
    };
    const Case cases[] = {
        {"an error page is not a version", fake_.url()},
        {"nothing listens", "http://127.0.0.1:" + std::to_string(closed_port)},
        {"the answer comes after the time-out", fake_.url() + "/slow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_cache(kStale);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(check(c.host, cache_, std::chrono::milliseconds(300)).empty());
        // The bound lies between the 300 ms time-out and the 2 s delay of the slow answer, so
        // passing it shows that the check gave up instead of waiting for the answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_EQ(read_cache(), kStale);
    }
    // Without a cache path: fetched on every check, nothing written anywhere.
    fake_.on("GET", "/latest/version", fake_service::Answer::json(200, "0.38.0"));
    // Forgets the requests of the failing cases, so that the count of 2 below covers just the two
    // checks without a cache path.
    fake_.clear_requests();
    std::filesystem::remove(cache_);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(check(fake_.url(), std::nullopt), std::vector<std::string>{kWarning});
    EXPECT_EQ(fake_.requests().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(cache_));
}

TEST_F(SelfUpdateFetch, ChecksStartingTogetherLeaveAWholeFile) {
    // The 50 ms delay holds the answers back long enough for the four checks to overlap, so that
    // they write the file at nearly the same time.
    fake_.on("GET", "/latest/version",
             fake_service::Answer::json(200, "0.38.0").after(std::chrono::milliseconds(50)));
    for (int round = 0; round < 5; ++round) {
        // Makes the cache stale again; otherwise every round after the first would find a fresh
        // file and write nothing.
        write_cache(kStale);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back(
                [&] { cli::self_update::check(fake_.url(), cache_, std::chrono::seconds(5)); });
        for (auto& t : threads)
            t.join();
        // A file mixed from two writers or cut short would fail to decode. Which thread wrote last
        // does not matter, as all of them fetch the same version.
        ASSERT_TRUE(SelfUpdateMetadata::decode(read_cache())) << read_cache();
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()),
              1);
}

} // namespace
