#pragma once

// The fact-sync commands `reconcile` and `reconcile-start`, and the body of `experimental reconcile`.

#include <chrono>
#include <optional>
#include <string>

#include "args/grammar.hpp"
#include "commands/family.hpp"

namespace cli::commands {

struct ReconcileArgs {
    std::string config_file;
    bool perform_updates = false;
    bool summarized_output = false;
    std::chrono::seconds timeout{600};
    std::optional<std::chrono::seconds> query_timeout;
    bool use_saved_starting_point = false;
};

struct ReconcileStart {
    bool force = false;
    bool clear = false;
};

struct ExperimentalReconcileArgs {
    std::string config_file;
    bool perform_updates = false;
    bool summarized_output = false;
    std::chrono::seconds timeout{600};
};

extern const Family kSyncFamily;

// The `reconcile` subcommand of `experimental`: its grammar, its record and its body.
args::Command experimental_reconcile_command();
std::expected<ExperimentalReconcileArgs, CommandError>
experimental_reconcile_args(const args::Matches& matches);
Outcome run_experimental_reconcile(const ExperimentalReconcileArgs& args, const Cli& cli);

} // namespace cli::commands
