// The online commands' command line: the records that arguments become, and the usage errors that stop
// a command before anything is sent. In-process against the program's own grammar; a few cases run
// the built binary to see the exit status and the streams.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "args/grammar.hpp"
#include "commands/family.hpp"
#include "commands/online.hpp"
#include "run_cli.hpp"

namespace {

namespace online = cli::commands::online;
using api::Value;
using api::facts::Fact;

cli::args::Environment env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// The record, or the text of the parser's stop (a usage error or help).
std::expected<online::OnlineCommand, std::string> parse(std::vector<std::string> argv,
                                                        std::map<std::string, std::string> env = {}) {
    static const cli::args::Command root = cli::commands::grammar();
    auto matches = cli::args::parse(root, argv, env_of(std::move(env)));
    if (!matches)
        return std::unexpected(matches.error().text);
    auto name = matches->subcommand_name();
    if (!name || matches->subcommand() == nullptr)
        return std::unexpected(std::string("no subcommand"));
    return online::command_of(*name, *matches->subcommand());
}

template <class T> T record(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    auto parsed = parse(argv, std::move(env));
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    if (!parsed || !std::holds_alternative<T>(*parsed)) {
        ADD_FAILURE() << "not the expected record";
        return T{};
    }
    return std::get<T>(*parsed);
}

Value v(std::optional<std::string> type, std::optional<std::string> id) {
    return Value{std::move(type), std::move(id)};
}

TEST(OnlineGrammar, AuthorizeAndTellRecords) {
    auto a = record<online::Authorize>({"authorize", "User:1", "read", "Repo:2"});
    EXPECT_EQ(a.actor, v("User", "1"));
    EXPECT_EQ(a.action, "read");
    EXPECT_EQ(a.resource, v("Repo", "2"));
    EXPECT_TRUE(a.context.empty());
    EXPECT_FALSE(a.fail_on_deny);

    auto t = record<online::Tell>({"tell", "has_role", "User:1", "admin", "Org:2"});
    EXPECT_EQ(t.predicate, "has_role");
    EXPECT_EQ(t.args, (std::vector<Value>{v("User", "1"), v("String", "admin"), v("Org", "2")}));

    // Global options after the subcommand's name stay out of the record.
    auto q = record<online::Query>({"query", "allow", "User:alice", "_", "Repo:_", "-v", "--debug-http"});
    EXPECT_EQ(q.predicate, "allow");
    EXPECT_EQ(q.args, (std::vector<Value>{v("User", "alice"), v({}, {}), v("Repo", {})}));
}

TEST(OnlineGrammar, ContextFactsInCommandLineOrder) {
    auto a =
        record<online::Actions>({"actions", "User:1", "Repo:2", "-c", "has_relation Issue:1 parent Repo:2",
                                 "--context=has_role  User:1\u00a0admin _"});
    ASSERT_EQ(a.context.size(), 2U);
    EXPECT_EQ(a.context[0], (Fact{"has_relation", {v("Issue", "1"), v("String", "parent"), v("Repo", "2")}}));
    EXPECT_EQ(a.context[1], (Fact{"has_role", {v("User", "1"), v("String", "admin"), v({}, {})}}));
}

TEST(OnlineGrammar, OptionalArgumentsAndDefaults) {
    auto bare = record<online::Get>({"get"});
    EXPECT_EQ(bare.predicate, std::nullopt);
    EXPECT_TRUE(bare.args.empty());
    EXPECT_EQ(bare.limit, std::nullopt);

    auto g = record<online::Get>({"get", "has_role", "_", "--limit", "10"});
    EXPECT_EQ(g.predicate, "has_role");
    EXPECT_EQ(g.args, std::vector<Value>{v({}, {})});
    EXPECT_EQ(g.limit, 10U);
    EXPECT_EQ(record<online::Get>({"get", "--limit", "4294967295"}).limit, 4294967295U);
    EXPECT_EQ(record<online::Get>({"get", "--limit", "0"}).limit, 0U);

    EXPECT_EQ(record<online::Inspect>({"inspect"}).object, v({}, {}));
    EXPECT_EQ(record<online::Inspect>({"inspect", "Repo:_"}).object, v("Repo", {}));

    auto ar = record<online::AuthorizeResources>({"authorize-resources", "User:1", "read"});
    EXPECT_TRUE(ar.resources.empty());
    auto ar2 =
        record<online::AuthorizeResources>({"authorize-resources", "User:1", "read", "Repo:1", "Repo:2"});
    EXPECT_EQ(ar2.resources, (std::vector<Value>{v("Repo", "1"), v("Repo", "2")}));

    EXPECT_FALSE(record<online::Clear>({"clear"}).confirm);
    EXPECT_TRUE(record<online::Clear>({"clear", "--confirm"}).confirm);

    auto p = record<online::Policy>({"policy"});
    EXPECT_FALSE(p.force || p.fail_fast || p.preview);
    EXPECT_EQ(p.preview_format, cli::PreviewFormat::Pretty);
    EXPECT_TRUE(p.files.empty());
    auto p2 = record<online::Policy>(
        {"policy", "-f", "--fail-fast", "--preview", "--preview-format", "unified", "a.zarn", "b.zarn"});
    EXPECT_TRUE(p2.force && p2.fail_fast && p2.preview);
    EXPECT_EQ(p2.preview_format, cli::PreviewFormat::Unified);
    EXPECT_EQ(p2.files, (std::vector<std::string>{"a.zarn", "b.zarn"}));

    auto t = record<online::Test>({"test"});
    EXPECT_TRUE(t.files.empty());
    EXPECT_FALSE(t.fail_fast || t.watch);

    auto ll = record<online::ListLocal>(
        {"list-local", "User:1", "String:read", "Repo", "id", "-d", "bindings.yaml", "-c", "f x"});
    EXPECT_EQ(ll.action, "String:read"); // stripped, if at all, by the command body
    EXPECT_EQ(ll.resource_type, "Repo");
    EXPECT_EQ(ll.column, "id");
    EXPECT_EQ(ll.data_bindings, "bindings.yaml");
    EXPECT_EQ(ll.context.size(), 1U);
}

TEST(OnlineGrammar, FailOnDenyFromTheEnvironment) {
    EXPECT_TRUE(record<online::Authorize>({"authorize", "User:1", "read", "Repo:2"},
                                          {{"VEK_CLI_FAIL_ON_DENY", "true"}})
                    .fail_on_deny);
    EXPECT_FALSE(record<online::Authorize>({"authorize", "User:1", "read", "Repo:2"},
                                           {{"VEK_CLI_FAIL_ON_DENY", "false"}})
                     .fail_on_deny);
    EXPECT_TRUE(record<online::Authorize>({"authorize", "User:1", "read", "Repo:2", "--fail-on-deny"},
                                          {{"VEK_CLI_FAIL_ON_DENY", "false"}})
                    .fail_on_deny);
    auto bad = parse({"authorize", "User:1", "read", "Repo:2"}, {{"VEK_CLI_FAIL_ON_DENY", "1"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "error: invalid value '1' for '--fail-on-deny'\n  [possible values: true, false]\n\n"
              "For more information, try '--help'.\n");
}

TEST(OnlineGrammar, BadValuesAreUsageErrorsNamingTheValue) {
    struct Case {
        std::vector<std::string> argv;
        std::string first_line;
    };
    const Case cases[] = {
        {{"authorize", "_:1", "read", "Repo:2"},
         "error: invalid value '_:1' for '<actor_type:id>': Invalid value, can't have an id without a type"},
        {{"authorize", "a:b:c", "read", "Repo:2"},
         "error: invalid value 'a:b:c' for '<actor_type:id>': input should be of the form <type>:<id> or "
         "\"string\""},
        {{"tell", "f", "User:1", "x::y"},
         "error: invalid value 'x::y' for '<type:id>...': input should be of the form <type>:<id> or "
         "\"string\""},
        {{"authorize", "User:1", "read", "Repo:2", "-c", ""},
         "error: invalid value '' for '--context <context>': expected nonempty string for fact"},
        {{"authorize", "User:1", "read", "Repo:2", "-c", " \t "},
         "error: invalid value ' \t ' for '--context <context>': expected nonempty string for fact"},
        // The first argument that fails names the fault.
        {{"actions", "User:1", "Repo:2", "-c", "f a:b:c _:1"},
         "error: invalid value 'f a:b:c _:1' for '--context <context>': input should be of the form "
         "<type>:<id> or \"string\""},
        {{"actions", "User:1", "Repo:2", "-c", "f _:1 a:b:c"},
         "error: invalid value 'f _:1 a:b:c' for '--context <context>': Invalid value, can't have an id "
         "without a type"},
        {{"get", "--limit", "4294967296"},
         "error: invalid value '4294967296' for '--limit <LIMIT>': number too large to fit in target type"},
        {{"get", "--limit", "ten"},
         "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        {{"get", "--limit=-1"},
         "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
        {{"get", "--limit="},
         "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
        {{"get", "--limit", "-1"}, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
        {{"inspect", "_:x"},
         "error: invalid value '_:x' for '<{_, object_type}:{_, id}>': Invalid value, can't have an id "
         "without "
         "a type"},
        {{"policy", "--preview-format", "json"},
         "error: invalid value 'json' for '--preview-format <PREVIEW_FORMAT>'"},
        {{"list-local", "User:1", "read", "Repo", "id"},
         "error: the following required arguments were not provided:"},
        {{"list-local", "User:1", "read", "Repo", "-d", "b.yaml"},
         "error: the following required arguments were not provided:"},
        {{"authorize", "User:1", "read"}, "error: the following required arguments were not provided:"},
        {{"clear", "--yes"}, "error: unexpected argument '--yes' found"},
        {{"actions", "User:1", "Repo:2", "Repo:3"}, "error: unexpected argument 'Repo:3' found"},
    };
    for (const Case& c : cases) {
        auto r = parse(c.argv);
        ASSERT_FALSE(r) << c.argv.front() << " " << c.argv.back();
        EXPECT_EQ(r.error().substr(0, r.error().find('\n')), c.first_line);
    }
    auto policy = parse({"policy", "--preview-format", "json"});
    EXPECT_NE(policy.error().find("[possible values: unified, pretty]"), std::string::npos) << policy.error();
}

TEST(OnlineGrammar, ValueTextForms) {
    struct Case {
        std::string text;
        std::expected<Value, std::string> value;
    };
    const std::string three = "input should be of the form <type>:<id> or \"string\"";
    const Case cases[] = {
        {"_", v({}, {})},
        {"_:_", v({}, {})},
        {"User:_", v("User", {})},
        {"User:1", v("User", "1")},
        {"alice", v("String", "alice")},
        {"", v("String", "")},
        {"User:", v("User", "")},
        {"_:1", std::unexpected("Invalid value, can't have an id without a type")},
        {"a:b:c", std::unexpected(three)},
        {"ns::Repo", std::unexpected(three)},
        {"_:_:_", std::unexpected(three)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(online::value_from_arg(c.text), c.value) << c.text;
}

TEST(OnlineGrammar, StringTypePrefix) {
    EXPECT_EQ(online::strip_string_type_prefix("String:read"), "read");
    EXPECT_EQ(online::strip_string_type_prefix("String:String:read"), "String:read");
    EXPECT_EQ(online::strip_string_type_prefix("read"), "read");
    EXPECT_EQ(online::strip_string_type_prefix("string:read"), "string:read");
    EXPECT_EQ(online::strip_string_type_prefix("String:"), "");
}

TEST(OnlineGrammar, HelpListsTheOnlineCommandsFirst) {
    auto r = vek_test::run_cli({"--help"});
    ASSERT_EQ(r.status, 0);
    const char* order[] = {"  actions ",
                           "  authorize ",
                           "  authorize-local ",
                           "  actions-local ",
                           "  authorize-resources ",
                           "  clear ",
                           "  delete ",
                           "  get ",
                           "  inspect ",
                           "  list ",
                           "  list-local ",
                           "  policy ",
                           "  query ",
                           "  tell ",
                           "  test ",
                           "  generate-types ",
                           "  validate ",
                           "  version "};
    std::size_t at = 0;
    for (const char* name : order) {
        std::size_t found = r.out.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " after " << at << " in\n" << r.out;
        at = found;
    }
    EXPECT_NE(r.out.find("list the actions that the `actor` can perform on the `resource`"),
              std::string::npos);

    auto sub = vek_test::run_cli({"list-local", "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_TRUE(
        sub.out.starts_with("List authorized resources with distributed data\n\nUsage: vek-cloud list-local "
                            "[OPTIONS] --data-bindings <DATA_BINDINGS> <actor_type:id> <ACTION> "
                            "<RESOURCE_TYPE> <COLUMN>\n"))
        << sub.out;
}

TEST(OnlineGrammar, UsageErrorsExitTwoBeforeAnythingElse) {
    // Even without an API key the command line is checked first: status 2, the parser's text on
    // standard error, nothing on standard output.
    for (const std::vector<std::string>& argv :
         std::vector<std::vector<std::string>>{{"authorize", "a:b:c", "read", "Repo:2"},
                                               {"get", "--limit", "99999999999"},
                                               {"authorize", "User:1", "read", "Repo:2", "--context", ""},
                                               {"clear", "--confirm=yes"}}) {
        auto r = vek_test::run_cli(argv, {{"VEK_AUTH", std::nullopt}});
        EXPECT_EQ(r.status, 2) << argv[0];
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    }
    auto env =
        vek_test::run_cli({"authorize", "User:1", "read", "Repo:2"}, {{"VEK_CLI_FAIL_ON_DENY", "yes"}});
    EXPECT_EQ(env.status, 2);
    EXPECT_EQ(env.err, "error: invalid value 'yes' for '--fail-on-deny'\n  [possible values: true, false]\n\n"
                       "For more information, try '--help'.\n");
}

} // namespace
