// `experimental policy-preview` run as a user would, against the scripted fake service.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fake_service/fake_service.hpp>
#include <nlohmann/json.hpp>

#include "args/grammar.hpp"
#include "commands/family.hpp"
#include "commands/policy_preview.hpp"
#include "run_cli.hpp"

namespace {

using fake_service::Answer;
using fake_service::FakeService;
using nlohmann::json;

const std::string kPolicy = "actor User {}\nresource Repo {}\n";

// One query of each kind, in an order the tests rely on: q1 to q3 are matched with the first to
// third result of an answer. The spaces in `" r "` must survive the trip to the service, and the
// constraint on r has no ids, so that a null can be looked for in the request.
const std::string kManifest = R"(queries:
  - name: q1
    query_type: authorize
    actor_type: User
    actor_id: "1"
    action: read
    resource_type: Repo
    resource_id: " r "
  - name: q2
    query_type: list
    actor_type: User
    actor_id: "1"
    action: read
    resource_type: Repo
  - name: q3
    query_type: evaluate_query
    predicate: [has_role, u, r]
    constraints:
      u: {type: User, ids: ["1"]}
      r: {type: Role}
)";

// Each inner pair begins with a string, so nlohmann builds an object from the list and not an
// array. Only the runs vary; the counts stay the same even when the list is empty.
std::string stats(const std::vector<std::uint64_t>& runs) {
    return json{
        {"successful_runs_ms", runs}, {"timeout_count", 0}, {"skipped_count", 0}, {"total_attempts", 3}}
        .dump();
}

// One side: a run result ("Success", "Timeout" or "Skipped") and its cold and warm runs.
std::string side(const std::string& kind, const std::vector<std::uint64_t>& cold,
                 const std::vector<std::uint64_t>& warm) {
    // A success carries a full authorize result, whatever the kind of the query it stands for. Any
    // other kind becomes the key of an object with just an error text.
    const std::string result =
        kind == "Success"
            ? R"({"Success":{"result":{"query_type":"authorize","allowed":true,"explanation":null}}})"
            : R"({")" + kind + R"(":{"error":"x"}})";
    return R"({"result":)" + result + R"(,"timing":{"cold":)" + stats(cold) + R"(,"warm":)" + stats(warm) +
           "}}";
}

// By default both sides take 10 ms cold and 5 ms warm, so a plain `{}` is a query without any
// change. A test names only the fields it wants to differ.
struct Timings {
    std::vector<std::uint64_t> base_cold{10}, cand_cold{10}, base_warm{5}, cand_warm{5};
    bool skipped = false;
};

// The base side is always marked "Success", even without runs. The candidate is "Skipped" if asked
// for, otherwise "Timeout" when both of its lists are empty; one list with a run in it is enough
// for "Success". Every summary is the same text, so a result can be told from the others only by
// its place.
std::string comparison(const Timings& t) {
    return R"({"query_summary":"summary","current_result":)" + side("Success", t.base_cold, t.base_warm) +
           R"(,"candidate_result":)" +
           side(t.skipped                                    ? "Skipped"
                : t.cand_cold.empty() && t.cand_warm.empty() ? "Timeout"
                                                             : "Success",
                t.cand_cold, t.cand_warm) +
           "}";
}

std::string answer(const std::vector<Timings>& results) {
    std::string out = R"({"results":[)";
    for (std::size_t i = 0; i < results.size(); ++i)
        out += (i ? "," : "") + comparison(results[i]);
    return out + "]}";
}

TEST(PolicyPreviewGrammar, ArgumentsBecomeTheRecord) {
    const auto root = cli::commands::grammar();
    // The lookup passed as the third argument never finds a value, so the outcome depends on the
    // given arguments alone.
    auto parse = [&](std::vector<std::string> argv) {
        return cli::args::parse(root, argv, [](std::string_view) { return std::optional<std::string>(); });
    };
    auto m = parse({"experimental", "policy-preview", "--queries", "q.yaml", "a.zarn", "b.zarn", "-i", "10"});
    ASSERT_TRUE(m) << m.error().text;
    // The first subcommand() leads to `experimental` and the second to `policy-preview`, whose
    // match is what the conversion expects.
    auto record = cli::commands::experimental::policy_preview_of(*m->subcommand()->subcommand());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->queries, "q.yaml");
    EXPECT_EQ(record->policy, (std::vector<std::string>{"a.zarn", "b.zarn"}));
    EXPECT_EQ(record->thresholds.ignore_changes_under_ms, 10u);
    // -i only says which changes to overlook. By itself it sets no limit, so the thresholds don't
    // count as active.
    EXPECT_FALSE(record->thresholds.active());
    EXPECT_FALSE(record->thresholds.query_timeout_ms);

    auto all =
        parse({"experimental", "policy-preview", "--queries", "q.yaml", "a.zarn", "-f", "+20",
               "--max-duration-ms", "0", "--max-regression-ms", "4294967295", "--query-timeout-ms", "999"});
    ASSERT_TRUE(all) << all.error().text;
    auto t = cli::commands::experimental::policy_preview_of(*all->subcommand()->subcommand())->thresholds;
    // A leading plus sign is accepted. The next two values are the ends of the 32-bit range: 0
    // must be kept as a real limit and not be taken for a missing one, and 4294967295 is the
    // largest number that fits.
    EXPECT_EQ(t.fail_on_regression_percent, 20u);
    EXPECT_EQ(t.max_duration_ms, 0u);
    EXPECT_EQ(t.max_regression_ms, 4294967295u);
    EXPECT_EQ(t.query_timeout_ms, 999u); // its range is the command's to check

    // In turn: no --queries, no policy file, a negative percentage, and a number one above the
    // 32-bit limit. All are usage errors with status 2, while failures during a run give 1.
    for (auto argv :
         {std::vector<std::string>{"experimental", "policy-preview", "a.zarn"},
          std::vector<std::string>{"experimental", "policy-preview", "--queries", "q.yaml"},
          std::vector<std::string>{"experimental", "policy-preview", "--queries", "q", "a", "-f", "-1"},
          std::vector<std::string>{"experimental", "policy-preview", "--queries", "q", "a",
                                   "--max-duration-ms", "4294967296"}}) {
        auto bad = parse(argv);
        ASSERT_FALSE(bad) << argv.back();
        EXPECT_EQ(bad.error().exit_status(), 2);
    }
}

// Each test gets its own directory with a valid manifest and policy. The program runs inside it,
// so files can be given by bare name and the expected error texts need not contain the temporary
// path.
class PolicyPreviewCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vek-preview-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        write("m.yaml", kManifest);
        write("c.zarn", kPolicy);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }

    vek_test::RunResult run(std::vector<std::string> extra, std::string manifest = "m.yaml") {
        std::vector<std::string> args = {"experimental", "policy-preview", "--queries", manifest, "c.zarn"};
        // The extra options come after the policy file, so the program must accept options behind
        // its positional arguments.
        args.insert(args.end(), extra.begin(), extra.end());
        vek_test::RunOptions options;
        options.args = std::move(args);
        options.env = {{"VEK_URL", fake_.url()}, {"VEK_AUTH", "sk_test_key"}};
        options.cwd = dir_.string();
        return vek_test::run_cli(options);
    }

    std::filesystem::path dir_;
    FakeService fake_;
};

TEST_F(PolicyPreviewCommand, ResendsSkippedQueriesAndPrintsTheReport) {
    // The first answer leaves q3 skipped and the second supplies it with 12 ms cold. The program
    // has to send a second request for q3 alone and put its result in the third place of the
    // report.
    fake_.on("POST", "/api/preview_policy",
             std::vector<Answer>{
                 Answer::json(200, answer({{}, {}, {.skipped = true}})).with_header("vekoffset", "off-42"),
                 Answer::json(200, answer({{.cand_cold = {12}}}))});
    auto r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto first = json::parse(reqs[0].body);
    EXPECT_EQ(first.at("candidate_policy"), kPolicy);
    // Fields the user left out are still sent: the time-out, page_size and ids as null, and
    // explain as false.
    EXPECT_TRUE(first.at("query_timeout_ms").is_null());
    ASSERT_EQ(first.at("queries").size(), 3u);
    EXPECT_EQ(first.at("queries")[0].at("resource_id"), " r ");
    EXPECT_EQ(first.at("queries")[0].at("explain"), false);
    EXPECT_EQ(first.at("queries")[1].at("page_size"), nullptr);
    EXPECT_EQ(first.at("queries")[2].at("constraints").at("r").at("ids"), nullptr);
    EXPECT_EQ(reqs[0].header("X-Vek-Client-Id"), "cli");
    auto second = json::parse(reqs[1].body);
    // The query must be sent again exactly as it was the first time, with nothing added or lost.
    EXPECT_EQ(second.at("queries"), json::array({first.at("queries")[2]}));
    EXPECT_EQ(second.at("candidate_policy"), kPolicy);
    // The value came in a header of the first response and must go back unchanged under the same
    // name.
    EXPECT_EQ(reqs[1].header("vekoffset"), "off-42");

    // An exact comparison: one line before the first request and one after it, counting the two
    // queries that are done. Nothing more is printed once the last query has its result.
    EXPECT_EQ(r.err, " Benchmarking 3 queries...\n Benchmarked 2 of 3 queries... (Ctrl-c to cancel)\n");
    EXPECT_TRUE(r.out.starts_with("\nPolicy Performance Preview\n╭")) << r.out;
    // The cold run went from 10 to 12 ms, and 2 / 10 gives +20.0%. The warm runs are 5 ms on both
    // sides, and the row shows the pair that changed.
    EXPECT_NE(r.out.find("│ q3    ┆ cold:     10ms ┆          12ms ┆ +20.0% │"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("╯\n\nSummary: 3 queries analyzed\n\n")) << r.out;
}

TEST_F(PolicyPreviewCommand, ThresholdsAndTimeoutsDecideTheExitStatus) {
    struct Case {
        std::vector<std::string> args;
        Timings timings;
        int status;
        std::vector<std::string> shown;
    };
    // Limits are broken only when exceeded: from 100 to 150 ms is +50, which fails at 49 and
    // passes at 50. From 100 to 121 is 21%, above 20. With -i 10 a change of 9 ms is ignored, so
    // it passes even against a limit of 1 ms. In the last case the base is marked a success but
    // has no runs, and that alone makes it count as timed out.
    const Case cases[] = {
        {{"--max-regression-ms", "49"},
         {.base_cold = {100}, .cand_cold = {150}},
         1,
         {"Regressed +50ms (limit: +49ms)", "Summary: 2 passed, 1 regressed",
          "❌ Policy preview failed regression checks"}},
        {{"--max-regression-ms", "50"},
         {.base_cold = {100}, .cand_cold = {150}},
         0,
         {"Summary: 3 passed, 0 regressed", "✅ Policy preview passed all regression checks"}},
        {{"-f", "20"}, {.base_warm = {100}, .cand_warm = {121}}, 1, {"Regressed 21.0% (limit: 20%)"}},
        {{"-i", "10", "--max-regression-ms", "1"}, {.base_cold = {100}, .cand_cold = {109}}, 0, {"3 passed"}},
        // Without thresholds the reasons are not shown, but a time-out still fails the run.
        {{}, {.cand_cold = {}, .cand_warm = {}}, 1, {"TIMEOUT ┆  +INF% │", "Summary: 3 queries analyzed"}},
        {{"--max-duration-ms", "1000"},
         {.base_cold = {}, .cand_cold = {}, .base_warm = {}, .cand_warm = {}},
         1,
         {"Both timed out", "TIMEOUT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no thresholds" : c.args[0]);
        // The case under test sits between two unchanged queries, which is where "2 passed, 1
        // regressed" comes from.
        fake_.on("POST", "/api/preview_policy", Answer::json(200, answer({{}, c.timings, {}})));
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& text : c.shown)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

TEST_F(PolicyPreviewCommand, ManifestAndTimeoutErrorsSendNothing) {
    struct Case {
        std::string manifest; // empty: the file is missing
        std::vector<std::string> args;
        std::string err;
    };
    // The shared fields of a list query without its name. Each case writes the name line itself,
    // or a bare dash to get an entry that has none.
    const std::string entry =
        "    query_type: list\n    actor_type: User\n    actor_id: \"1\"\n    action: read\n"
        "    resource_type: Repo\n";
    // Queries are numbered from 1 and calls from 0. Names are compared with regard to case: q1 and
    // Q1 pass as different, so the third entry is the one reported. An id made only of white
    // space, here an ideographic space and a blank, counts as empty, although `" r "` in the usual
    // manifest is accepted.
    const Case cases[] = {
        {"",
         {},
         " Error: Failed to read manifest file: m.yaml\n\nCaused by: No such file or directory (os error "
         "2)\n"},
        {"queries:\n  - name: q1\n" + entry + "  - name: q2\n" + entry + "  - name: q1\n" + entry,
         {},
         " Error: Duplicate query name 'q1' - found in query #1 and query #3\n"},
        {"queries:\n  - name: q1\n" + entry + "  - name: Q1\n" + entry + "  -\n" + entry,
         {},
         " Error: Query #3 is missing a required 'name' field\n"},
        {"queries:\n  - name: q1\n" + entry +
             "  - name: q2\n    query_type: list\n    actor_type: User\n    actor_id: \"\\u3000 \"\n"
             "    action: read\n    resource_type: Repo\n",
         // A manifest error comes before the time-out check.
         {"--query-timeout-ms", "999"},
         " Error: Failed to convert Query #2 to PreviewQuery\n\nCaused by: Query #2 ('q2'): actor_id cannot "
         "be "
         "empty\n"},
        {"queries:\n  - name: e\n    query_type: evaluate_query\n    predicate: [allow]\n    calls: [[]]\n",
         {},
         " Error: Failed to convert Query #1 to PreviewQuery\n\nCaused by: Query #1 ('e'): call at index 0 "
         "must "
         "have at least one element (the predicate name)\n"},
        {kManifest, {"--query-timeout-ms", "999"}, "Query timeout must be at least 1000 ms\n"},
        {kManifest, {"--query-timeout-ms", "20001"}, "Query timeout must not exceed 20000 ms\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // SetUp has already written a valid manifest. It must go first, or the case with the empty
        // text would find that file instead of none.
        std::filesystem::remove(dir_ / "m.yaml");
        if (!c.manifest.empty())
            write("m.yaml", c.manifest);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(fake_.requests().empty());
    }
    // A directory in place of the manifest: the system's reason, not a parse error.
    std::filesystem::create_directory(dir_ / "d.yaml");
    auto directory = run({}, "d.yaml");
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err,
              " Error: Failed to read manifest file: d.yaml\n\nCaused by: Is a directory (os error 21)\n");
    // The reader's own errors carry their position.
    write("m.yaml", "name: x\nqueries: []\n");
    auto unknown = run({});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("unknown field `name`"), std::string::npos) << unknown.err;
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PolicyPreviewCommand, TimeoutBoundsAreInclusive) {
    // One answer serves both runs. The values just outside the bounds, 999 and 20001, are refused
    // in the test above.
    fake_.on("POST", "/api/preview_policy", Answer::json(200, answer({{}, {}, {}})));
    for (const char* value : {"1000", "20000"}) {
        fake_.clear_requests();
        auto r = run({"--query-timeout-ms", value});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json::parse(fake_.only_request().body).at("query_timeout_ms"), std::stoi(value));
    }
}

TEST_F(PolicyPreviewCommand, ServiceAndInputFailures) {
    fake_.on(
        "POST", "/api/preview_policy",
        std::vector<Answer>{Answer::json(200, answer({{}, {}, {.skipped = true}})),
                            Answer::json(500, R"({"message":"boom"})").with_header("X-Request-ID", "rid-1")});
    auto refused = run({});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(" Error: Error from Vek Service (Request ID: rid-1):\nboom"),
              std::string::npos)
        << refused.err;
    // The first request had already brought two results. When the repeated one fails they are not
    // shown as a partial report.
    EXPECT_EQ(refused.out, "");

    // The failed run has left two requests behind; without this the final check for no requests
    // could not hold.
    fake_.clear_requests();
    vek_test::RunOptions options;
    // No shell is involved, so the pattern reaches the program as it is written. It is taken as a
    // plain file name and not expanded.
    options.args = {"experimental", "policy-preview", "--queries", "m.yaml", "policies/*.zarn"};
    options.env = {{"VEK_URL", fake_.url()}, {"VEK_AUTH", "sk_test_key"}};
    options.cwd = dir_.string();
    auto glob = vek_test::run_cli(options);
    EXPECT_EQ(glob.status, 1);
    EXPECT_NE(glob.err.find("No such file or directory (os error 2)"), std::string::npos) << glob.err;

    // Index 4 is the policy file. With that input valid again, the missing key is the only thing
    // left to fail, and it must do so before anything is sent.
    options.args[4] = "c.zarn";
    options.env = {{"VEK_URL", fake_.url()}};
    auto no_key = vek_test::run_cli(options);
    EXPECT_EQ(no_key.status, 1);
    EXPECT_NE(no_key.err.find("VEK_AUTH environment variable must be set"), std::string::npos) << no_key.err;
    EXPECT_TRUE(fake_.requests().empty());

    // The key is still missing here, yet the status is 2: the arguments are checked before the
    // environment.
    options.args = {"experimental", "policy-preview", "c.zarn"};
    auto usage = vek_test::run_cli(options);
    EXPECT_EQ(usage.status, 2);
}

} // namespace
