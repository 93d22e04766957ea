/*
 * Declares the program's top-level options on the root command and, once the arguments are parsed,
 * copies their values into one plain record. The two functions are tied together by the id strings
 * alone, so an id changed in one must change in the other. The declarations have to be on the
 * command before parsing; main then uses the record to set up logging, decide on the self-update
 * check and dispatch the subcommand.
 */
#include "global_options.hpp"

#include <algorithm>

#include <fmt/core.h>

#include <cli/client/settings.hpp>

namespace cli {

using args::Arg;
using args::ArgKind;

void declare_global_options(args::Command& root) {
    root.arg(Arg{.id = "disable_self_update_check",
                 .kind = ArgKind::Flag,
                 .long_name = "disable-self-update-check",
                 .help = "Skip checking for updates to the Vek CLI",
                 .env = "DISABLE_SELF_UPDATE_CHECK"});
    root.arg(Arg{.id = "debug_http",
                 .kind = ArgKind::Flag,
                 .long_name = "debug-http",
                 .help = "Print any HTTP requests that Vek CLI makes to the console",
                 .env = "VEK_DEBUG_HTTP",
                 .global = true});
    // Counted because repetition matters to the log level: none gives Info, one Debug, two or more
    // Trace.
    root.arg(Arg{.id = "verbose",
                 .kind = ArgKind::Count,
                 .short_name = 'v',
                 .long_name = "verbose",
                 .help = "Increase verbosity",
                 .global = true});
    // Takes precedence over verbose when the log filter is built; the default level becomes Error,
    // so error events still appear.
    root.arg(Arg{.id = "quiet",
                 .kind = ArgKind::Flag,
                 .short_name = 'q',
                 .long_name = "quiet",
                 .help = "Suppress all logging output",
                 .global = true});
    root.arg(Arg{.id = "vek_url",
                 .kind = ArgKind::Option,
                 .long_name = "vek-url",
                 .value_name = "VEK_URL",
                 .env = "VEK_URL",
                 .default_value = std::string(settings::kHostedServiceUrl),
                 .global = true});
    root.arg(Arg{.id = "vek_auth",
                 .kind = ArgKind::Option,
                 .long_name = "vek-auth",
                 .value_name = "VEK_AUTH",
                 .help = fmt::format("Go to {} to get this token", settings::kWebConsoleUrl),
                 .env = "VEK_AUTH",
                 .hide_env_value = true,
                 .global = true});
    root.arg(Arg{.id = "dns_servers",
                 .kind = ArgKind::Option,
                 .long_name = "dns-servers",
                 .value_name = "DNS_SERVERS",
                 .help = "Custom DNS Servers (for Vek and HTTP requests)",
                 .multiple = true,
                 .delimiter = ',',
                 .global = true});
    root.arg(Arg{.id = "ca_path",
                 .kind = ArgKind::Option,
                 .long_name = "ca-path",
                 .value_name = "CA_PATH",
                 .help = "Custom CA Path (for Vek and HTTP requests)",
                 .env = "VEK_CLI_CA_BUNDLE",
                 .global = true});
    root.arg(Arg{.id = "json",
                 .kind = ArgKind::Flag,
                 .long_name = "json",
                 .help = "Output logs as JSON",
                 .global = true});
}

Cli read_cli(const args::Matches& root) {
    Cli cli;
    cli.disable_self_update_check = root.flag("disable_self_update_check");
    cli.debug_http = root.flag("debug_http");
    // Clamped before the narrowing cast: 256 repetitions would otherwise wrap to 0 and read as no
    // verbosity, while here they give 255.
    cli.verbose = static_cast<std::uint8_t>(std::min(root.count("verbose"), 255U));
    cli.quiet = root.flag("quiet");
    // The fallback repeats the declared default, so the URL is set even if the matches hold no
    // value; the token and CA path below get no fallback.
    cli.connection.vek_url = root.value("vek_url").value_or(std::string(settings::kHostedServiceUrl));
    cli.connection.vek_auth = root.value("vek_auth");
    cli.connection.dns_servers = root.values("dns_servers");
    cli.connection.ca_path = root.value("ca_path");
    cli.json = root.flag("json");
    // Stays empty without a subcommand, in which case main prints the help and returns 0 instead
    // of dispatching.
    if (auto name = root.subcommand_name())
        cli.command = std::string(*name);
    return cli;
}

} // namespace cli
