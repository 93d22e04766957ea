#pragma once

// Connections to MongoDB databases (libmongoc). A configured connection string may list several
// connection strings separated by commas; TLS and everything else comes from each of them.

#include "reconcile/error.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct _mongoc_client_t;
struct _mongoc_database_t;

namespace reconcile::mongodb {

// The default database of one connection string, with the client that keeps it alive.
class MongoDatabase {
public:
    MongoDatabase(_mongoc_client_t* client, _mongoc_database_t* database);
    MongoDatabase(MongoDatabase&&) noexcept = default;
    MongoDatabase& operator=(MongoDatabase&&) noexcept = default;
    ~MongoDatabase();

    _mongoc_client_t* client() const { return client_.get(); }
    _mongoc_database_t* database() const { return database_.get(); }

private:
    struct ClientFree {
        void operator()(_mongoc_client_t* c) const;
    };
    struct DatabaseFree {
        void operator()(_mongoc_database_t* d) const;
    };
    // Declared in this order so the database goes before its client.
    std::unique_ptr<_mongoc_client_t, ClientFree> client_;
    std::unique_ptr<_mongoc_database_t, DatabaseFree> database_;
};

// The MongoDB driver sets itself up when the program loads, and keeps its statistics in a shared-memory
// segment named after the process, which it removes only at a normal exit. A process that ends any other
// way (the fatal path's immediate exit, a signal) would leave it behind, and a later process given the same
// id would then find the name taken and print a warning on standard error. Removing the name at once keeps
// the segment private to this process and leaves nothing behind; the mapping itself stays valid.
void release_driver_statistics_name();

// The connection strings of a configured list: split at a comma only where the next one begins
// (`mongodb://` or `mongodb+srv://`), so one string with several hosts (h1,h2) stays whole.
std::vector<std::string_view> split_connection_strings(std::string_view text);

// Connects every connection string of `connection_string`, pings each default database and
// checks that `collection` exists in at least one of them.
std::expected<std::vector<MongoDatabase>, error::ReconcileError>
connect_mongodb(std::string_view db_name, std::string_view connection_string, std::string_view collection);

} // namespace reconcile::mongodb
