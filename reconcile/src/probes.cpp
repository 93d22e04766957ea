#include "reconcile/probes.hpp"

#include "reconcile/redact.hpp"
#include "sqlstates.hpp"

#include <errmsg.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace reconcile::probes {

namespace {

using error::ReconcileError;

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The server's report when there is one, else libpq's own text.
ProbeError postgres_error(pg_conn* conn, const PGresult* result) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (primary && code)
        return {ProbeError::Kind::Postgres,
                fmt::format("Postgres error: {} (code: {})", primary, sqlstate_debug(code))};
    return {ProbeError::Kind::Postgres, trimmed(PQerrorMessage(conn))};
}

bool exec_command(pg_conn* conn, const char* sql) {
    Result r(PQexec(conn, sql));
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

ProbeError mysql_error(unsigned code, const char* sqlstate, const char* message) {
    // Server errors (below the client's own range) in the form the MySQL tools print.
    if (code > 0 && code < CR_MIN_ERROR)
        return {ProbeError::Kind::Mysql, fmt::format("ERROR {} ({}): {}", code, sqlstate, message)};
    return {ProbeError::Kind::Mysql, message};
}

// The text of a trust-store failure without the sync's own prefix.
std::string store_error_text(const ReconcileError& e) {
    std::string text = e.to_string();
    constexpr std::string_view kPrefix = "Reconcile Error: ";
    if (text.starts_with(kPrefix))
        text.erase(0, kPrefix.size());
    return text;
}

ProbeError client_error(const ReconcileError& e) {
    if (const auto* db = std::get_if<ReconcileError::Db>(&e.value()))
        return {ProbeError::Kind::Postgres, db->error.message};
    if (const auto* my = std::get_if<ReconcileError::MySQL>(&e.value()))
        return {ProbeError::Kind::Mysql, my->message};
    return {ProbeError::Kind::Other, store_error_text(e)};
}

} // namespace

std::string sqlstate_debug(std::string_view code) {
    if (std::binary_search(postgres::kKnownSqlStates.begin(), postgres::kKnownSqlStates.end(), code))
        return fmt::format("SqlState(E{})", code);
    return fmt::format("Other(\"{}\")", code);
}

std::string postgres_type_probe(std::string_view sql, std::size_t columns) {
    std::string items, nulls, aliases;
    for (std::size_t i = 0; i < columns; ++i) {
        const char* sep = i ? ", " : "";
        items += fmt::format("{}pg_typeof(c{})::TEXT", sep, i);
        nulls += fmt::format("{}NULL", sep);
        aliases += fmt::format("{}c{}", sep, i);
    }
    return fmt::format("SELECT {}\n            FROM (({}) UNION ALL SELECT {}) _({})\n            LIMIT 1",
                       items, sql, nulls, aliases);
}

std::expected<std::vector<std::string>, ProbeError> postgres_column_types(pg_conn* conn, std::string_view sql,
                                                                          std::size_t columns) {
    if (!exec_command(conn, "BEGIN READ ONLY"))
        return std::unexpected(postgres_error(conn, nullptr));
    const std::string probe = postgres_type_probe(sql, columns);
    Result r(PQexec(conn, probe.c_str()));
    std::expected<std::vector<std::string>, ProbeError> out;
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        out = std::unexpected(postgres_error(conn, r.get()));
    } else if (PQntuples(r.get()) != 1 || static_cast<std::size_t>(PQnfields(r.get())) != columns) {
        out = std::unexpected(ProbeError{ProbeError::Kind::Postgres,
                                         "the type probe did not return one row of the query's columns"});
    } else {
        std::vector<std::string> types;
        for (std::size_t i = 0; i < columns; ++i)
            types.emplace_back(PQgetvalue(r.get(), 0, static_cast<int>(i)));
        out = std::move(types);
    }
    r.reset();
    // Nothing the query did may stay.
    if (!exec_command(conn, "ROLLBACK") && out)
        return std::unexpected(postgres_error(conn, nullptr));
    return out;
}

std::expected<std::vector<int>, ProbeError> mysql_column_types(st_mysql* conn, std::string_view sql) {
    if (mysql_query(conn, "START TRANSACTION READ ONLY") != 0)
        return std::unexpected(mysql_error(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn)));
    std::expected<std::vector<int>, ProbeError> out;
    MYSQL_STMT* stmt = mysql_stmt_init(conn);
    if (!stmt) {
        out = std::unexpected(ProbeError{ProbeError::Kind::Mysql, "out of memory"});
    } else if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        out = std::unexpected(
            mysql_error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
    } else {
        std::vector<int> types;
        if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt)) {
            const unsigned n = mysql_num_fields(meta);
            const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
            for (unsigned i = 0; i < n; ++i)
                types.push_back(static_cast<int>(fields[i].type));
            mysql_free_result(meta);
        }
        out = std::move(types);
    }
    if (stmt)
        mysql_stmt_close(stmt);
    if (mysql_query(conn, "ROLLBACK") != 0 && out)
        return std::unexpected(mysql_error(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn)));
    return out;
}

std::string_view mysql_category_word(int code) {
    switch (code) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_NEWDECIMAL:
        return "BIGINT";
    case MYSQL_TYPE_TINY:
        return "BOOLEAN";
    default:
        return "TEXT";
    }
}

std::expected<postgres::Connected, ProbeError> connect_postgres(std::string_view connection_string) {
    const auto secrets = connection_secrets(connection_string);
    auto info = postgres::parse_conninfo(connection_string);
    if (!info)
        return std::unexpected(ProbeError{ProbeError::Kind::Postgres, info.error()});

    tls::SslConfig ssl;
    ssl.use_system_certs = true;
    if (const std::string* options = info->get("options")) {
        // libpq has no such option and the server refuses it: a CA file given this way is ours.
        std::vector<std::string> kept;
        std::size_t at = 0;
        while (at < options->size()) {
            const std::size_t start = options->find_first_not_of(" \t\n\r\f\v", at);
            if (start == std::string::npos)
                break;
            std::size_t end = options->find_first_of(" \t\n\r\f\v", start);
            if (end == std::string::npos)
                end = options->size();
            const std::string word = options->substr(start, end - start);
            constexpr std::string_view kWord = "sslrootcert=";
            if (word.starts_with(kWord)) {
                if (!ssl.ca_file)
                    ssl.ca_file = word.substr(kWord.size());
            } else {
                kept.push_back(word);
            }
            at = end;
        }
        if (kept.empty())
            info->erase("options");
        else
            info->set("options", fmt::format("{}", fmt::join(kept, " ")));
    }
    std::vector<std::string> extra;
    if (const std::string* rootcert = info->get("sslrootcert"); rootcert && !rootcert->empty())
        extra.push_back(*rootcert);

    const std::string* sslmode = info->get("sslmode");
    auto policy = postgres::TlsPolicy::Prefer;
    if (sslmode && (*sslmode == "require" || sslmode->starts_with("verify-")))
        policy = postgres::TlsPolicy::Require;
    else if (sslmode && *sslmode == "disable")
        policy = postgres::TlsPolicy::Disable;

    auto store = tls::ssl_connector(ssl, extra);
    if (!store)
        return std::unexpected(ProbeError{ProbeError::Kind::Other, store_error_text(store.error())});
    auto connected = postgres::connect("", *info, policy, *store, secrets);
    if (!connected)
        return std::unexpected(client_error(connected.error()));
    return std::move(*connected);
}

std::expected<mysql::Connected, ProbeError> connect_mysql(std::string_view connection_string) {
    auto secrets = connection_secrets(connection_string);
    auto options = mysql::parse_mysql_url(connection_string);
    if (!options)
        return std::unexpected(
            ProbeError{ProbeError::Kind::Mysql, "Invalid MySQL connection string: " + options.error()});
    if (options->password)
        secrets.push_back(*options->password);
    tls::SslConfig ssl;
    ssl.use_system_certs = true;
    auto store = tls::ssl_connector(ssl);
    if (!store)
        return std::unexpected(ProbeError{ProbeError::Kind::Other, store_error_text(store.error())});
    auto connected = mysql::connect("", *options, postgres::TlsPolicy::Prefer, *store, secrets);
    if (!connected)
        return std::unexpected(client_error(connected.error()));
    return std::move(*connected);
}

} // namespace reconcile::probes
