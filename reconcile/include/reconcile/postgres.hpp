#pragma once

// Connections to Postgres databases (libpq) with the TLS rules of every database connection:
//   require  verified TLS only (certificate chain and host name against the trust store);
//   prefer   TLS whenever the server offers it: verified when the certificate chains to the trust
//            store, otherwise encrypted without verification (with a WARN naming the database);
//            without encryption only when the server declines TLS (with a WARN).
// The connection string's own `sslmode` and `sslrootcert` never weaken this: the program sets
// both for every attempt. Errors name the database, never the connection string.

#include "reconcile/error.hpp"
#include "reconcile/tls.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct pg_conn;

namespace reconcile::postgres {

struct PgConnDeleter {
    void operator()(pg_conn* conn) const;
};
using PgConnection = std::unique_ptr<pg_conn, PgConnDeleter>;

// How the session that was opened is protected.
enum class Transport { VerifiedTls, UnverifiedTls, Plain };
std::string_view to_string(Transport transport);

// Which attempts a connect may make.
enum class TlsPolicy {
    Require, // verified TLS or an error
    Prefer,  // as described above
    Disable, // no TLS at all (a connection string's explicit `sslmode=disable`)
};

struct Connected {
    PgConnection connection;
    Transport transport = Transport::Plain;
};

// A parsed connection string: its keyword/value pairs in the order libpq gives them.
struct ConnInfo {
    std::vector<std::pair<std::string, std::string>> params;

    const std::string* get(std::string_view keyword) const;
    void set(std::string_view keyword, std::string value);
    void erase(std::string_view keyword);
};

// Parses a keyword/value or URL connection string. The error text quotes no part of the string.
std::expected<ConnInfo, std::string> parse_conninfo(std::string_view connection_string);

// Connects `info` under `policy`, trusting `store`. `db_name` names the database in logs and errors.
std::expected<Connected, error::ReconcileError> connect(std::string_view db_name, const ConnInfo& info,
                                                        TlsPolicy policy, const tls::TrustStore& store,
                                                        const std::vector<std::string>& secrets);

// The sync's connect of one configured database: the trust store from `ssl` (with a top-level
// `sslrootcert` of the connection string added to it), the mode from `effective_ssl_mode`.
std::expected<Connected, error::ReconcileError>
connect_postgres_with_ssl_mode(std::string_view db_name, std::string_view connection_string,
                               const tls::SslConfig& ssl);

} // namespace reconcile::postgres
