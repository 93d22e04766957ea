#pragma once

// Connections to MySQL and MariaDB databases (MariaDB Connector/C) with the TLS rules of every
// database connection (see reconcile/postgres.hpp): verified TLS under `require`; under `prefer`
// TLS whenever the server offers it, verified when it can be and otherwise encrypted with a WARN,
// and without encryption only when the server declines TLS, with a WARN.

#include "reconcile/error.hpp"
#include "reconcile/postgres.hpp"
#include "reconcile/tls.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct st_mysql;

namespace reconcile::mysql {

using postgres::TlsPolicy;
using postgres::Transport;

struct MysqlDeleter {
    void operator()(st_mysql* conn) const;
};
using MysqlConnection = std::unique_ptr<st_mysql, MysqlDeleter>;

struct Connected {
    MysqlConnection connection;
    Transport transport = Transport::Plain;
};

// mysql://[user[:password]@]host[:port][/database], user, password and database percent-encoded.
struct MysqlOptions {
    std::string user;
    std::optional<std::string> password;
    std::string host;
    unsigned port = 3306;
    std::optional<std::string> database;
};

// The error text quotes no part of the URL.
std::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url);

std::expected<Connected, error::ReconcileError> connect(std::string_view db_name, const MysqlOptions& options,
                                                        TlsPolicy policy, const tls::TrustStore& store,
                                                        const std::vector<std::string>& secrets);

// The sync's connect of one configured database: trust store from `ssl`, mode from
// `effective_ssl_mode`.
std::expected<Connected, error::ReconcileError>
connect_mysql_with_ssl_mode(std::string_view db_name, std::string_view connection_string,
                            const tls::SslConfig& ssl);

} // namespace reconcile::mysql
