#include "cli/main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <cli/client/http.hpp>
#include <reconcile/mongodb.hpp>

#include "args/grammar.hpp"
#include "commands/family.hpp"
#include "failure_helpers.hpp"
#include "global_options.hpp"
#include "logging/subscriber.hpp"
#include "self_update.hpp"

namespace cli {

namespace {

void write_all(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int run(int argc, char** argv, bool& logging_ready);

// Ends the process with status 1 and `message`: through the fatal path once logging is set up, straight to
// standard error before.
[[noreturn]] void give_up(bool logging_ready, std::string_view message) {
    if (logging_ready)
        failure_helpers::exit_with_error(message);
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(nullptr);
    std::_Exit(1);
}

} // namespace

int run_main(int argc, char** argv) {
    // Whatever escapes a command (running out of memory above all) ends it with a message and status 1
    // instead of an abort.
    bool logging_ready = false;
    try {
        return run(argc, argv, logging_ready);
    } catch (const std::bad_alloc&) {
        give_up(logging_ready, "out of memory");
    } catch (const std::exception& e) {
        give_up(logging_ready, std::string("internal error: ") + e.what());
    } catch (...) {
        give_up(logging_ready, "internal error");
    }
}

namespace {

int run(int argc, char** argv, bool& logging_ready) {
    // A write to a closed pipe fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    reconcile::mongodb::release_driver_statistics_name();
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
    logging_ready = true;

    if (!cli.disable_self_update_check)
        self_update::check();

    if (!cli.command) {
        const args::Command* path[] = {&root};
        write_all(stdout, args::render_help(path, true, env));
        return 0;
    }
    return commands::dispatch(cli, *matches);
}

} // namespace

} // namespace cli
