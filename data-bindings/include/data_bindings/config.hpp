#pragma once

// The data-binding configuration as read: one YAML document whose `source` selects the layout.
// `from_yaml_strict` (sync) reads Postgres files in the version "1" layout; `from_yaml` (local
// authorization, experimental sync) reads them in the older layout. They agree on every other source.

#include <expected>
#include <string_view>
#include <variant>

#include "data_bindings/config/csv.hpp"
#include "data_bindings/config/docuql.hpp"
#include "data_bindings/config/mongodb.hpp"
#include "data_bindings/config/postgres.hpp"
#include "data_bindings/config/sql_common.hpp"
#include "data_bindings/errors.hpp"

namespace data_bindings::config {

struct PostgresV0 {
    postgres::v0::ConfigFile file;
};
struct PostgresV1 {
    postgres::v1::ConfigFile file;
};
struct Mysql {
    mysql::ConfigFile file;
};
struct Mongodb {
    mongodb::ConfigFile file;
};
struct Csv {
    csv::ConfigFile file;
};
struct Docuql {
    docuql::ConfigFile file;
};

struct ConfigFile {
    std::variant<PostgresV0, PostgresV1, Mysql, Mongodb, Csv, Docuql> layout;

    static std::expected<ConfigFile, errors::ConfigError> from_yaml(std::string_view text);
    static std::expected<ConfigFile, errors::ConfigError> from_yaml_strict(std::string_view text);
};

} // namespace data_bindings::config
