#pragma once

// The version "1" Postgres and the MySQL layouts.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "data_bindings/config/ordered_map.hpp"
#include "data_bindings/config/ssl.hpp"
#include "data_bindings/errors.hpp"

namespace data_bindings::config::sql_common {

struct DbConfig {
    std::string connection_string; // a leading `$` names an environment variable
    SslConfig ssl;

    friend bool operator==(const DbConfig&, const DbConfig&) = default;
};

// The binding of one fact: a query that runs on the named databases, or a query alone.
struct FactConfig {
    struct QueryWithDbs {
        std::vector<std::string> dbs;
        std::string query;
        friend bool operator==(const QueryWithDbs&, const QueryWithDbs&) = default;
    };
    struct Query {
        std::string query;
        friend bool operator==(const Query&, const Query&) = default;
    };
    std::variant<QueryWithDbs, Query> form;

    const std::string& query() const;
    friend bool operator==(const FactConfig&, const FactConfig&) = default;
};

struct ConfigFile {
    std::string source;
    std::string version;
    OrderedMap<std::string, FactConfig> facts;
    std::unordered_map<std::string, std::string> sql_types;
    std::unordered_map<std::string, DbConfig> dbs;

    // Version "1" first, then the expected source.
    static std::expected<ConfigFile, errors::ConfigError> validate(ConfigFile file,
                                                                   std::string_view expected_source);
};

} // namespace data_bindings::config::sql_common
