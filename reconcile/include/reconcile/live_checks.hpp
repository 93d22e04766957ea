#pragma once

// The live checks of a data-binding configuration: connect to the configured Postgres or MySQL
// database, learn the SQL type of every column that feeds a typed fact variable, and compare these
// types per Zarn type with what the type demands (`validate-bindings -c`).

#include "data_bindings/data_bindings.hpp"
#include "data_bindings/errors.hpp"
#include "data_bindings/sql_val.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace reconcile::live_checks {

using QueryValidationErrors = std::vector<data_bindings::errors::QueryValidationError>;

// The SQL type categories seen per Zarn type, in the order the types and categories were first
// met, each with the first fact that produced it.
class ObservedSqlTypes {
public:
    explicit ObservedSqlTypes(
        const std::unordered_map<std::string, data_bindings::sql_val::SqlType>& sql_types)
        : sql_types_(sql_types) {}

    void record(const std::string& zarn_type, const data_bindings::sql_val::SqlTypeCategory& category,
                const api::types::VariableFact& fact);

    // A built-in type (String, Integer, Boolean) must be seen with its own category alone, any
    // other type with the category of its `sql_types` entry alone.
    QueryValidationErrors compare() const;

private:
    struct Entry {
        std::string zarn_type;
        std::optional<data_bindings::sql_val::SqlType> configured;
        std::vector<data_bindings::errors::QueryValidationError::Observed> observed;
    };
    const std::unordered_map<std::string, data_bindings::sql_val::SqlType>& sql_types_;
    std::vector<Entry> entries_;
};

std::expected<void, QueryValidationErrors>
validate_postgres_queries(const data_bindings::validated::postgres::DataBindingConfig& config,
                          std::string_view connection_string);

std::expected<void, QueryValidationErrors>
validate_mysql_queries(const data_bindings::validated::mysql::DataBindingConfig& config,
                       std::string_view connection_string);

// Postgres and MySQL configurations are checked against the database; the other sources have
// nothing to check there and pass without a connection.
std::expected<void, QueryValidationErrors> validate_queries(const data_bindings::DataBindingConfig& config,
                                                            std::string_view connection_string);

} // namespace reconcile::live_checks
