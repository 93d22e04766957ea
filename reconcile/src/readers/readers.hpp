#pragma once

// The readers behind the fact streams, one per source kind.

#include <memory>
#include <string>
#include <vector>

#include "data_bindings/config/mongodb.hpp"
#include "reconcile/streams.hpp"

struct pg_conn;
struct st_mysql;
struct _bson_t;

namespace reconcile::mongodb {
class MongoDatabase;
}

namespace reconcile::readers {

// The fact type written as a structure, for messages: `Fact { predicate: "p", args: [Value { tag:
// Some("User"), id: None }] }`.
std::string fact_debug(const api::types::VariableFact& fact);

struct SqlDatabase {
    std::string name;
    void* connection = nullptr; // pg_conn* or st_mysql*; null when the name has no client
};

// Runs the query on each database in turn; `keep_alive` holds the clients for the reader's life.
std::unique_ptr<RowReader> postgres_rows(api::types::VariableFact fact, std::vector<SqlDatabase> dbs,
                                         std::string sql, Deadline deadline,
                                         std::shared_ptr<const void> keep_alive);
std::unique_ptr<RowReader> mysql_rows(api::types::VariableFact fact, std::vector<SqlDatabase> dbs,
                                      std::string sql, Deadline deadline,
                                      std::shared_ptr<const void> keep_alive);

// `handles` null: the configured database has no client.
std::unique_ptr<RowReader> mongodb_rows(api::types::VariableFact fact,
                                        data_bindings::config::mongodb::FactConfig config,
                                        const std::vector<mongodb::MongoDatabase>* handles, Deadline deadline,
                                        std::shared_ptr<const void> keep_alive);

// The rows of one document: one, or one per item of its array field (none for an empty array).
std::expected<std::vector<Row>, error::ReconcileError>
document_to_fact_args(const _bson_t* doc, const std::vector<data_bindings::config::mongodb::Field>& fields);

} // namespace reconcile::readers
