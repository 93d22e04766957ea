/*
 * Builds the command-line grammar from a table of command families and hands a parsed command to
 * the family that owns its name. grammar() and dispatch() walk the same table, so one entry there
 * makes a family both known and runnable. dispatch() turns the outcome into the exit status: 0 for
 * success, 2 for a usage error, 1 for other errors.
 */
#include <array>
#include <cstdio>

#include <fmt/core.h>

#include "commands/family.hpp"
#include "commands/offline.hpp"
#include "commands/online.hpp"
#include "commands/sync.hpp"
#include "failure_helpers.hpp"

namespace cli::commands {

namespace {

// Help order: the online commands, then the offline, sync and experimental
// ones, and `version` last.
const std::array<const Family*, 5> kFamilies = {
    &kOnlineFamily, &kOfflineFamily, &kSyncFamily, &kExperimentalFamily, &kVersionFamily,
};

} // namespace

// The array's size is written by hand: raising it without adding an entry leaves a null pointer,
// which the loops below would dereference.
std::span<const Family* const> families() {
    return kFamilies;
}

args::Command grammar() {
    args::Command root{.name = "vek-cloud"};
    declare_global_options(root);
    for (const Family* f : families())
        f->declare(root);
    return root;
}

int dispatch(const Cli& cli, const args::Matches& root) {
    const args::Matches* sub = root.subcommand();
    std::optional<std::string_view> name = root.subcommand_name();
    Outcome outcome;
    if (sub == nullptr || !name) {
        outcome = std::unexpected(usage_error("a subcommand is required but one was not provided"));
    } else {
        const Family* owner = nullptr;
        // The loop does not stop at a match, so if two families claimed one name, the later would
        // run.
        for (const Family* f : families())
            if (f->owns(*name))
                owner = f;
        if (owner == nullptr)
            outcome =
                std::unexpected(usage_error(fmt::format("the subcommand '{}' wasn't recognized", *name)));
        else
            outcome = owner->run(Invocation{*name, *sub, cli});
    }
    if (outcome)
        return 0;
    const CommandError& error = outcome.error();
    switch (error.kind) {
    case CommandError::Kind::Usage:
        std::fflush(stdout);
        fmt::print(stderr, "error: {}\n", error.message);
        return 2;
    // Adds no message of its own; only the status is left to give.
    case CommandError::Kind::Reported:
        break;
    case CommandError::Kind::Failure:
        failure_helpers::log_error(error.message);
        break;
    }
    // Whatever the command already printed still reaches its reader.
    std::fflush(nullptr);
    return 1;
}

} // namespace cli::commands
