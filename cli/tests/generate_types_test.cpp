// TypeScript generation: the module text for small signature sets, and the command's output checked by
// the TypeScript compiler when node is installed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_cli.hpp"
#include "typescript/generate.hpp"

namespace {

namespace fs = std::filesystem;
using cli::typescript::Kinds;
using cli::typescript::render_module;
using cli::typescript::Resource;
using zarn_ast::ConcreteValue;
using zarn_core::qe::Parameter;
using zarn_core::qe::Signature;
using zarn_core::qe::SignatureList;

// The signatures as the module reads them: in order, without repeats.
SignatureList in_order(const std::set<Signature>& signatures) {
    return {signatures.begin(), signatures.end()};
}

// Three shorthands for signature parameters. type("User") stands for any value of a class and is
// printed as `{ type: "User"; id: string }`. str("admin") is one string, printed with type
// "String" and its text as the id. lit("User", "alice") is one value of a named class, printed
// with both parts fixed.
Parameter type(std::string name) {
    return Parameter::type(std::move(name));
}
Parameter str(std::string s) {
    return Parameter::concrete(ConcreteValue::string(std::move(s)));
}
Parameter lit(std::string tag, std::string id) {
    return Parameter::concrete(ConcreteValue::literal(tag, std::move(id)));
}

// The second line repeats the command with the file names of `kFiles`, so the two constants have
// to change together.
constexpr std::string_view kHeader = "// Manually editing this file is discouraged. It was generated with:\n"
                                     "// $ vek-cloud generate-types typescript a.zarn b.zarn\n";
const std::vector<std::string> kFiles = {"a.zarn", "b.zarn"};

TEST(GenerateTypes, QuotedEscapesWhatCouldBreakALiteral) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"admin", "\"admin\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {"\x1b[31m\x7f", "\"\\u{1b}[31m\\u{7f}\""},
        {"zero\u200bwidth", "\"zero\\u{200b}width\""},
        {"caf\u00e9 \u2603", "\"caf\u00e9 \u2603\""},
        {"bad\xff", "\"bad\\u{fffd}\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::typescript::quoted(c.in), c.out) << c.in;
}

TEST(GenerateTypes, FactsAndQueriesByDefault) {
    std::set<Signature> facts = {
        {"has_role", {type("User"), str("member"), type("Organization")}},
        {"has_role", {type("User"), str("admin"), type("Organization")}},
        {"is_public", {type("Repository"), Parameter::concrete(ConcreteValue::boolean(true))}},
    };
    // Queries are asked for but none are passed, which gives `query: never` in the module instead
    // of leaving the member out.
    const std::string text =
        render_module(in_order(facts), {}, {}, Kinds{.facts = true, .queries = true}, kFiles);
    // The two `has_role` signatures differ in one place, so they become one entry with a union
    // there. The set sorts them, which puts "admin" before "member" although they were added the
    // other way round.
    EXPECT_EQ(text, std::string(kHeader) + "export type ZarnTypes = {\n"
                                           "  fact:\n"
                                           "    | [\n"
                                           "        \"has_role\",\n"
                                           "        { type: \"User\"; id: string },\n"
                                           "        (\n"
                                           "          | { type: \"String\"; id: \"admin\" }\n"
                                           "          | { type: \"String\"; id: \"member\" }\n"
                                           "        ),\n"
                                           "        { type: \"Organization\"; id: string },\n"
                                           "      ]\n"
                                           "    | [\n"
                                           "        \"is_public\",\n"
                                           "        { type: \"Repository\"; id: string },\n"
                                           "        { type: \"Boolean\"; id: \"true\" },\n"
                                           "      ];\n"
                                           "  query: never;\n"
                                           "};\n");
}

// The set orders numbers by value, so the smallest comes first and -1 stands before 0. Ids are
// written as strings, which keeps all the digits: a JavaScript number cannot hold
// 9223372036854775807 exactly.
TEST(GenerateTypes, IntegersAtTheExtremesKeepTheirDecimalText) {
    const auto num = [](std::int64_t n) { return Parameter::concrete(ConcreteValue::number(n)); };
    std::set<Signature> facts = {
        {"n", {num(0)}},
        {"n", {num(std::numeric_limits<std::int64_t>::max())}},
        {"n", {num(-1)}},
        {"n", {num(std::numeric_limits<std::int64_t>::min())}},
    };
    const std::string text = render_module(in_order(facts), {}, {}, Kinds{.facts = true}, kFiles);
    EXPECT_EQ(text, std::string(kHeader) + "export type ZarnTypes = {\n"
                                           "  fact:\n"
                                           "    | [\n"
                                           "        \"n\",\n"
                                           "        (\n"
                                           "          | { type: \"Integer\"; id: \"-9223372036854775808\" }\n"
                                           "          | { type: \"Integer\"; id: \"-1\" }\n"
                                           "          | { type: \"Integer\"; id: \"0\" }\n"
                                           "          | { type: \"Integer\"; id: \"9223372036854775807\" }\n"
                                           "        ),\n"
                                           "      ];\n"
                                           "};\n");
}

TEST(GenerateTypes, ReductionAndGrouping) {
    // A typed literal is not grouped with strings; a type covers a literal of its class.
    std::set<Signature> facts = {
        {"has_role", {type("User"), str("admin"), type("Organization")}},
        {"has_role", {type("User"), lit("User", "alice"), type("Organization")}},
        {"owner", {type("User"), type("Repo")}},
        {"owner", {lit("User", "bob"), type("Repo")}},
        {"any", {Parameter::free()}},
        {"any", {type("User")}},
    };
    const std::string text = render_module(in_order(facts), {}, {}, Kinds{.facts = true}, kFiles);
    // Six signatures leave five entries. `owner` with the literal "bob" disappears, because the
    // entry for any User already covers it. The two `has_role` entries stay apart, since one has a
    // string in the second place and the other a User literal. The free parameter of `any` does
    // not absorb the entry for User, so both are written.
    const std::string expected_facts = "  fact:\n"
                                       "    | [\n"
                                       "        \"any\",\n"
                                       "        { type: \"User\"; id: string },\n"
                                       "      ]\n"
                                       "    | [\n"
                                       "        \"any\",\n"
                                       "        { type: string; id: string },\n"
                                       "      ]\n"
                                       "    | [\n"
                                       "        \"has_role\",\n"
                                       "        { type: \"User\"; id: string },\n"
                                       "        { type: \"String\"; id: \"admin\" },\n"
                                       "        { type: \"Organization\"; id: string },\n"
                                       "      ]\n"
                                       "    | [\n"
                                       "        \"has_role\",\n"
                                       "        { type: \"User\"; id: string },\n"
                                       "        { type: \"User\"; id: \"alice\" },\n"
                                       "        { type: \"Organization\"; id: string },\n"
                                       "      ]\n"
                                       "    | [\n"
                                       "        \"owner\",\n"
                                       "        { type: \"User\"; id: string },\n"
                                       "        { type: \"Repo\"; id: string },\n"
                                       "      ];\n";
    EXPECT_EQ(text, std::string(kHeader) + "export type ZarnTypes = {\n" + expected_facts + "};\n");
}

TEST(GenerateTypes, GroupingStartsAfreshForEachName) {
    // The shapes of "b" are also shapes of "a", whose many groups come first: each name groups only its own.
    std::set<Signature> facts = {
        {"b", {type("T3"), str("q")}},
        {"b", {type("T3"), str("p")}},
        {"b", {type("T5"), str("r")}},
    };
    // Gives "a" ten groups, T0 to T9, before "b" is reached. T3 and T5 are among them, so a group
    // remembered from "a" would be picked up by "b" and spoil its two entries.
    for (int i = 0; i < 10; ++i)
        facts.insert({"a", {type("T" + std::to_string(i)), str("v")}});
    const std::string text = render_module(in_order(facts), {}, {}, Kinds{.facts = true}, kFiles);
    const std::string expected_b = "    | [\n"
                                   "        \"b\",\n"
                                   "        { type: \"T3\"; id: string },\n"
                                   "        (\n"
                                   "          | { type: \"String\"; id: \"p\" }\n"
                                   "          | { type: \"String\"; id: \"q\" }\n"
                                   "        ),\n"
                                   "      ]\n"
                                   "    | [\n"
                                   "        \"b\",\n"
                                   "        { type: \"T5\"; id: string },\n"
                                   "        { type: \"String\"; id: \"r\" },\n"
                                   "      ];\n"
                                   "};\n";
    // Without this check a shorter text would make the subtraction below wrap round to a huge
    // offset, and substr would throw.
    ASSERT_GE(text.size(), expected_b.size());
    EXPECT_EQ(text.substr(text.size() - expected_b.size()), expected_b);
    // The first "b" in quotes has to be the one inside the expected block, which proves that no
    // entry for it was written earlier. The added length skips the opening of the entry, up to the
    // name. The header mentions b.zarn without quotes and so does not match.
    EXPECT_EQ(text.find("\"b\""), text.find(expected_b) + std::string_view("    | [\n        ").size());
}

TEST(GenerateTypes, ValuesInTheModuleAreQuotedAsNamesAre) {
    // Names and ids are written as `quoted` gives them, plain ones and those it escapes alike, the last
    // bytes before and after the printable ones included.
    std::set<Signature> facts = {
        {"note", {str("plain")}},
        {"note", {str("say \"hi\"")}},
        {"note", {str("edge \x1f~\x7f")}},
        {"t\u00e4g", {lit("Caf\u00e9", "a\\b\n")}},
    };
    const std::string text = render_module(in_order(facts), {}, {}, Kinds{.facts = true}, kFiles);
    // The ids come sorted as "edge", "plain", "say". Byte 0x1f lies just before the printable
    // range and 0x7f just after "~", the last character in it, so "~" stays and its neighbours are
    // escaped. In the last entry the fact's name, the class and the id all go through the same
    // quoting.
    const std::string expected_facts = "  fact:\n"
                                       "    | [\n"
                                       "        \"note\",\n"
                                       "        (\n"
                                       "          | { type: \"String\"; id: \"edge \\u{1f}~\\u{7f}\" }\n"
                                       "          | { type: \"String\"; id: \"plain\" }\n"
                                       "          | { type: \"String\"; id: \"say \\\"hi\\\"\" }\n"
                                       "        ),\n"
                                       "      ]\n"
                                       "    | [\n"
                                       "        \"t\u00e4g\",\n"
                                       "        { type: \"Caf\u00e9\"; id: \"a\\\\b\\n\" },\n"
                                       "      ];\n";
    EXPECT_EQ(text, std::string(kHeader) + "export type ZarnTypes = {\n" + expected_facts + "};\n");
}

TEST(GenerateTypes, ResourcesOnly) {
    // The three lists are roles, permissions and relations, in that order. The quote inside
    // "rea\"der" shows that role names are escaped too.
    api::ResourceBlockData repo{{"admin", "rea\"der"}, {"read"}, {{"org", "Organization"}}};
    api::ResourceBlockData global_empty{};
    api::ResourceBlockData global{{}, {"login"}, {}};
    const Kinds kinds{.resources = true};

    // Only the built-in global block, empty: nothing is written for it.
    EXPECT_EQ(render_module({}, {}, {{"global", global_empty}}, kinds, kFiles),
              std::string(kHeader) + "export const ZarnResources = {\n} as const;\n"
                                     "export type ZarnTypes = {\n  resources: {\n  };\n};\n");

    // This time the global block has a permission, which is enough for it to be written.
    const std::string text = render_module({}, {}, {{"Repo", repo}, {"global", global}}, kinds, kFiles);
    // The constant lists the names as values and the type derives from it: with `as const`,
    // indexing a list by `number` gives the union of its names, while relations use the keys.
    // Empty lists stay in the constant as `[]` and `{}`. The type of "global" has no `relations`
    // line, although its constant has an empty one.
    EXPECT_EQ(text, std::string(kHeader) +
                        "export const ZarnResources = {\n"
                        "  \"Repo\": {\n"
                        "    roles: [\n"
                        "      \"admin\",\n"
                        "      \"rea\\\"der\",\n"
                        "    ],\n"
                        "    permissions: [\n"
                        "      \"read\",\n"
                        "    ],\n"
                        "    relations: {\n"
                        "      \"org\": \"Organization\",\n"
                        "    },\n"
                        "  },\n"
                        "  \"global\": {\n"
                        "    roles: [],\n"
                        "    permissions: [\n"
                        "      \"login\",\n"
                        "    ],\n"
                        "    relations: {},\n"
                        "  },\n"
                        "} as const;\n"
                        "export type ZarnTypes = {\n"
                        "  resources: {\n"
                        "    \"Repo\": {\n"
                        "      roles: (typeof ZarnResources)[\"Repo\"][\"roles\"][number];\n"
                        "      permissions: (typeof ZarnResources)[\"Repo\"][\"permissions\"][number];\n"
                        "      relations: keyof (typeof ZarnResources)[\"Repo\"][\"relations\"];\n"
                        "    };\n"
                        "    \"global\": {\n"
                        "      roles: (typeof ZarnResources)[\"global\"][\"roles\"][number];\n"
                        "      permissions: (typeof ZarnResources)[\"global\"][\"permissions\"][number];\n"
                        "    };\n"
                        "  };\n"
                        "};\n");
}

// ---- the command ----

class GenerateTypesCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests apart when several run at once.
        dir_ = fs::temp_directory_path() / ("vek-gen-types-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left, so that a test starts
        // with an empty directory.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    vek_test::RunResult run(std::vector<std::string> args) {
        vek_test::RunOptions options;
        options.args = std::move(args);
        // Commands run inside the test's directory, so a test can name its policy by a relative
        // path.
        options.cwd = dir_.string();
        // The large policies take a while in the sanitizer build.
        options.timeout = std::chrono::milliseconds(120000);
        return vek_test::run_cli(options);
    }

    // Runs the TypeScript compiler on `module`. Where it is not installed the test is skipped, except in
    // CI (CI=true), whose install step provides it: there a missing compiler fails the test.
    void expect_compiles(const std::string& module) {
        const std::string tsc = std::string(VEK_SOURCE_DIR) + "/build-tools/node_modules/typescript/bin/tsc";
        const char* ci = std::getenv("CI");
        // The null check comes first because a string_view must not be made from a null pointer. A
        // CI variable with another text than "true" counts as not being in CI.
        const bool required = ci != nullptr && std::string_view(ci) == "true";
        vek_test::RunOptions node;
        node.args = {"node", "--version"};
        // Starts node through env, which looks it up on the PATH; a status other than 0 is taken
        // to mean that it cannot be used.
        if (vek_test::run_cli(node, "/usr/bin/env").status != 0) {
            if (required)
                FAIL() << "node is not installed; scripts/install-deps.sh installs it";
            // Skipping, like FAIL above, returns from this helper and not from the test that
            // called it. Callers therefore make expect_compiles their last step, after their own
            // checks.
            GTEST_SKIP() << "node is not installed; the generated module is not compiled";
        }
        if (!fs::exists(tsc)) {
            if (required)
                FAIL() << "typescript is not installed under build-tools/; scripts/test.sh installs it";
            GTEST_SKIP() << "typescript is not installed (scripts/test.sh installs it under build-tools/)";
        }
        // The temporary stream closes at the end of this line, so the compiler reads the complete
        // module.
        std::ofstream(dir_ / "types.ts") << module;
        vek_test::RunOptions check;
        // With --noEmit the compiler checks the types and writes no JavaScript, so its exit status
        // is the whole answer.
        check.args = {"node", tsc, "--strict", "--noEmit", (dir_ / "types.ts").string()};
        check.timeout = std::chrono::milliseconds(120000);
        auto r = vek_test::run_cli(check, "/usr/bin/env");
        EXPECT_EQ(r.status, 0) << r.out << r.err << module;
    }

    fs::path dir_;
};

// Mistakes in the arguments end with status 2, while a policy that is refused or cannot be handled
// ends with 1, as the tests below show.
TEST_F(GenerateTypesCommand, GrammarErrors) {
    auto no_files = run({"generate-types", "typescript"});
    EXPECT_EQ(no_files.status, 2);
    EXPECT_EQ(no_files.out, "");
    // Values after --include up to the next option are kinds, so a file there is refused.
    auto file_as_kind = run({"generate-types", "typescript", "--include", "facts", "a.zarn"});
    EXPECT_EQ(file_as_kind.status, 2);
    EXPECT_NE(file_as_kind.err.find("invalid value 'a.zarn'"), std::string::npos) << file_as_kind.err;
    auto language = run({"generate-types", "python", "a.zarn"});
    EXPECT_EQ(language.status, 2);
}

TEST_F(GenerateTypesCommand, InvalidPolicyPrintsNothing) {
    std::ofstream(dir_ / "bad.zarn") << "resource Actor {}\n";
    auto r = run({"generate-types", "typescript", "bad.zarn"});
    EXPECT_EQ(r.status, 1);
    // Standard output stays empty on failure, so a user who redirects it into a file does not get
    // a partial module.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(" Policy failed validation with 1 errors:")) << r.err;
}

TEST_F(GenerateTypesCommand, ResourcesOfAPolicyCompile) {
    // Role and permission names written as strings may hold anything.
    std::ofstream(dir_ / "odd.zarn") << "actor User {}\n"
                                        "resource Repo {\n"
                                        "    roles = [\"rea\\\"der\", \"back\\\\slash\"];\n"
                                        "    permissions = [\"read\"];\n"
                                        "    \"read\" if \"rea\\\"der\";\n"
                                        "    \"read\" if \"back\\\\slash\";\n"
                                        "}\n";
    // The include list follows the file here; the other way round the file name would be taken for
    // a kind.
    auto r = run({"generate-types", "typescript", "odd.zarn", "--include", "resources"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The module itself ends in "};" and one newline; the command adds the second.
    EXPECT_TRUE(r.out.ends_with("};\n\n"));
    // The policy's string is unescaped when read and escaped again when written, so the role shows
    // up with the same backslash as in the policy. Left bare, its quote would end the TypeScript
    // string early.
    EXPECT_NE(r.out.find("      \"rea\\\"der\",\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      \"back\\\\slash\",\n"), std::string::npos) << r.out;
    expect_compiles(r.out);
}

TEST_F(GenerateTypesCommand, ResourceTreeModuleIsTheRecordedOne) {
    // Roles inherited along a tree of resource blocks, with negations and comparisons beside them: the
    // rules whose answers multiply with the depth, whose module was recorded before their answers were
    // folded.
    const fs::path fixtures = fs::path(VEK_SOURCE_DIR) / "cli/tests/fixtures/generate_types";
    // The policy is copied so that it can be given by its bare name. The module's header repeats
    // the file argument, and a path that depends on the machine would not match the recorded text.
    fs::copy_file(fixtures / "resource_tree.zarn", dir_ / "resource_tree.zarn");
    std::ifstream in(fixtures / "resource_tree.ts", std::ios::binary);
    // An unopened fixture would give an empty expected text and a misleading comparison, so the
    // test stops here instead.
    ASSERT_TRUE(in);
    // Read in binary and compared byte for byte, so a change in spacing or order fails the test as
    // much as a change in the types. An intended change of the output means recording the fixture
    // again.
    const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto r = run({"generate-types", "typescript", "resource_tree.zarn"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

TEST_F(GenerateTypesCommand, ExamplePolicyCompiles) {
    // Spreads the kinds over two --include options, one of them with a comma, so both ways of
    // listing them reach the real command.
    auto r = run({"generate-types", "typescript", std::string(VEK_SOURCE_DIR) + "/examples/github.zarn",
                  "--include", "facts,queries", "--include", "resources"});
    ASSERT_EQ(r.status, 0) << r.err;
    // "Issue" has to be the first resource in the constant, which ties this check to the order of
    // the blocks as well as to their presence.
    EXPECT_NE(r.out.find("export const ZarnResources = {\n  \"Issue\": {"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  fact:"), std::string::npos) << r.out;
    expect_compiles(r.out);
}

} // namespace

namespace {

// The rules whose answers multiply with every conjunct (the inputs, kept with the fuzz corpus).
// Type generation ends them with its error instead of growing until it aborts.
TEST_F(GenerateTypesCommand, RulesWithExponentiallyManyAnswersFailCleanly) {
    const std::string corpus = std::string(VEK_SOURCE_DIR) + "/fuzz/corpus/load/";
    // A failure names the policy it came from, since the four share the same expectations.
    for (const char* name : {"product.zarn", "conjuncts.zarn", "or-groups.zarn", "facts-and-rule.zarn"}) {
        auto r = run({"generate-types", "typescript", corpus + name});
        EXPECT_EQ(r.status, 1) << name << r.err;
        EXPECT_EQ(r.out, "") << name;
        // Compares the end of standard error, so other output may come before the message.
        EXPECT_TRUE(
            r.err.ends_with(" Error: Failed to generate types. Please reach out for debugging assistance.\n"))
            << name << r.err;
    }
}

// A test of size: the union has one member for each fact, so work that grew with the square of
// their number would run into the timeout set in run().
TEST_F(GenerateTypesCommand, HundredThousandGroundFacts) {
    std::string policy;
    // Writes f(0) to f(99999), one fact to a line and no two alike, so none can be merged with
    // another.
    for (int i = 0; i < 100'000; ++i)
        policy += "f(" + std::to_string(i) + ");\n";
    std::ofstream(dir_ / "facts.zarn") << policy;
    // Asks for queries alone, so the values are not listed a second time under `fact`, which would
    // upset the count.
    auto r = run({"generate-types", "typescript", "facts.zarn", "--include", "queries"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every fact is its own most general signature: one union of all the values.
    const std::string_view value = "| { type: \"Integer\"; id: \"";
    std::size_t members = 0;
    // Restarting one character after a match finds the next one without counting the same place
    // twice. The loop ends when find gives npos.
    for (std::size_t at = r.out.find(value); at != std::string::npos; at = r.out.find(value, at + 1))
        ++members;
    EXPECT_EQ(members, 100'000u);
    // The count alone could hide a wrong value, so the last fact is looked up by its full text.
    EXPECT_NE(r.out.find("| { type: \"Integer\"; id: \"99999\" }"), std::string::npos);
}

} // namespace
