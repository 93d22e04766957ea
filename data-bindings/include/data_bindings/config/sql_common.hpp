#pragma once

// The version "1" Postgres and the MySQL layouts, and the TLS settings of their databases.
// The settings model here is what the database connections read: `effective_ssl_mode` says whether a
// connection must use TLS (`require`) or may fall back to a plain connection (`prefer`).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "data_bindings/config/ordered_map.hpp"
#include "data_bindings/errors.hpp"

namespace data_bindings::config::sql_common {

enum class SslMode { Require, Prefer };

// "require" or "prefer".
std::string_view to_string(SslMode mode);

struct SslConfig {
    std::optional<std::string> ca_file;  // a PEM file of further trusted roots
    std::optional<bool> use_system_certs; // unset counts as false
    std::optional<SslMode> ssl_mode;

    // The mode as set; otherwise `require` when a CA file is set and `prefer` when none is.
    SslMode effective_ssl_mode() const;
    bool trusts_system_roots() const { return use_system_certs.value_or(false); }

    friend bool operator==(const SslConfig&, const SslConfig&) = default;
};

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
