#pragma once

// Command families: each one declares its subcommands in the grammar and runs
// them. A family lives in its own file in this folder and is listed once, in
// `registry.cpp`; the start-up knows nothing else about commands.
//
// Adding a family (or a command to one):
//   1. in <family>.cpp, add the subcommands to `declare` (help order) and
//      their names to `owns`;
//   2. in `run`, turn the matches into the command's record and run it, on
//      whatever thread or runtime the family needs;
//   3. declare the `Family` constant below and list it in `registry.cpp`.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "args/grammar.hpp"
#include "global_options.hpp"

namespace cli::commands {

struct CommandError {
    enum class Kind {
        Failure, // printed by the fatal path: "Error: ..." and status 1
        Usage,   // the matches do not fit the command's record: status 2
    } kind;
    std::string message;
};

inline CommandError failure(std::string message) {
    return {CommandError::Kind::Failure, std::move(message)};
}
inline CommandError usage_error(std::string message) {
    return {CommandError::Kind::Usage, std::move(message)};
}

using Outcome = std::expected<void, CommandError>;

struct Invocation {
    std::string_view name;        // the top-level subcommand
    const args::Matches& matches; // its own arguments (and its subcommand's)
    const Cli& cli;               // the global options
};

struct Family {
    std::string_view name;
    void (*declare)(args::Command& root);
    bool (*owns)(std::string_view command);
    Outcome (*run)(const Invocation& invocation);
};

// In help order; the start-up walks this list.
std::span<const Family* const> families();

// The whole command line: global options and every family's subcommands.
args::Command grammar();

// Runs the top-level subcommand through its family and returns the exit
// status; a failure goes to the fatal path and does not return.
int dispatch(const Cli& cli, const args::Matches& root);

extern const Family kExperimentalFamily;
extern const Family kVersionFamily;

} // namespace cli::commands
