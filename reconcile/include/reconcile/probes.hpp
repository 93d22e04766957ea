#pragma once

// What the live checks of a configuration ask a database: the SQL types of the columns a
// configured query returns. Each question runs inside a read-only transaction that is rolled
// back, so a configured query can change nothing.

#include "reconcile/mysql.hpp"
#include "reconcile/postgres.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace reconcile::probes {

// A database error in the words users see: "Postgres error: {} (code: {})" for an error the
// server reported, a MySQL server error as "ERROR {} ({}): {}", or the client's own text. `Other`
// is a failure before any client ran (the trust store), shown as "Database error: {}".
struct ProbeError {
    enum class Kind { Postgres, Mysql, Other };
    Kind kind = Kind::Other;
    std::string text;
};

// "SqlState(E42P01)" for a code PostgreSQL defines, else "Other(\"…\")".
std::string sqlstate_debug(std::string_view code);

// The probe statement: the types, as text, of the `columns` columns of `sql`, in one row even when
// `sql` returns none.
std::string postgres_type_probe(std::string_view sql, std::size_t columns);

// The PostgreSQL type names (pg_typeof) of the first `columns` columns of `sql`.
std::expected<std::vector<std::string>, ProbeError> postgres_column_types(pg_conn* conn, std::string_view sql,
                                                                          std::size_t columns);

// The protocol type codes of the columns of `sql`, from the prepared statement's metadata: the
// query is prepared, never run.
std::expected<std::vector<int>, ProbeError> mysql_column_types(st_mysql* conn, std::string_view sql);

// "BIGINT", "BOOLEAN" or "TEXT": the type category word of a protocol column type code.
std::string_view mysql_category_word(int type_code);

// Connects for the live checks with a connection string given on the command line: libpq's
// `sslmode` chooses the TLS policy (require and verify-* require verified TLS, disable none,
// anything else prefers TLS), the trust store is the embedded bundle, the system roots and the CA
// file of an `sslrootcert=` word in `options`, which is taken out of the options the server sees.
std::expected<postgres::Connected, ProbeError> connect_postgres(std::string_view connection_string);

// The same for a MySQL URL, preferring TLS with the embedded bundle and the system roots.
std::expected<mysql::Connected, ProbeError> connect_mysql(std::string_view connection_string);

} // namespace reconcile::probes
