#include "commands/offline.hpp"
#include "base/overloaded.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

#include "api/requests.hpp"
#include "api/validation.hpp"
#include "base/log.hpp"
#include "commands/family.hpp"
#include "data_bindings/data_bindings.hpp"
#include "feature_flags/feature_flags.hpp"
#include "reconcile/live_checks.hpp"
#include "typescript/generate.hpp"
#include "zarn_core/diagnostic.hpp"
#include "zarn_lsp/server.hpp"

namespace cli::commands::offline {

namespace {

using base::overloaded;

constexpr std::string_view kValidated = "Policy validated successfully.\n";

void print(std::string_view text) {
    // A reader that went away (closed pipe) is no reason to fail.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The process ends soon after a command has used its loaded policy: freeing a large policy node by node
// takes a few percent of the command's time, for memory the system takes back anyway. The holder keeps it
// reachable, so leak checkers do not count it as lost.
void keep_until_exit(zarn_core::Zarn zarn) {
    static auto* const kept = new std::vector<zarn_core::Zarn>();
    kept->push_back(std::move(zarn));
}

Outcome run_validate(const Validate& command) {
    auto loaded = validate_policy(command.files);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    if (loaded->no_warnings)
        print(kValidated);
    keep_until_exit(std::move(loaded->zarn));
    return {};
}

Outcome run_lsp(const Lsp&) {
    if (auto done = zarn_lsp::run_language_server_stdio(); !done)
        return std::unexpected(failure(done.error()));
    return {};
}

Outcome run_generate_types(const GenerateTypes& command) {
    typescript::Kinds kinds;
    for (GenerateTypesInclude kind : command.include) {
        kinds.facts |= kind == GenerateTypesInclude::Facts;
        kinds.queries |= kind == GenerateTypesInclude::Queries;
        kinds.resources |= kind == GenerateTypesInclude::Resources;
    }
    if (command.include.empty())
        kinds.facts = kinds.queries = true;
    // Rules compiled for signatures from the start are compiled once, not again for a copy.
    auto loaded = validate_policy(command.files, kinds.facts || kinds.queries
                                                     ? zarn_core::zarn::LoadFacts::AllExceptAllow
                                                     : zarn_core::zarn::LoadFacts::Used);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    // The load has checked every fact it will and compiled the rules for good: the record of uses and the
    // written rule bodies would only sit beside the signature queries, whose peak is the command's.
    loaded->zarn.forget_use_types();
    loaded->zarn.forget_rule_bodies();
    auto generated = typescript::generate(loaded->zarn, kinds, command.files);
    keep_until_exit(std::move(loaded->zarn));
    return generated;
}

Outcome run_validate_bindings(const ValidateBindings& command) {
    if (command.deprecated_name)
        base::log::warn(
            kTarget, "`validate-bindings` has been renamed to `validate-local-authorization-config` and will "
                     "be removed in a future release. Please use `validate-local-authorization-config` "
                     "instead.");
    auto text = api::Policy::from_files({command.config});
    if (!text)
        return std::unexpected(failure(text.error().to_string()));
    auto config = data_bindings::DataBindingConfig::from_yaml_for_filter(text->src);
    if (!config)
        return std::unexpected(failure(config.error().to_string()));

    const std::string_view unsupported = std::visit(
        base::overloaded{
            [](const data_bindings::validated::mongodb::DataBindingConfig&) {
                return std::string_view("MongoDB");
            },
            [](const data_bindings::validated::csv::DataBindingConfig&) { return std::string_view("Csv"); },
            [](const data_bindings::validated::docuql::DataBindingConfig&) {
                return std::string_view("DocuQL");
            },
            [](const auto&) { return std::string_view(); },
        },
        config->value);
    if (!unsupported.empty()) {
        base::log::error(kTarget, "Local authorization not supported with {}", unsupported);
        return std::unexpected(reported());
    }

    if (command.connection_string) {
        auto checked = reconcile::live_checks::validate_queries(*config, *command.connection_string);
        if (!checked) {
            for (const auto& error : checked.error())
                print(error.to_string() + "\n");
            return std::unexpected(
                failure(fmt::format("SQL type validation failed with {} errors", checked.error().size())));
        }
        print("SQL types validated successfully against database.\n");
    }

    if (!command.policy.empty()) {
        auto loaded = validate_policy(command.policy);
        if (!loaded)
            return std::unexpected(std::move(loaded.error()));
        if (auto ok = config->validate_zarn(loaded->zarn); !ok)
            return std::unexpected(
                failure(fmt::format("{}\n\nFact types failed validation against policy.", ok.error())));
        print("Fact types validated successfully against policy.\n");
    }
    print("All validation passed!\n");
    return {};
}

// ---- grammar ----

constexpr std::string_view kGenerateTypes = "generate-types";
constexpr std::string_view kLsp = "lsp";
constexpr std::string_view kValidate = "validate";
constexpr std::string_view kValidateBindings = "validate-bindings";
constexpr std::string_view kValidateLocalAuthorizationConfig = "validate-local-authorization-config";

constexpr std::string_view kConnectionStringHelp =
    "The database connection string, e.g.: `postgresql://user:password@host/dbname`";

args::Command bindings_command(std::string_view name, std::string about, std::string long_about) {
    using args::Arg;
    using args::ArgKind;
    return args::Command{
        .name = std::string(name), .about = std::move(about), .long_about = std::move(long_about)}
        .arg(Arg{.id = "config",
                 .kind = ArgKind::Positional,
                 .value_name = "CONFIG",
                 .help = "Local Authorization config file",
                 .required = true})
        .arg(Arg{
            .id = "connection_string",
            .kind = ArgKind::Option,
            .short_name = 'c',
            .long_name = "connection-string",
            .value_name = "CONNECTION_STRING",
            .help = std::string(kConnectionStringHelp),
            .long_help = fmt::format(
                "{}\n\nFor Postgres should be a [Postgres connection URL]. Note that the tool currently only "
                "checks for tables in the `public` schema, so passing a different schema in the url "
                "parameters might cause problems.\n\n[Postgres connection URL]: "
                "https://www.postgresql.org/docs/current/libpq-connect.html#LIBPQ-CONNSTRING",
                kConnectionStringHelp)})
        .arg(Arg{.id = "policy",
                 .kind = ArgKind::Option,
                 .short_name = 'p',
                 .long_name = "policy",
                 .value_name = "POLICY",
                 .help = "policy files to validate fact types against",
                 .multiple = true});
}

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
    root.subcommand(args::Command{.name = std::string(kLsp),
                                  .about = "Run a Language Server Protocol server via stdin/stdout"});
    root.subcommand(
        args::Command{.name = std::string(kValidate), .about = "validate your Zarn policy file"}.arg(
            Arg{.id = "files",
                .kind = ArgKind::Positional,
                .value_name = "FILES",
                .help = "policy files to validate",
                .multiple = true}));
    root.subcommand(bindings_command(kValidateBindings,
                                     "DEPRECATED: renamed to `validate-local-authorization-config`", ""));
    root.subcommand(bindings_command(
        kValidateLocalAuthorizationConfig, "Validate Local Authorization config",
        "Validate Local Authorization config.\n\nWhen a connection string is set, runs each SQL query in the "
        "`config` file against the PostgreSQL database to ensure they are valid, and ensures the queries' "
        "SQL "
        "types match the types in the `sql_types` section of the config.\n\nWhen a policy is set, validates "
        "that the configured facts are consistent with the Zarn policy.\n\nNOTE: This is currently only "
        "supported for postgres queries. A bindings configuration for any other fact source will error."));
}

bool owns(std::string_view name) {
    return name == kGenerateTypes || name == kLsp || name == kValidate || name == kValidateBindings ||
           name == kValidateLocalAuthorizationConfig;
}

std::expected<OfflineCommand, CommandError> command_of(const Invocation& invocation) {
    const args::Matches& m = invocation.matches;
    if (invocation.name == kValidate)
        return Validate{m.values("files")};
    if (invocation.name == kLsp)
        return Lsp{};
    if (invocation.name == kValidateBindings || invocation.name == kValidateLocalAuthorizationConfig) {
        ValidateBindings command;
        auto config = m.required_value("config");
        if (!config)
            return std::unexpected(usage_error(config.error()));
        command.config = *config;
        command.connection_string = m.value("connection_string");
        command.policy = m.values("policy");
        command.deprecated_name = invocation.name == kValidateBindings;
        return command;
    }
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
    return run(*command);
}

} // namespace

std::expected<std::vector<api::Policy>, CommandError>
read_policy_file(const std::vector<std::string>& paths) {
    std::vector<api::Policy> policies;
    policies.reserve(paths.size());
    // Reading stops one byte past the size limit of all the texts together: the validation then turns the
    // policy away as too large, even when a path names an endless stream.
    std::size_t left = api::validation::kPolicySizeLimit;
    for (const std::string& path : paths) {
        auto policy = api::Policy::from_files({path}, left);
        if (policy)
            left -= std::min(left, policy->src.size());
        if (!policy) {
            return std::unexpected(failure(
                fmt::format("unable to read policy file: {} error: {}", path, policy.error().to_string())));
        }
        policies.push_back(std::move(*policy));
    }
    return policies;
}

std::expected<LoadedPolicy, CommandError> validate_policy(const std::vector<std::string>& paths,
                                                          zarn_core::zarn::LoadFacts facts) {
    auto policies = read_policy_file(paths);
    if (!policies)
        return std::unexpected(std::move(policies.error()));
    auto result =
        api::validation::validate_sources(std::move(*policies), feature_flags::FlagDecisions{}, facts);
    zarn_core::DiagnosticPrinter printer;
    if (!result) {
        const auto& errors = result.error();
        base::log::error(kTarget, "Policy failed validation with {} errors:\n", errors.size());
        if (base::log::enabled(base::log::Level::Error, kTarget))
            for (const auto& e : errors)
                base::log::emit(base::log::Level::Error, kTarget, e.to_string(printer));
        return std::unexpected(reported());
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

Outcome run(const OfflineCommand& command) {
    return std::visit(overloaded{
                          [](const Validate& c) { return run_validate(c); },
                          [](const GenerateTypes& c) { return run_generate_types(c); },
                          [](const Lsp& c) { return run_lsp(c); },
                          [](const ValidateBindings& c) { return run_validate_bindings(c); },
                      },
                      command);
}

} // namespace cli::commands::offline

namespace cli::commands {

const Family kOfflineFamily{"offline", offline::declare, offline::owns, offline::run_family};

} // namespace cli::commands
