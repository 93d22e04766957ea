#pragma once

// The validated data-binding configuration: fact keys parsed into fact patterns, and each source's
// bindings checked (SQL statements and type names, MongoDB pipelines, document queries).

#include <cstddef>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/types.hpp"
#include "data_bindings/config.hpp"
#include "data_bindings/config/ordered_map.hpp"
#include "data_bindings/errors.hpp"
#include "data_bindings/sql_val.hpp"
#include "docuql/docuql.hpp"

namespace data_bindings {

struct VariableFactHash {
    std::size_t operator()(const api::types::VariableFact& f) const noexcept;
};

template <class V> using FactTable = OrderedMap<api::types::VariableFact, V, VariableFactHash>;

using ConversionErrors = std::vector<errors::ConfigError>;

} // namespace data_bindings

namespace data_bindings::validated::sql_common {

struct DataBindingConfig {
    FactTable<config::sql_common::FactConfig> facts;
    std::unordered_map<std::string, sql_val::SqlType> sql_types;
    std::unordered_map<std::string, config::sql_common::DbConfig> dbs;

    // Every fact names databases that `dbs` defines, each once. Nothing when ready.
    std::optional<ConversionErrors> validate_for_vek_sync() const;
    // Replaces each connection string that begins with `$` by the environment variable it names.
    std::expected<void, errors::InvalidConnectionString> bind_env_vars();
};

std::expected<DataBindingConfig, ConversionErrors> try_from(config::sql_common::ConfigFile file);
std::expected<DataBindingConfig, ConversionErrors> try_from(config::postgres::v0::ConfigFile file);

} // namespace data_bindings::validated::sql_common

namespace data_bindings::validated::postgres {
struct DataBindingConfig : sql_common::DataBindingConfig {};
} // namespace data_bindings::validated::postgres

namespace data_bindings::validated::mysql {
struct DataBindingConfig : sql_common::DataBindingConfig {};
} // namespace data_bindings::validated::mysql

namespace data_bindings::validated::mongodb {

struct DataBindingConfig {
    FactTable<config::mongodb::FactConfig> facts;
    std::unordered_map<std::string, config::mongodb::DbConfig> dbs;

    std::optional<ConversionErrors> validate_for_vek_sync() const;
    std::expected<void, errors::InvalidConnectionString> bind_env_vars();
};

std::expected<DataBindingConfig, ConversionErrors> try_from(config::mongodb::ConfigFile file);

} // namespace data_bindings::validated::mongodb

namespace data_bindings::validated::csv {

struct DataBindingConfig {
    FactTable<config::csv::FactConfig> facts;

    // Opens each file and looks for the configured fields in its header.
    std::optional<ConversionErrors> validate_for_vek_sync() const;
};

std::expected<DataBindingConfig, ConversionErrors> try_from(config::csv::ConfigFile file);

} // namespace data_bindings::validated::csv

namespace data_bindings::validated::docuql {

struct FactConfig {
    ::docuql::DocuQLWrapper query;
    std::string collection;
};

struct CollectionConfig {
    ::docuql::Field pk;
    std::vector<::docuql::Field> unique;
};

struct DataBindingConfig {
    FactTable<FactConfig> facts;
    OrderedMap<std::string, CollectionConfig> collections;
};

std::expected<DataBindingConfig, ConversionErrors> try_from(config::docuql::ConfigFile file);

} // namespace data_bindings::validated::docuql

namespace data_bindings {

// "no parenthesis in fact: {}", or the first refused argument's message.
std::expected<api::types::VariableFact, std::string> fact_from_pretty_str(std::string_view key);
std::expected<std::vector<api::types::Variable>, std::string> parse_fact_arguments(std::string_view text);
bool is_overlap(const api::types::VariableFact& a, const api::types::VariableFact& b);
// The number of arguments written T:_.
std::size_t typed_variable_count(const api::types::VariableFact& fact);

} // namespace data_bindings
