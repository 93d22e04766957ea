#pragma once

// The Postgres layouts: version "1" is the common SQL layout; the older layout (read by the lenient
// reader) has no `source` or `version` and skips every key it does not know.

#include <optional>
#include <string>
#include <unordered_map>

#include "data_bindings/config/sql_common.hpp"

namespace data_bindings::config::postgres::v1 {
using ConfigFile = sql_common::ConfigFile;
}

namespace data_bindings::config::postgres::v0 {

struct SslConfig {
    std::optional<std::string> ca_file;
    friend bool operator==(const SslConfig&, const SslConfig&) = default;
};

struct DbConfig {
    std::string connection_string;
    SslConfig ssl;
    friend bool operator==(const DbConfig&, const DbConfig&) = default;
};

using FactConfig = sql_common::FactConfig;

struct ConfigFile {
    OrderedMap<std::string, FactConfig> facts;
    std::unordered_map<std::string, std::string> sql_types;
    std::unordered_map<std::string, DbConfig> dbs;
};

} // namespace data_bindings::config::postgres::v0

namespace data_bindings::config::mysql {
using ConfigFile = sql_common::ConfigFile;
}
