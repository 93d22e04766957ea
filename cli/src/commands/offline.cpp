#include "commands/offline.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "api/validation.hpp"
#include "base/log.hpp"
#include "commands/family.hpp"
#include "failure_helpers.hpp"
#include "feature_flags/feature_flags.hpp"
#include "typescript/generate.hpp"
#include "zarn_core/diagnostic.hpp"

namespace cli::commands::offline {

namespace {

template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

constexpr std::string_view kValidated = "Policy validated successfully.\n";

void print(std::string_view text) {
    // A reader that went away (closed pipe) is no reason to fail.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Ends the process with status 1 after the command's own report, without the fatal path's line.
[[noreturn]] void exit_failed() {
    std::fflush(nullptr);
    std::_Exit(1);
}

void run_validate(const Validate& command) {
    if (validate_policy(command.files).no_warnings)
        print(kValidated);
}

void run_generate_types(const GenerateTypes& command) {
    typescript::Kinds kinds;
    for (GenerateTypesInclude kind : command.include) {
        kinds.facts |= kind == GenerateTypesInclude::Facts;
        kinds.queries |= kind == GenerateTypesInclude::Queries;
        kinds.resources |= kind == GenerateTypesInclude::Resources;
    }
    if (command.include.empty())
        kinds.facts = kinds.queries = true;
    const LoadedPolicy loaded = validate_policy(command.files);
    typescript::generate(loaded.zarn, kinds, command.files);
}

// ---- grammar ----

constexpr std::string_view kGenerateTypes = "generate-types";
constexpr std::string_view kValidate = "validate";

void declare(args::Command& root) {
    using args::Arg;
    using args::ArgKind;
    root.subcommand(
        args::Command{.name = std::string(kGenerateTypes),
                      .about = "generate types from your Zarn policy files"}
            .arg(Arg{.id = "language",
                     .kind = ArgKind::Positional,
                     .value_name = "LANGUAGE",
                     .help = "Language to generate types for",
                     .required = true,
                     .possible_values = type_language_values()})
            .arg(Arg{.id = "files",
                     .kind = ArgKind::Positional,
                     .value_name = "FILES",
                     .help = "Policy files to generate types from",
                     .required = true,
                     .multiple = true})
            .arg(Arg{.id = "include",
                     .kind = ArgKind::Option,
                     .long_name = "include",
                     .value_name = "INCLUDE",
                     .help = "Comma-separated list of types to generate. Defaults to facts and queries.",
                     .multiple = true,
                     .many_values = true,
                     .delimiter = ',',
                     .possible_values = generate_types_include_values()}));
    root.subcommand(
        args::Command{.name = std::string(kValidate), .about = "validate your Zarn policy file"}.arg(
            Arg{.id = "files",
                .kind = ArgKind::Positional,
                .value_name = "FILES",
                .help = "policy files to validate",
                .multiple = true}));
}

bool owns(std::string_view name) {
    return name == kGenerateTypes || name == kValidate;
}

std::expected<OfflineCommand, CommandError> command_of(const Invocation& invocation) {
    const args::Matches& m = invocation.matches;
    if (invocation.name == kValidate)
        return Validate{m.values("files")};
    GenerateTypes command;
    auto language = m.required_value("language");
    if (!language)
        return std::unexpected(usage_error(language.error()));
    if (auto parsed = type_language_from(*language))
        command.language = *parsed;
    command.files = m.values("files");
    for (const std::string& value : m.values("include"))
        if (auto kind = generate_types_include_from(value))
            command.include.push_back(*kind);
    return command;
}

Outcome run_family(const Invocation& invocation) {
    auto command = command_of(invocation);
    if (!command)
        return std::unexpected(command.error());
    run(*command);
    return {};
}

} // namespace

std::vector<api::Policy> read_policy_file(const std::vector<std::string>& paths) {
    std::vector<api::Policy> policies;
    policies.reserve(paths.size());
    for (const std::string& path : paths) {
        auto policy = api::Policy::from_files({path});
        if (!policy) {
            failure_helpers::exit_with_error(
                fmt::format("unable to read policy file: {} error: {}", path, policy.error().to_string()));
        }
        policies.push_back(std::move(*policy));
    }
    return policies;
}

LoadedPolicy validate_policy(const std::vector<std::string>& paths) {
    auto result = api::validation::validate_sources(read_policy_file(paths), feature_flags::FlagDecisions{});
    zarn_core::DiagnosticPrinter printer;
    if (!result) {
        const auto& errors = result.error();
        base::log::error(kTarget, "Policy failed validation with {} errors:\n", errors.size());
        if (base::log::enabled(base::log::Level::Error, kTarget))
            for (const auto& e : errors)
                base::log::emit(base::log::Level::Error, kTarget, e.to_string(printer));
        exit_failed();
    }
    LoadedPolicy loaded{std::move(result->zarn), result->warnings.empty()};
    if (!loaded.no_warnings) {
        base::log::warn(kTarget, "Policy has {} warnings:\n", result->warnings.size());
        if (base::log::enabled(base::log::Level::Warn, kTarget))
            for (const auto& w : result->warnings)
                base::log::emit(base::log::Level::Warn, kTarget, printer.to_string(w));
    }
    return loaded;
}

void run(const OfflineCommand& command) {
    std::visit(overloaded{
                   [](const Validate& c) { run_validate(c); },
                   [](const GenerateTypes& c) { run_generate_types(c); },
               },
               command);
}

} // namespace cli::commands::offline

namespace cli::commands {

const Family kOfflineFamily{"offline", offline::declare, offline::owns, offline::run_family};

} // namespace cli::commands
