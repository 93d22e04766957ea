// The command-line grammar in-process, against a small grammar shaped like the
// program's subcommands, with an injected environment.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "args/grammar.hpp"
#include "commands/family.hpp"
#include "global_options.hpp"
#include "value_sets.hpp"

namespace {

using cli::args::Arg;
using cli::args::ArgKind;
using cli::args::Command;
using cli::args::Matches;
using cli::args::ParseStop;

// The returned lookup owns its map, moved into the closure, so it does not depend on the argument
// passed in. A name that is absent gives nullopt, which stays distinct from a variable set to an
// empty string.
cli::args::Environment env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// Accepts plain ASCII digits, so a sign or a space is refused like a letter. An empty string
// passes through the loop untouched and is caught at the return, where it gets an error text of
// its own.
std::expected<int, std::string> parse_number(std::string_view s) {
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::unexpected("invalid digit found in string");
        // For "10" the total goes 0, 1, 10; "ten" never gets here, since its first letter already
        // ended the parse.
        n = n * 10 + (c - '0');
    }
    return s.empty()
               ? std::expected<int, std::string>(std::unexpected("cannot parse integer from empty string"))
               : std::expected<int, std::string>(n);
}

// Holds one example of each shape the tests need: a repeatable positional, a delimited option, a
// typed option, conflicting flags, a flag backed by the environment, a default, a required option
// and a group. An Arg declared without a kind serves as a flag here. Changing a name or an id
// changes the error texts the tests compare.
Command sample_grammar() {
    // The program's global options and `version`, with commands of its own beside them.
    Command root{.name = "vek-cloud"};
    cli::declare_global_options(root);
    cli::commands::kVersionFamily.declare(root);
    // Two settings let --include take several values: the delimiter splits "facts,resources" in
    // two, and `many_values` lets a single --include go on taking the words after it. A file name
    // therefore has to come before --include, or another option has to stand between them.
    root.subcommand(Command{.name = "generate-types", .about = "generate types"}
                        .arg(Arg{.id = "language",
                                 .kind = ArgKind::Positional,
                                 .value_name = "LANGUAGE",
                                 .required = true,
                                 .possible_values = cli::type_language_values()})
                        .arg(Arg{.id = "files",
                                 .kind = ArgKind::Positional,
                                 .value_name = "FILES",
                                 .required = true,
                                 .multiple = true})
                        .arg(Arg{.id = "include",
                                 .kind = ArgKind::Option,
                                 .long_name = "include",
                                 .multiple = true,
                                 .many_values = true,
                                 .delimiter = ',',
                                 .possible_values = cli::generate_types_include_values()}));
    // `predicate` is an optional positional that takes one value, so a second bare word is an
    // unexpected argument. `limit` has no value name of its own, and messages show it as <LIMIT>,
    // after its id.
    root.subcommand(Command{.name = "get"}
                        .arg(Arg{.id = "predicate", .kind = ArgKind::Positional})
                        .arg(Arg{.id = "limit",
                                 .kind = ArgKind::Option,
                                 .long_name = "limit",
                                 .parser = [](std::string_view s) -> std::expected<std::any, std::string> {
                                     auto n = parse_number(s);
                                     // The text returned here is what the user reads after the
                                     // colon in "invalid value 'ten' for '--limit <LIMIT>':
                                     // invalid digit found in string".
                                     if (!n)
                                         return std::unexpected(n.error());
                                     // The std::any receives an int, so the value has to be read
                                     // back with get<int>; another type would not match what is
                                     // stored.
                                     return *n;
                                 }}));
    // Conflicts name the other argument by its id, not by its spelling on the command line. Both
    // flags name each other here, while in `reconcile` below just one side does.
    root.subcommand(
        Command{.name = "reconcile-start"}
            .arg(Arg{.id = "force", .short_name = 'f', .long_name = "force", .conflicts_with = {"clear"}})
            .arg(Arg{.id = "clear", .short_name = 'c', .long_name = "clear", .conflicts_with = {"force"}}));
    // `perform_updates` can be switched on by its variable as well as by the flag. The default of
    // `timeout` is text and has no parser, so it is read back as the string "600". Its conflict
    // uses the id `no_timeout`, with an underscore, though the flag is typed --no-timeout.
    root.subcommand(Command{.name = "reconcile"}
                        .arg(Arg{.id = "config_file",
                                 .kind = ArgKind::Positional,
                                 .value_name = "CONFIG_FILE",
                                 .required = true})
                        .arg(Arg{.id = "perform_updates",
                                 .long_name = "perform-updates",
                                 .env = "VEK_SYNC_PERFORM_UPDATES"})
                        .arg(Arg{.id = "timeout",
                                 .kind = ArgKind::Option,
                                 .long_name = "timeout",
                                 .default_value = "600",
                                 .conflicts_with = {"no_timeout"}})
                        .arg(Arg{.id = "no_timeout", .long_name = "no-timeout"}));
    // Without a value name, the usage text shows <DATA_BINDINGS>, the id in capitals.
    root.subcommand(Command{.name = "list-local"}.arg(Arg{.id = "data_bindings",
                                                          .kind = ArgKind::Option,
                                                          .short_name = 'd',
                                                          .long_name = "data-bindings",
                                                          .required = true}));
    // A group of its own: the program's real groups have their own tests.
    root.subcommand(Command{.name = "group", .subcommand_required = true}.subcommand(Command{.name = "mcp"}));
    return root;
}

// `argv` starts at the first argument, without the program name. The environment is empty unless a
// test passes one, so variables set on the machine running the tests cannot change a result.
std::expected<Matches, ParseStop> parse(std::vector<std::string> argv,
                                        std::map<std::string, std::string> env = {}) {
    // Built on the first call and shared by the later ones; it is const, so one test cannot alter
    // the grammar for the next.
    static const Command root = sample_grammar();
    return cli::args::parse(root, argv, env_of(std::move(env)));
}

TEST(Args, GlobalOptionsIntoCli) {
    // Global options stand on both sides of the subcommand, list values come in both the separate
    // and the `=` form, and the URL is given twice, by argument and by variable, to show which one
    // wins.
    auto m =
        parse({"-vvv", "get", "-v", "--json", "--dns-servers", "1.1.1.1,2.2.2.2", "--dns-servers=3.3.3.3",
               "--vek-url", "http://localhost:8080"},
              {{"VEK_URL", "https://env.example"}, {"VEK_AUTH", "key"}, {"VEK_CLI_CA_BUNDLE", "/ca.pem"}});
    ASSERT_TRUE(m) << m.error().text;
    cli::Cli c = cli::read_cli(*m);
    // Three from -vvv before the subcommand and one from -v after it: the counts of both places
    // are added.
    EXPECT_EQ(c.verbose, 4);
    EXPECT_TRUE(c.json);
    EXPECT_FALSE(c.quiet);
    // The first --dns-servers is split at its comma and the second occurrence adds to the list
    // instead of replacing it, so the order of typing is kept.
    EXPECT_EQ(c.connection.dns_servers, (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
    // The argument beats VEK_URL, which was set to another address.
    EXPECT_EQ(c.connection.vek_url, "http://localhost:8080");
    // The key and the bundle path below were not given as arguments, so their variables fill them.
    EXPECT_EQ(c.connection.vek_auth, "key");
    EXPECT_EQ(c.connection.ca_path, "/ca.pem");
    EXPECT_EQ(c.command, "get");
}

TEST(Args, DefaultsWithoutArguments) {
    // The root does not demand a subcommand, unlike `group`, so an empty command line parses and
    // leaves `command` unset.
    auto m = parse({});
    ASSERT_TRUE(m);
    cli::Cli c = cli::read_cli(*m);
    EXPECT_EQ(c.connection.vek_url, "https://cloud.vek.dev");
    EXPECT_FALSE(c.connection.vek_auth);
    EXPECT_TRUE(c.connection.dns_servers.empty());
    EXPECT_FALSE(c.command);
    EXPECT_EQ(c.verbose, 0);
}

TEST(Args, VerboseSaturates) {
    // 300 is past the 255 at which the count stops; an eight-bit counter that wrapped would end at
    // 300 - 256 = 44 and make the program quieter than asked.
    std::vector<std::string> argv(300, "-v");
    // -q is accepted beside -v and takes nothing off the count.
    argv.push_back("-q");
    auto m = parse(argv);
    ASSERT_TRUE(m);
    EXPECT_EQ(cli::read_cli(*m).verbose, 255);
}

TEST(Args, ManyValuesWithDelimiterAndPossibleValues) {
    // One occurrence with a comma and two occurrences with a value apiece have to give the same
    // list. The file comes before --include in both, or it would be read as one more value.
    for (auto argv :
         {std::vector<std::string>{"generate-types", "typescript", "a.zarn", "--include", "facts,resources"},
          std::vector<std::string>{"generate-types", "typescript", "a.zarn", "--include", "facts",
                                   "--include", "resources"}}) {
        auto m = parse(argv);
        ASSERT_TRUE(m) << m.error().text;
        const Matches& sub = *m->subcommand();
        EXPECT_EQ(sub.values("include"), (std::vector<std::string>{"facts", "resources"}));
        EXPECT_EQ(sub.values("files"), std::vector<std::string>{"a.zarn"});
    }
    // Values after --include up to the next option are all kinds.
    auto m = parse({"generate-types", "typescript", "--include", "facts", "a.zarn"});
    // The file name was taken as a value of --include, so the error is about that value and its
    // allowed set and not about the missing FILES.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, "error: invalid value 'a.zarn' for '--include <INCLUDE>'\n"
                              "  [possible values: facts, queries, resources]\n\n"
                              "For more information, try '--help'.\n");
}

// Covers the ways a value gets into the matches other than as plain text from the command line:
// through a parser, from a variable and from a default.
TEST(Args, TypedValuesAndDefaults) {
    auto m = parse({"get", "has_role", "--limit", "10"});
    ASSERT_TRUE(m);
    // get<int> hands back a pointer, so it is checked for null before the next line reads through
    // it.
    ASSERT_NE(m->subcommand()->get<int>("limit"), nullptr);
    EXPECT_EQ(*m->subcommand()->get<int>("limit"), 10);

    // No --perform-updates is typed; the text "true" in the variable is enough to set the flag.
    // The text "1" is refused, as UsageErrors shows.
    auto r = parse({"reconcile", "c.yaml"}, {{"VEK_SYNC_PERFORM_UPDATES", "true"}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->subcommand()->flag("perform_updates"));
    EXPECT_EQ(r->subcommand()->value("timeout"), "600");
    // A default is no conflict; a given value is.
    EXPECT_TRUE(parse({"reconcile", "c.yaml", "--no-timeout"}));
    // The conflict is declared on `timeout` alone, yet it also holds when --no-timeout is typed
    // first.
    EXPECT_FALSE(parse({"reconcile", "c.yaml", "--no-timeout", "--timeout", "5"}));
    EXPECT_EQ(r->subcommand()->required_value("config_file"), "c.yaml");
    // The grammar declares no argument with this id. The caller gets an error that names the id,
    // as it would for an argument nobody supplied.
    EXPECT_EQ(r->subcommand()->required_value("missing").error(),
              "the following required argument was not provided: missing");
}

// Runs a table of bad command lines and checks kind, exit status and first line for each. The
// lines that follow, with usage and hint, are compared in full for one case at the end.
TEST(Args, UsageErrors) {
    // `first_line` is written without its newline, since the comparison cuts the text just before
    // it.
    struct Case {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string first_line;
    };
    // Some rows depend on fine points. "-1" looks like an option, so --limit is left without a
    // value and the number parser is not reached. "-fc" is two short flags in one word and
    // conflicts just as "-f -c" does. Possible values are case-sensitive, so "TypeScript" fails.
    // --disable-self-update-check is accepted before `version` and refused after it, as it is not
    // passed down to subcommands. -q may be given once, where -v may repeat.
    const std::vector<Case> cases = {
        {{"get", "--limit", "ten"},
         {},
         "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        {{"get", "--limit"}, {}, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
        {{"get", "--limit", "-1"},
         {},
         "error: a value is required for '--limit <LIMIT>' but none was supplied"},
        {{"get", "a", "b"}, {}, "error: unexpected argument 'b' found"},
        {{"reconcile-start", "-f", "-c"}, {}, "error: the argument '--force' cannot be used with '--clear'"},
        {{"reconcile-start", "-fc"}, {}, "error: the argument '--force' cannot be used with '--clear'"},
        {{"reconcile"}, {}, "error: the following required arguments were not provided:"},
        {{"reconcile", "c.yaml"},
         {{"VEK_SYNC_PERFORM_UPDATES", "1"}},
         "error: invalid value '1' for '--perform-updates'"},
        {{"list-local"}, {}, "error: the following required arguments were not provided:"},
        {{"generate-types", "TypeScript", "a.zarn"},
         {},
         "error: invalid value 'TypeScript' for '<LANGUAGE>'"},
        {{"generate-types", "typescript"}, {}, "error: the following required arguments were not provided:"},
        {{"--disable-self-update-check", "version", "--disable-self-update-check"},
         {},
         "error: unexpected argument '--disable-self-update-check' found"},
        {{"version", "--version"}, {}, "error: unexpected argument '--version' found"},
        {{"version", "-q", "-q"}, {}, "error: the argument '--quiet' cannot be used multiple times"},
    };
    for (const Case& c : cases) {
        auto m = parse(c.argv, c.env);
        // The expected line is printed on failure because it is what tells the rows apart.
        ASSERT_FALSE(m) << c.first_line;
        EXPECT_EQ(m.error().kind, ParseStop::Kind::Usage);
        EXPECT_EQ(m.error().exit_status(), 2);
        // Keeps what stands before the first newline; a text without one would be compared whole,
        // as find then gives npos.
        EXPECT_EQ(m.error().text.substr(0, m.error().text.find('\n')), c.first_line);
    }
    // The same arguments are a row of the table above, which has already asserted that they fail,
    // so error() can be read without a new check.
    auto missing = parse({"list-local"});
    EXPECT_EQ(missing.error().text,
              "error: the following required arguments were not provided:\n"
              "  --data-bindings <DATA_BINDINGS>\n\n"
              "Usage: vek-cloud list-local [OPTIONS] --data-bindings <DATA_BINDINGS>\n\n"
              "For more information, try '--help'.\n");
}

// A group called without its subcommand prints its help, but the stop still counts as a usage
// error. The text therefore opens with "Usage:" and not with "error:"; `group` has no description
// that would come before that line.
TEST(Args, SubcommandRequiredShowsItsHelpAsUsageError) {
    auto m = parse({"group"});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ParseStop::Kind::Usage);
    EXPECT_TRUE(m.error().text.starts_with("Usage: vek-cloud group [OPTIONS] <COMMAND>\n")) << m.error().text;
    auto ok = parse({"group", "mcp"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->subcommand()->subcommand_name(), "mcp");
}

// After "--" the word is a plain positional and lands in `predicate`. Without it, "get --limit"
// fails for want of a value, as in UsageErrors.
TEST(Args, DoubleDashEndsOptions) {
    auto m = parse({"get", "--", "--limit"});
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->subcommand()->value("predicate"), "--limit");
}

TEST(Args, HelpStopsWithStatusZero) {
    // Help is found at the root, after a subcommand and inside a cluster: in "-vh" the v is taken
    // as a flag and the h still stops the parse. It arrives on the error side of the result, told
    // from a real error by its kind and its zero status.
    for (auto argv : {std::vector<std::string>{"-h"}, std::vector<std::string>{"get", "--help"},
                      std::vector<std::string>{"get", "-vh"}}) {
        auto m = parse(argv);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, ParseStop::Kind::Help);
        EXPECT_EQ(m.error().exit_status(), 0);
    }
}

// Uses a small grammar of its own, so a new option in the program does not disturb the exact
// layouts compared here.
TEST(Args, HelpLayout) {
    Command root{.name = "tool"};
    root.arg(Arg{.id = "json", .long_name = "json", .help = "Output logs as JSON", .global = true});
    root.subcommand(
        Command{.name = "policy", .about = "read the policy"}
            .arg(Arg{.id = "force", .short_name = 'f', .long_name = "force", .help = "ignore failing tests"})
            .arg(Arg{.id = "format",
                     .kind = ArgKind::Option,
                     .long_name = "format",
                     .value_name = "FORMAT",
                     .help = "diff format",
                     .default_value = "pretty",
                     .possible_values = {{"unified", "Unified diff"}, {"pretty", "Pretty diff"}}})
            .arg(Arg{.id = "files",
                     .kind = ArgKind::Positional,
                     .value_name = "FILES",
                     .help = "files",
                     .multiple = true}));
    // The path runs from the root to the command whose help is wanted. It points into
    // `root.subcommands`, so it is taken after the last subcommand was added; adding another could
    // move the element.
    const Command* path[] = {&root, &root.subcommands[0]};
    auto env = env_of({});
    // The short form puts each help text in a column set by the widest entry, "--format <FORMAT>".
    // The global --json comes from the root, and --help is added without being declared.
    // Descriptions of the possible values are left out.
    EXPECT_EQ(cli::args::render_help(path, false, env),
              "read the policy\n\n"
              "Usage: tool policy [OPTIONS] [FILES]...\n\n"
              "Arguments:\n"
              "  [FILES]...  files\n\n"
              "Options:\n"
              "  -f, --force            ignore failing tests\n"
              "      --format <FORMAT>  diff format [default: pretty] "
              "[possible values: unified, pretty]\n"
              "      --json             Output logs as JSON\n"
              "  -h, --help             Print help (see more with '--help')\n");
    // The long form puts help on its own lines, ten spaces in, with blank lines between entries.
    // Possible values now show their descriptions, and "pretty:" gets a second space so that its
    // text lines up with that of "unified:".
    EXPECT_EQ(cli::args::render_help(path, true, env), "read the policy\n\n"
                                                       "Usage: tool policy [OPTIONS] [FILES]...\n\n"
                                                       "Arguments:\n"
                                                       "  [FILES]...\n"
                                                       "          files\n\n"
                                                       "Options:\n"
                                                       "  -f, --force\n"
                                                       "          ignore failing tests\n\n"
                                                       "      --format <FORMAT>\n"
                                                       "          diff format\n\n"
                                                       "          [default: pretty]\n\n"
                                                       "          Possible values:\n"
                                                       "          - unified: Unified diff\n"
                                                       "          - pretty:  Pretty diff\n\n"
                                                       "      --json\n"
                                                       "          Output logs as JSON\n\n"
                                                       "  -h, --help\n"
                                                       "          Print help (see a summary with '-h')\n");
}

} // namespace
