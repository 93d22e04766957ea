#pragma once

// The entry points through which the rest of the program obtains a data-binding configuration: read,
// convert, and run the checks the caller needs.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "data_bindings/validated.hpp"

namespace zarn_core::zarn {
class Zarn;
}

namespace data_bindings {

// Why an entry point refused a configuration; prints as its display text.
struct DataBindingError {
    // A docuql configuration offered to sync.
    struct DocuqlUnsupportedForSync {};
    std::variant<errors::ConfigError, errors::ConfigFileErrors, errors::DataBindingErrors,
                 errors::InvalidConnectionString, errors::SourceErrors, DocuqlUnsupportedForSync>
        value;

    std::string to_string() const;
};

struct DataBindingConfig {
    std::variant<validated::postgres::DataBindingConfig, validated::mysql::DataBindingConfig,
                 validated::mongodb::DataBindingConfig, validated::csv::DataBindingConfig,
                 validated::docuql::DataBindingConfig>
        value;

    // Sync: the strict reader, then the sync checks and the environment binding.
    static std::expected<DataBindingConfig, DataBindingError>
    from_yaml_for_sync_strict(std::string_view text);
    // Experimental sync: the same with the lenient reader.
    static std::expected<DataBindingConfig, DataBindingError> from_yaml_for_sync(std::string_view text);
    // Local authorization: the lenient reader and the builtin-type check of `sql_types`.
    static std::expected<DataBindingConfig, DataBindingError> from_yaml_for_filter(std::string_view text);

    // Whether every fact is one that the policy uses; else the messages joined by a blank line.
    std::expected<void, std::string> validate_zarn(const zarn_core::zarn::Zarn& zarn) const;
};

std::expected<DataBindingConfig, std::variant<errors::ConfigError, errors::ConfigFileErrors>>
read_and_convert(std::string_view text, bool strict);

// "Cannot redefine Zarn builtin type {}" for each key that names a builtin type.
std::expected<void, errors::SourceErrors>
check_builtin_types(const std::unordered_map<std::string, sql_val::SqlType>& sql_types);

} // namespace data_bindings
