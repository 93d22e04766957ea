/*
 * Holds a CSV binding configuration as it was read: each fact key maps to a file path and a list
 * of field names, and the facts keep the order of their first insertion.
 */
#pragma once

#include <string>
#include <vector>

#include "data_bindings/config/ordered_map.hpp"
#include "data_bindings/errors.hpp"

namespace data_bindings::config::csv {

struct Field {
    std::string name;
    friend bool operator==(const Field&, const Field&) = default;
};

struct FactConfig {
    std::vector<Field> fields;
    std::string path;
    friend bool operator==(const FactConfig&, const FactConfig&) = default;
};

struct ConfigFile {
    std::string source;
    std::string version;
    OrderedMap<std::string, FactConfig> facts;

    static std::expected<ConfigFile, errors::ConfigError> validate(ConfigFile file);
};

} // namespace data_bindings::config::csv
