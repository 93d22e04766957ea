#include "failure_helpers.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "cli/client/redact.hpp"
#include "style.hpp"

namespace cli::failure_helpers {

std::string format_error_chain(const ErrorChain& error) {
    std::string out = error.message();
    for (const std::string& cause : error.causes())
        out += "\n\nCaused by: " + cause;
    return out;
}

void exit_with_error(std::string_view message) {
    if (base::log::enabled(base::log::Level::Error, kTarget)) {
        std::string prefix =
            style::paint(style::Stream::Stdout, "Error: ", {.fg = style::Color::Red, .bold = true});
        // Error texts quote URLs; a service address given as user:password@host must not show them.
        base::log::emit(base::log::Level::Error, kTarget, prefix + client::redact_url_user_info(message));
    }
    // Whatever the command already printed still reaches its reader.
    std::fflush(nullptr);
    std::_Exit(1);
}

void exit_with_error_chain(const ErrorChain& error) {
    exit_with_error(format_error_chain(error));
}

} // namespace cli::failure_helpers
