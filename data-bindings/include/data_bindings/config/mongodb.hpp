/*
 * Holds a MongoDB binding configuration as it was read: each fact gives a database name, a
 * collection, its fields and a query in one of two forms. The name is plain text, so the types
 * alone do not ensure that `dbs` defines it.
 */
#pragma once

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/json.hpp"
#include "data_bindings/config/ordered_map.hpp"
#include "data_bindings/errors.hpp"

namespace data_bindings::config::mongodb {

struct DbConfig {
    std::string connection_string;
    friend bool operator==(const DbConfig&, const DbConfig&) = default;
};

struct Field {
    std::string name;
    bool is_array = false;
    friend bool operator==(const Field&, const Field&) = default;
};

// A find filter (an object) or the stages of an aggregation pipeline (objects), in order.
struct Query {
    struct Find {
        api::json::Tree filter;
    };
    struct Aggregate {
        std::vector<api::json::Tree> stages;
    };
    std::variant<Find, Aggregate> form;
};

struct FactConfig {
    std::string db;
    std::string collection;
    std::vector<Field> fields;
    Query query;
};

struct ConfigFile {
    std::string source;
    std::string version;
    OrderedMap<std::string, FactConfig> facts;
    // Unlike `facts`, this map has no fixed iteration order, so anything whose order matters
    // should walk `facts` instead.
    std::unordered_map<std::string, DbConfig> dbs;

    static std::expected<ConfigFile, errors::ConfigError> validate(ConfigFile file);
};

} // namespace data_bindings::config::mongodb
