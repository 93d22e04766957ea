#include "cli/main.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <cli/client/http.hpp>

#include "args/grammar.hpp"
#include "commands/family.hpp"
#include "global_options.hpp"
#include "logging/subscriber.hpp"
#include "self_update.hpp"

namespace cli {

namespace {

void write_all(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

int run_main(int argc, char** argv) {
    // A write to a closed pipe fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The TLS library and the HTTP transport are set up once, before any thread exists.
    client::init_transport();

    // Nothing may log, touch files or the network before the command line is
    // known to be good.
    const args::Command root = commands::grammar();
    const args::Environment env = args::process_environment();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto matches = args::parse(root, arguments, env);
    if (!matches) {
        write_all(matches.error().kind == args::ParseStop::Kind::Help ? stdout : stderr,
                  matches.error().text);
        return matches.error().exit_status();
    }

    const Cli cli = read_cli(*matches);
    logging::init(cli.verbose, cli.quiet, cli.debug_http, cli.json);

    if (!cli.disable_self_update_check)
        self_update::check();

    if (!cli.command) {
        const args::Command* path[] = {&root};
        write_all(stdout, args::render_help(path, true, env));
        return 0;
    }
    return commands::dispatch(cli, *matches);
}

} // namespace cli
