/*
 * Opens the connections that the facts of a configuration need. connect_databases picks a path by
 * source kind; the SQL and MongoDB paths walk the facts, look each database name up in the
 * configuration and connect it the first time it appears. The result maps names to connections,
 * and the first error ends the walk and drops what was opened so far.
 */
#include "reconcile/connect.hpp"

namespace reconcile {

namespace {

using error::ReconcileError;

// Joins several lambdas into one callable, so std::visit picks the lambda by the type of the held
// alternative.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

// Returns null when the fact's form is not QueryWithDbs. Otherwise the pointer refers into `fact`,
// so it must not outlive it.
const std::vector<std::string>* fact_dbs(const data_bindings::config::sql_common::FactConfig& fact) {
    const auto* with = std::get_if<data_bindings::config::sql_common::FactConfig::QueryWithDbs>(&fact.form);
    return with ? &with->dbs : nullptr;
}

// `Clients` maps a database name to its connection and is given explicitly by the caller, while
// `Connect` is deduced. A fact that names no databases is skipped.
template <class Clients, class Connect>
std::expected<DatabaseClients, ReconcileError>
connect_sql(const data_bindings::validated::sql_common::DataBindingConfig& config, Connect connect) {
    Clients clients;
    for (const auto& [fact, binding] : config.facts) {
        const auto* names = fact_dbs(binding);
        if (!names)
            continue;
        for (const std::string& name : *names) {
            const auto db = config.dbs.find(name);
            if (db == config.dbs.end())
                return std::unexpected(ReconcileError::MissingDb{name});
            // Facts may share a database: with facts on {x, y} and {y, z}, the connects are x, y,
            // z, and the second y stops here.
            if (clients.contains(name))
                continue;
            auto connected = connect(name, db->second.connection_string, db->second.ssl);
            if (!connected)
                return std::unexpected(std::move(connected.error()));
            clients.emplace(name, std::move(*connected));
        }
    }
    return DatabaseClients{std::move(clients)};
}

std::expected<DatabaseClients, ReconcileError>
connect_mongo(const data_bindings::validated::mongodb::DataBindingConfig& config) {
    std::map<std::string, std::vector<mongodb::MongoDatabase>> clients;
    for (const auto& [fact, binding] : config.facts) {
        const auto db = config.dbs.find(binding.db);
        if (db == config.dbs.end())
            return std::unexpected(ReconcileError::MissingDb{binding.db});
        if (clients.contains(binding.db))
            continue;
        auto connected =
            mongodb::connect_mongodb(binding.db, db->second.connection_string, binding.collection);
        if (!connected)
            return std::unexpected(std::move(connected.error()));
        clients.emplace(binding.db, std::move(*connected));
    }
    return DatabaseClients{std::move(clients)};
}

} // namespace

std::expected<DatabaseClients, ReconcileError>
connect_databases(const data_bindings::DataBindingConfig& config) {
    // Every lambda must return the same type, so the ones whose return expression is not already a
    // std::expected spell it out.
    return std::visit(
        overloaded{
            [](const data_bindings::validated::postgres::DataBindingConfig& c) {
                return connect_sql<std::map<std::string, postgres::Connected>>(
                    c, postgres::connect_postgres_with_ssl_mode);
            },
            [](const data_bindings::validated::mysql::DataBindingConfig& c) {
                return connect_sql<std::map<std::string, mysql::Connected>>(
                    c, mysql::connect_mysql_with_ssl_mode);
            },
            [](const data_bindings::validated::mongodb::DataBindingConfig& c) { return connect_mongo(c); },
            [](const data_bindings::validated::csv::DataBindingConfig&)
                -> std::expected<DatabaseClients, ReconcileError> { return DatabaseClients{}; },
            // Document queries are never synchronised; the sync's reader refuses them first.
            [](const data_bindings::validated::docuql::DataBindingConfig&)
                -> std::expected<DatabaseClients, ReconcileError> {
                return std::unexpected(ReconcileError::UnsupportedSource{"docuql"});
            },
        },
        config.value);
}

} // namespace reconcile
