#pragma once

// The top level of the command line: the global options with their
// environment fallbacks, read into `Cli`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cli/client/api_client.hpp>

#include "args/grammar.hpp"

namespace cli {

// What the service clients are built from.
using client::ConnectionConfig;

struct Cli {
    bool disable_self_update_check = false;
    bool debug_http = false;
    std::uint8_t verbose = 0;
    bool quiet = false;
    ConnectionConfig connection;
    bool json = false;
    // The top-level subcommand's name; its own arguments stay in the parser's
    // matches, which the command family turns into its record.
    std::optional<std::string> command;
};

// Adds the global options to the top-level command, in their help order.
void declare_global_options(args::Command& root);

Cli read_cli(const args::Matches& root);

} // namespace cli
