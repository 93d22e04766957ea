/*
 * Holds a document-query configuration as it was read, in two ordered maps. A fact refers to its
 * collection by name, and these types alone do not ensure that `collections` has an entry for it.
 */
#pragma once

#include <string>
#include <vector>

#include "data_bindings/config/ordered_map.hpp"
#include "data_bindings/errors.hpp"
#include "docuql/yaml_value.hpp"

namespace data_bindings::config::docuql {

struct FactConfig {
    std::string collection;
    ::docuql::YamlValue query; // kept as written; checked by the conversion
};

struct CollectionConfig {
    std::string pk;
    std::vector<std::string> unique;
};

struct ConfigFile {
    std::string source;
    std::string version;
    OrderedMap<std::string, FactConfig> facts;
    OrderedMap<std::string, CollectionConfig> collections;

    static std::expected<ConfigFile, errors::ConfigError> validate(ConfigFile file);
};

} // namespace data_bindings::config::docuql
