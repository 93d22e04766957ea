#pragma once

// The offline commands: they work on local policy files, without the service and without a runtime,
// on the main thread. Every failure ends the process inside them.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/requests.hpp"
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

// `validate-local-authorization-config` and its deprecated name `validate-bindings`.
struct ValidateBindings {
    std::string config;
    std::optional<std::string> connection_string;
    std::vector<std::string> policy; // may be empty
    bool deprecated_name = false;
};

using OfflineCommand = std::variant<GenerateTypes, Validate, ValidateBindings>;

// One policy per path, in order, named by the path as typed. A file that cannot be read (or is not
// UTF-8) ends the process through the fatal path.
std::vector<api::Policy> read_policy_file(const std::vector<std::string>& paths);

struct LoadedPolicy {
    zarn_core::Zarn zarn;
    bool no_warnings = true;
};

// Reads and validates the files. Errors are logged with their count and the process ends with status 1;
// warnings are logged and the loaded policy comes back.
LoadedPolicy validate_policy(const std::vector<std::string>& paths);

void run(const OfflineCommand& command);

} // namespace cli::commands::offline

namespace cli::commands {
struct Family;
// `generate-types`, `validate`, `validate-bindings` and `validate-local-authorization-config`.
extern const Family kOfflineFamily;
} // namespace cli::commands
