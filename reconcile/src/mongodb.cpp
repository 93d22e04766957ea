/*
 * Opens one MongoDB client for each connection string in a comma-separated list and returns them
 * as MongoDatabase handles. connect_mongodb splits the list, then parses, connects and pings each
 * piece in turn, and looks for the wanted collection as it goes. The first failure ends the call,
 * and the handles opened so far are released with the vector. Driver messages pass through
 * redact() before they go into an error.
 */
#include "reconcile/mongodb.hpp"

#include "log.hpp"
#include "reconcile/redact.hpp"

#include <mongoc/mongoc.h>

#include <mutex>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace reconcile::mongodb {

namespace {

using error::ReconcileError;

// The driver must be initialised before its other functions are used, and just once per process.
void init_driver() {
    static std::once_flag once;
    std::call_once(once, [] { mongoc_init(); });
}

struct UriFree {
    void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};

bool starts_connection_string(std::string_view text) {
    return text.starts_with("mongodb://") || text.starts_with("mongodb+srv://");
}

} // namespace

void release_driver_statistics_name() {
    // Builds the name from the process id, so process 4711 unlinks "/mongoc-4711". The result is
    // ignored: there may be no such name.
    const std::string name = "/mongoc-" + std::to_string(static_cast<unsigned>(::getpid()));
    ::shm_unlink(name.c_str());
}

// Takes ownership of both handles. A database handle must be destroyed before its client, so
// client_ has to be declared ahead of database_.
MongoDatabase::MongoDatabase(mongoc_client_t* client, mongoc_database_t* database)
    : client_(client), database_(database) {}

MongoDatabase::~MongoDatabase() = default;

void MongoDatabase::ClientFree::operator()(mongoc_client_t* c) const {
    mongoc_client_destroy(c);
}
void MongoDatabase::DatabaseFree::operator()(mongoc_database_t* d) const {
    mongoc_database_destroy(d);
}

std::vector<std::string_view> split_connection_strings(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = text.find(','); at != std::string_view::npos; at = text.find(',', at + 1)) {
        if (!starts_connection_string(text.substr(at + 1)))
            continue;
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::expected<std::vector<MongoDatabase>, ReconcileError>
connect_mongodb(std::string_view db_name, std::string_view connection_string, std::string_view collection) {
    if (connection_string.empty())
        return std::unexpected(ReconcileError::InvalidConnectionString{
            fmt::format("Connection string for db `{}` is empty", db_name)});
    init_driver();
    // Collected from the whole list, so a message about one piece cannot show a secret of another.
    const auto secrets = connection_secrets(connection_string);
    const auto fail = [&](std::string_view text) {
        return ReconcileError::MongoDB{
            fmt::format("database `{}`: {}", db_name, redact(std::string(text), secrets))};
    };
    const auto pieces = split_connection_strings(connection_string);
    reconcile_log().debug("Connecting to MongoDB for '{}'. Initializing {} connections", db_name,
                          pieces.size());

    std::vector<MongoDatabase> databases;
    bool found = false;
    for (const auto piece : pieces) {
        bson_error_t error{};
        std::unique_ptr<mongoc_uri_t, UriFree> uri(
            mongoc_uri_new_with_error(std::string(piece).c_str(), &error));
        if (!uri)
            return std::unexpected(fail(error.message));
        mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri.get(), &error);
        if (!client)
            return std::unexpected(fail(error.message));
        mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
        const char* name = mongoc_uri_get_database(uri.get());
        if (!name || !*name) {
            // No MongoDatabase owns the client yet, so this path has to destroy it by hand.
            mongoc_client_destroy(client);
            return std::unexpected(ReconcileError::InvalidConnectionString{
                fmt::format("Connection string for db {} does not include database", db_name)});
        }
        MongoDatabase db(client, mongoc_client_get_database(client, name));

        // Creating a client does not contact the server; the ping is what shows whether it can be
        // reached.
        bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
        bson_t reply;
        const bool pinged = mongoc_database_command_simple(db.database(), ping, nullptr, &reply, &error);
        // The driver sets `reply` on failure too, so both documents are freed before the result is
        // looked at.
        bson_destroy(&reply);
        bson_destroy(ping);
        if (!pinged)
            return std::unexpected(fail(fmt::format("Failed to ping MongoDB: {}", error.message)));

        char** names = mongoc_database_get_collection_names_with_opts(db.database(), nullptr, &error);
        if (!names)
            return std::unexpected(fail(error.message));
        // `found` carries over from piece to piece: it is enough that one of the databases has the
        // collection.
        for (char** n = names; *n; ++n)
            found = found || collection == *n;
        bson_strfreev(names);
        databases.push_back(std::move(db));
    }
    if (!found)
        return std::unexpected(ReconcileError::MongoDB{
            fmt::format("Collection {} does not exist in db {}", collection, db_name)});
    return databases;
}

} // namespace reconcile::mongodb
