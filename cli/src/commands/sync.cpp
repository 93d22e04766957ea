/*
 * Implements the commands that bring stored facts in line with a source database, and the one that
 * saves or clears a starting point for a later run. The family's run() turns parsed arguments into
 * a record and passes it to run_reconcile or run_reconcile_start. A reconcile needs a transport to
 * the service and a parsed configuration before it calls run_sync. The experimental variant is
 * exposed as three separate functions and shares the argument declarations, file reading and
 * transport with the stable one.
 */
#include "commands/sync.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/core.h>

#include "client/vek_sync.hpp"
#include "data_bindings/data_bindings.hpp"
#include "vek_sync/low.hpp"
#include "vek_sync/sync.hpp"

namespace cli::commands {

namespace {

constexpr std::string_view kReconcile = "reconcile";
constexpr std::string_view kReconcileStart = "reconcile-start";

// Whole seconds: an unsigned decimal integer, an optional leading plus sign.
std::expected<std::any, std::string> parse_seconds(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::unexpected(std::string("cannot parse integer from empty string"));
    // Stored as std::uint64_t, the type seconds_of and run() ask for when they read the option
    // back.
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::unexpected(std::string("invalid digit found in string"));
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. The maximum is
        // 18446744073709551615: with v at 1844674407370955161 a next digit of 5 still fits,
        // because (max - 5) / 10 equals v, while a 6 brings the limit down to 1844674407370955160
        // and is refused.
        if (v > (UINT64_MAX - d) / 10)
            return std::unexpected(std::string("number too large to fit in target type"));
        v = v * 10 + d;
    }
    return std::any(v);
}

// Both boxes are fixed text; only the sentence between them depends on the variant.
std::string summarized_long_help(bool experimental) {
    return fmt::format("Force result to be rendered as a count summary rather the full diff.\n"
                       "\n"
                       "If set, the result will always be printed as a count summary:\n"
                       "┌──────────────────────────────────────────────┐\n"
                       "│ has_role(User:_, String:admin, Tenant:_):    │\n"
                       "│   +2 -1                                      │\n"
                       "└──────────────────────────────────────────────┘\n"
                       "{}\n"
                       "┌──────────────────────────────────────────────┐\n"
                       "│ has_role(User:_, String:admin, Tenant:_):    │\n"
                       "│   + has_role(User:6, String:admin, Tenant:6) │\n"
                       "│   + has_role(User:7, String:admin, Tenant:7) │\n"
                       "│   - has_role(User:1, String:admin, Tenant:1) │\n"
                       "└──────────────────────────────────────────────┘",
                       experimental ? "rather than showing the full diff (when it is small enough):"
                                    : "rather than showing the full diff:");
}

// Declares what both reconcile variants accept. `experimental` decides just the environment
// variable of --perform-updates and the wording of the long help. The ids are read back by run()
// and experimental_reconcile_args, so a renamed id must be followed there.
void add_common_args(args::Command& cmd, bool experimental) {
    using args::Arg;
    using args::ArgKind;
    cmd.arg(Arg{.id = "config_file",
                .kind = ArgKind::Positional,
                .value_name = "CONFIG_FILE",
                .help = "Sync configuration file",
                .required = true})
        .arg(Arg{.id = "perform_updates",
                 .kind = ArgKind::Flag,
                 .long_name = "perform-updates",
                 .help = "If set, facts will be inserted into/deleted from Vek Cloud",
                 .env = experimental ? "" : "VEK_SYNC_PERFORM_UPDATES"})
        .arg(Arg{.id = "summarized_output",
                 .kind = ArgKind::Flag,
                 .long_name = "summarized-output",
                 .help = "Force result to be rendered as a count summary rather the full diff.",
                 .long_help = summarized_long_help(experimental)})
        .arg(Arg{.id = "timeout",
                 .kind = ArgKind::Option,
                 .long_name = "timeout",
                 .value_name = "TIMEOUT",
                 .help = "Timeout to perform reconcile operation after data is sent, in seconds",
                 .default_value = "600",
                 .parser = parse_seconds});
}

// The fallback applies when the option holds no value. For "timeout" the callers pass 600, the
// same number as the declared default, and the two should be kept equal.
std::chrono::seconds seconds_of(const args::Matches& m, std::string_view id, std::uint64_t fallback) {
    const auto* v = m.get<std::uint64_t>(id);
    const std::uint64_t s = v ? *v : fallback;
    // A limit beyond what the clock can add counts as no limit in practice.
    return std::chrono::seconds(std::min<std::uint64_t>(s, std::uint64_t{1} << 40));
}

void declare(args::Command& root) {
    using args::Arg;
    using args::ArgKind;
    args::Command reconcile{.name = std::string(kReconcile),
                            .about = "Reconcile facts in Vek Cloud against a source database"};
    add_common_args(reconcile, false);
    // These two options belong to the stable command alone. query_timeout is declared without a
    // default, so that run() can tell "not given" from a number and leave the queries unlimited.
    reconcile
        .arg(Arg{
            .id = "query_timeout",
            .kind = ArgKind::Option,
            .long_name = "query-timeout",
            .value_name = "QUERY_TIMEOUT",
            .help =
                "Per-query client-side timeout for source database queries, in seconds. If unset, queries "
                "run without a client-side limit",
            .parser = parse_seconds})
        .arg(Arg{.id = "use_saved_starting_point",
                 .kind = ArgKind::Flag,
                 .long_name = "use-saved-starting-point",
                 .help = "See `reconcile-start` command"});
    root.subcommand(std::move(reconcile));
    root.subcommand(args::Command{
        .name = std::string(kReconcileStart),
        .about = "Manually mark \"now\" as the starting point for Vek Sync, to use later with "
                 "`reconcile --use-saved-starting-point`. This is an advanced feature intended for "
                 "rare or specialized use cases"}
                        .arg(Arg{.id = "force",
                                 .kind = ArgKind::Flag,
                                 .short_name = 'f',
                                 .long_name = "force",
                                 .help = "Save a new starting point even if an unused one already exists",
                                 .conflicts_with = {"clear"}})
                        .arg(Arg{.id = "clear",
                                 .kind = ArgKind::Flag,
                                 .short_name = 'c',
                                 .long_name = "clear",
                                 .help = "Clear the saved starting point, if it exists",
                                 .conflicts_with = {"force"}}));
}

// Must accept exactly the names that declare() adds: a name missing here would parse and then be
// rejected by the dispatcher as unrecognized.
bool owns(std::string_view command) {
    return command == kReconcile || command == kReconcileStart;
}

std::expected<client::SyncTransport, std::string> make_transport(const Cli& cli) {
    auto client = client::AsyncApiClient::create(cli.connection, std::cout);
    if (!client)
        return std::unexpected(std::move(client.error()));
    // The transport holds the asynchronous client together with a function that makes a plain
    // transport when called. That function keeps its own copy of the connection settings, so it
    // does not depend on `cli` staying alive.
    client::SyncTransport sync{std::move(*client),
                               [connection = cli.connection] { return client::plain_transport(connection); }};
    return sync;
}

std::expected<std::string, std::string> read_config(const std::string& path) {
    // Binary mode hands the bytes to the YAML reader without any newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    std::ostringstream text;
    // For an empty file this sets the fail flag of `text`, which nobody tests, so the result is an
    // empty string and the configuration reader gets to judge it.
    text << in.rdbuf();
    if (in.bad())
        return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    return text.str();
}

// The transport is made before the configuration is read, so with both at fault the user sees the
// connection error. The strict reader is used here, unlike in the experimental variant.
Outcome run_reconcile(const ReconcileArgs& args, const Cli& cli) {
    auto sync = make_transport(cli);
    if (!sync)
        return std::unexpected(failure(sync.error()));
    auto text = read_config(args.config_file);
    if (!text)
        return std::unexpected(failure(text.error()));
    auto config = data_bindings::DataBindingConfig::from_yaml_for_sync_strict(*text);
    if (!config)
        return std::unexpected(failure(config.error().to_string()));
    // An absent query time-out stays nullopt and is not turned into zero. A given one is converted
    // from seconds to nanoseconds, so 30 becomes 30000000000.
    vek_sync::SyncOptions options{
        .timeout = args.timeout,
        .query_timeout =
            args.query_timeout ? std::optional<std::chrono::nanoseconds>(*args.query_timeout) : std::nullopt,
        .perform_updates = args.perform_updates,
        .summarized_output = args.summarized_output,
        .use_saved_starting_point = args.use_saved_starting_point,
    };
    // run_sync gets the global JSON setting here; the experimental variant passes false instead.
    if (auto ran = vek_sync::run_sync(*sync, *config, options, cli.json); !ran)
        return std::unexpected(failure(ran.error()));
    return {};
}

Outcome run_reconcile_start(const ReconcileStart& args, const Cli& cli) {
    auto sync = make_transport(cli);
    if (!sync)
        return std::unexpected(failure(sync.error()));
    // `clear` is looked at first and `force` matters only when saving. The grammar declares the
    // two flags as conflicting, so no combination needs handling here.
    auto done = args.clear ? vek_sync::low::clear_starting_point()
                           : vek_sync::low::save_starting_point(*sync, args.force);
    if (!done)
        return std::unexpected(failure(done.error().to_string()));
    return {};
}

Outcome run(const Invocation& invocation) {
    const args::Matches& m = invocation.matches;
    // Handled first because reconcile-start declares no config_file, and asking for one below
    // would end in a usage error. Since owns() accepts two names, whatever gets past this test is
    // `reconcile`.
    if (invocation.name == kReconcileStart)
        return run_reconcile_start(ReconcileStart{m.flag("force"), m.flag("clear")}, invocation.cli);
    auto config = m.required_value("config_file");
    if (!config)
        return std::unexpected(usage_error(config.error()));
    ReconcileArgs args{.config_file = *config,
                       .perform_updates = m.flag("perform_updates"),
                       .summarized_output = m.flag("summarized_output"),
                       .timeout = seconds_of(m, "timeout", 600),
                       .query_timeout = std::nullopt,
                       .use_saved_starting_point = m.flag("use_saved_starting_point")};
    // Set only when the user gave the option. The fallback of 0 is therefore never used:
    // seconds_of finds the same value that this test just found.
    if (m.get<std::uint64_t>("query_timeout"))
        args.query_timeout = seconds_of(m, "query_timeout", 0);
    return run_reconcile(args, invocation.cli);
}

} // namespace

// The entry the family table points to. A const object is private to its source file unless an
// extern declaration comes before it, so the declaration in an included header has to stay.
const Family kSyncFamily{"sync", declare, owns, run};

// Returns the command instead of adding it to a root, which leaves its place in the grammar to the
// caller. It has the common arguments only, without a query time-out or a saved starting point.
args::Command experimental_reconcile_command() {
    args::Command cmd{.name = "reconcile",
                      .about = "Reconcile facts in Vek Cloud against a Postgres database",
                      .long_about =
                          "Reconcile facts in Vek Cloud against a Postgres database.\n\nThis is very much "
                          "a work in progress (particularly the configuration file format) so please let "
                          "us know in https://vek.dev/community if you're interested in learning more."};
    add_common_args(cmd, true);
    return cmd;
}

// The counterpart of the command above: it reads back the four common arguments by their ids. A
// missing configuration path comes back as a usage error, which the dispatcher turns into status
// 2.
std::expected<ExperimentalReconcileArgs, CommandError> experimental_reconcile_args(const args::Matches& m) {
    auto config = m.required_value("config_file");
    if (!config)
        return std::unexpected(usage_error(config.error()));
    return ExperimentalReconcileArgs{.config_file = *config,
                                     .perform_updates = m.flag("perform_updates"),
                                     .summarized_output = m.flag("summarized_output"),
                                     .timeout = seconds_of(m, "timeout", 600)};
}

// Reads and parses the configuration before it makes the transport, so a bad file is reported
// without a client being created. This is the reverse of run_reconcile.
Outcome run_experimental_reconcile(const ExperimentalReconcileArgs& args, const Cli& cli) {
    auto text = read_config(args.config_file);
    if (!text)
        return std::unexpected(failure(text.error()));
    auto config = data_bindings::DataBindingConfig::from_yaml_for_sync(*text);
    if (!config)
        return std::unexpected(failure(config.error().to_string()));
    auto sync = make_transport(cli);
    if (!sync)
        return std::unexpected(failure(sync.error()));
    // The query time-out and the saved starting point keep the defaults of SyncOptions, because
    // this variant has no arguments for them.
    vek_sync::SyncOptions options;
    options.timeout = args.timeout;
    options.perform_updates = args.perform_updates;
    options.summarized_output = args.summarized_output;
    if (auto ran = vek_sync::run_sync(*sync, *config, options, false); !ran)
        return std::unexpected(failure(ran.error()));
    return {};
}

} // namespace cli::commands
