#include <array>
#include <cstdio>

#include <fmt/core.h>

#include "commands/family.hpp"
#include "commands/offline.hpp"
#include "failure_helpers.hpp"

namespace cli::commands {

namespace {

// Help order: the online commands, then the offline, sync and experimental
// ones, and `version` last.
const std::array<const Family*, 3> kFamilies = {
    &kOfflineFamily,
    &kExperimentalFamily,
    &kVersionFamily,
};

} // namespace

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
    if (outcome.error().kind == CommandError::Kind::Usage) {
        std::fflush(stdout);
        fmt::print(stderr, "error: {}\n", outcome.error().message);
        return 2;
    }
    failure_helpers::exit_with_error(outcome.error().message);
}

} // namespace cli::commands
