#pragma once

// Connecting the databases a sync run reads: only those that the configured facts name, each once,
// one after another, in the order the facts first name them. The first failure ends the connect
// and drops whatever was connected.

#include "data_bindings/data_bindings.hpp"
#include "reconcile/error.hpp"
#include "reconcile/mongodb.hpp"
#include "reconcile/mysql.hpp"
#include "reconcile/postgres.hpp"

#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace reconcile {

// The connections by configured database name, one map for the configuration's source kind; a
// CSV configuration has none.
struct DatabaseClients {
    struct None {};
    std::variant<None, std::map<std::string, postgres::Connected>, std::map<std::string, mysql::Connected>,
                 std::map<std::string, std::vector<mongodb::MongoDatabase>>>
        clients;
};

std::expected<DatabaseClients, error::ReconcileError>
connect_databases(const data_bindings::DataBindingConfig& config);

} // namespace reconcile
