#include <cstdio>

#include <fmt/core.h>

#include "commands/family.hpp"
#include "vek/build_info.hpp"

namespace cli::commands {

namespace {

void declare(args::Command& root) {
    root.subcommand(args::Command{.name = "version", .about = "build and other version information"});
}

bool owns(std::string_view name) {
    return name == "version";
}

Outcome run(const Invocation&) {
    std::string line = fmt::format("version: {} sha: {}\n", vek::kVersion, vek::kRevision);
    // A reader that went away (closed pipe) is no reason to fail.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
}

} // namespace

const Family kVersionFamily{"version", declare, owns, run};

} // namespace cli::commands
