#pragma once

// How connection errors and WARNs name a database: by its configured name, or, for a connection
// string given on the command line, as "the database". Never by its connection string.

#include "log.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace reconcile {

// "database `main`: " before a client's error text, or nothing.
inline std::string error_prefix(std::string_view db_name) {
    return db_name.empty() ? std::string() : fmt::format("database `{}`: ", db_name);
}

// "database 'main'" or "the database"; with `capital`, "Database 'main'" or "The database".
inline std::string database_label(std::string_view db_name, bool capital = false) {
    if (db_name.empty())
        return capital ? "The database" : "the database";
    return fmt::format("{} '{}'", capital ? "Database" : "database", db_name);
}

// Why a connect with an empty trust store cannot verify the server.
inline constexpr std::string_view kNoRoots =
    "no trusted root certificates to verify the server with (set `ca_file` or `use_system_certs`)";

inline void warn_unverified(std::string_view db_name, std::string_view why) {
    reconcile_log().warn(
        "The TLS certificate of {} could not be verified ({}); the connection is encrypted but "
        "the server's identity is not checked",
        database_label(db_name), why);
}

} // namespace reconcile
