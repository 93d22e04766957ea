#pragma once

// The offline commands: they work on local policy files, without the service and without a runtime,
// on the main thread. Failures come back as values for the command dispatch to print.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/requests.hpp"
#include "commands/family.hpp"
#include "value_sets.hpp"
#include "zarn_core/zarn.hpp"

namespace cli::commands::offline {

inline constexpr std::string_view kTarget = "cli::commands::offline";

struct GenerateTypes {
    TypeLanguage language = TypeLanguage::Typescript;
    std::vector<std::string> files;            // at least one
    std::vector<GenerateTypesInclude> include; // empty when `--include` is absent
};

struct Validate {
    std::vector<std::string> files; // may be empty
};

// The language server over standard input and output.
struct Lsp {};

// `validate-local-authorization-config` and its deprecated name `validate-bindings`.
struct ValidateBindings {
    std::string config;
    std::optional<std::string> connection_string;
    std::vector<std::string> policy; // may be empty
    bool deprecated_name = false;
};

using OfflineCommand = std::variant<GenerateTypes, Lsp, Validate, ValidateBindings>;

// One policy per path, in order, named by the path as typed. A file that cannot be read (or is not
// UTF-8) is a failure naming it.
std::expected<std::vector<api::Policy>, CommandError> read_policy_file(const std::vector<std::string>& paths);

struct LoadedPolicy {
    zarn_core::Zarn zarn;
    bool no_warnings = true;
};

// Reads and validates the files. Errors are logged with their count and come back as an error already
// reported; warnings are logged and the loaded policy comes back. `facts` goes to the loader.
std::expected<LoadedPolicy, CommandError>
validate_policy(const std::vector<std::string>& paths,
                zarn_core::zarn::LoadFacts facts = zarn_core::zarn::LoadFacts::Used);

Outcome run(const OfflineCommand& command);

} // namespace cli::commands::offline

namespace cli::commands {
struct Family;
// `generate-types`, `lsp`, `validate`, `validate-bindings` and `validate-local-authorization-config`.
extern const Family kOfflineFamily;
} // namespace cli::commands
