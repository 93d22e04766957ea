/*
 * Connects to Postgres through libpq and decides how far the session is protected by TLS.
 * connect_postgres_with_ssl_mode parses the connection string into a ConnInfo, builds the trust
 * store and calls connect, which tries the strongest mode the roots permit and, under Prefer, may
 * step down once. Each try goes through attempt, which sets the TLS parameters itself. Errors are
 * cleaned of secrets on the way out, and the returned Transport records what was achieved.
 */
#include "reconcile/postgres.hpp"

#include "labels.hpp"
#include "log.hpp"
#include "reconcile/redact.hpp"

#include <libpq-fe.h>

#include <algorithm>

namespace reconcile::postgres {

namespace {

using error::ClientError;
using error::ReconcileError;

// libpq skips verification under `require` when its root file does not exist; this path cannot
// exist (/dev/null is no directory), so nobody can plant a file there.
constexpr const char* kNoRootFile = "/dev/null/none";

struct Attempt {
    PgConnection connection;
    std::string error; // libpq's message when the connect failed
};

// Makes one connection try. The key and value arrays only borrow pointers from `info`, `sslmode`
// and `rootcert`, which must stay alive until libpq returns.
Attempt attempt(const ConnInfo& info, const char* sslmode, const char* rootcert) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : info.params) {
        // TLS settings from the connection string are dropped, so that an "sslmode=disable" in it
        // cannot override the mode connect chose.
        if (key == "sslmode" || key == "sslrootcert")
            continue;
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back("sslmode");
    values.push_back(sslmode);
    if (rootcert) {
        keys.push_back("sslrootcert");
        values.push_back(rootcert);
    }
    // libpq takes no length and stops at the first null keyword.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 0 turns off expansion of dbname, so a database name containing "=" is not read as
    // a connection string.
    PgConnection conn(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!conn)
        return {nullptr, "out of memory"};
    // libpq returns an object for a failed connect too, so null above means lack of memory alone.
    // The message belongs to that object and is copied before `conn` frees it.
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn.get());
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        return {nullptr, std::move(message)};
    }
    return {std::move(conn), {}};
}

// Recognised by libpq's wording, as the status alone does not tell why a connect failed.
bool server_declined_tls(std::string_view message) {
    return message.find("server does not support SSL") != std::string_view::npos;
}

// A failure of the TLS handshake or of the certificate check (chain, host name, unreadable roots);
// network, authentication and other failures are not.
bool tls_failure(std::string_view message) {
    return message.find("SSL") != std::string_view::npos ||
           message.find("certificate") != std::string_view::npos;
}

// libpq's message without secrets, and without the trust store's file, which is gone once the
// connect returns.
std::string clean(const std::string& message, const tls::TrustStoreFile& roots,
                  const std::vector<std::string>& secrets) {
    std::string text = redact(message, secrets);
    // The search resumes where the replacement begins. That terminates because "(trust store)"
    // does not contain the path.
    for (std::size_t at = 0; (at = text.find(roots.path(), at)) != std::string::npos;)
        text.replace(at, roots.path().size(), "(trust store)");
    return text;
}

ReconcileError db_error(std::string_view db_name, const std::string& message,
                        const tls::TrustStoreFile& roots, const std::vector<std::string>& secrets) {
    return ReconcileError::Db{
        ClientError::from_message((error_prefix(db_name) + clean(message, roots, secrets)))};
}

} // namespace

void PgConnDeleter::operator()(pg_conn* conn) const {
    PQfinish(conn);
}

std::string_view to_string(Transport transport) {
    switch (transport) {
    case Transport::VerifiedTls:
        return "verified TLS";
    case Transport::UnverifiedTls:
        return "unverified TLS";
    case Transport::Plain:
        return "plain";
    }
    // Reached only for a value outside the enum; the switch covers each named one.
    return "plain";
}

// The pointer leads into `params` and is no longer valid once set() adds an entry or erase()
// removes one.
const std::string* ConnInfo::get(std::string_view keyword) const {
    for (const auto& [key, value] : params)
        if (key == keyword)
            return &value;
    return nullptr;
}

// Replaces the value in place, or appends the keyword if it is new, so set() itself adds no
// duplicate.
void ConnInfo::set(std::string_view keyword, std::string value) {
    for (auto& [key, v] : params)
        if (key == keyword) {
            v = std::move(value);
            return;
        }
    params.emplace_back(std::string(keyword), std::move(value));
}

void ConnInfo::erase(std::string_view keyword) {
    std::erase_if(params, [&](const auto& p) { return p.first == keyword; });
}

// Lets libpq read both the keyword form and the URL form. The result holds just the options that
// the string sets.
std::expected<ConnInfo, std::string> parse_conninfo(std::string_view connection_string) {
    const std::string text(connection_string);
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &err);
    if (!options) {
        // libpq leaves `err` null when it ran out of memory; PQfreemem accepts null.
        std::string message = err ? err : "out of memory";
        PQfreemem(err);
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        // libpq quotes the piece it could not read, which may be a password: keep only its words.
        std::string cleaned;
        bool quoted = false;
        // Drops the text between double quotes and leaves an ellipsis: `bad port "s3cret" here`
        // becomes `bad port "…" here`. After an unpaired quote everything to the end is dropped.
        for (char c : message) {
            if (c == '"') {
                quoted = !quoted;
                cleaned += quoted ? "\"…" : "\"";
                continue;
            }
            if (!quoted)
                cleaned.push_back(c);
        }
        return std::unexpected("invalid connection string: " + cleaned);
    }
    ConnInfo info;
    // The array lists every option libpq knows and ends at a null keyword; those without a value
    // were not in the string.
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val)
            info.params.emplace_back(o->keyword, o->val);
    PQconninfoFree(options);
    return info;
}

// Disable connects plainly, Require accepts a verified session alone, and Prefer may step down.
// `store` holds the roots to verify with, `secrets` the texts to strip from messages.
std::expected<Connected, ReconcileError> connect(std::string_view db_name, const ConnInfo& info,
                                                 TlsPolicy policy, const tls::TrustStore& store,
                                                 const std::vector<std::string>& secrets) {
    auto& log = reconcile_log();
    if (policy == TlsPolicy::Disable) {
        auto plain = attempt(info, "disable", nullptr);
        if (!plain.connection)
            return std::unexpected(ReconcileError::Db{
                ClientError::from_message((error_prefix(db_name) + redact(plain.error, secrets)))});
        return Connected{std::move(plain.connection), Transport::Plain};
    }

    // Nothing could be verified, so Require is refused before any network traffic.
    if (store.size() == 0 && policy == TlsPolicy::Require)
        return std::unexpected(
            ReconcileError::Db{ClientError::from_message(error_prefix(db_name) + std::string(kNoRoots))});
    // Must outlive the attempts, which read the file, and the error cleaning, which needs its
    // path.
    auto roots = tls::TrustStoreFile::write(store);
    if (!roots)
        return std::unexpected(std::move(roots.error()));
    // Without any root nothing can verify: the first attempt is then the encrypted one.
    const bool verifiable = store.size() > 0;
    // "verify-full" checks the chain and the host name; "require" encrypts without checking
    // either.
    auto first = verifiable ? attempt(info, "verify-full", roots->path().c_str())
                            : attempt(info, "require", kNoRootFile);
    const std::string why_unverified =
        verifiable ? clean(first.error, *roots, secrets) : std::string(kNoRoots);
    if (first.connection) {
        if (verifiable)
            return Connected{std::move(first.connection), Transport::VerifiedTls};
        // Success without roots is encrypted but unchecked, so it is reported as UnverifiedTls
        // along with a warning.
        warn_unverified(db_name, why_unverified);
        return Connected{std::move(first.connection), Transport::UnverifiedTls};
    }
    if (policy == TlsPolicy::Require)
        return std::unexpected(db_error(db_name, first.error, *roots, secrets));

    // Must be tested before tls_failure: libpq's refusal message contains "SSL" and would match
    // there too.
    if (server_declined_tls(first.error)) {
        log.warn("{} does not offer TLS; connecting without encryption", database_label(db_name, true));
        auto plain = attempt(info, "disable", nullptr);
        if (!plain.connection)
            return std::unexpected(db_error(db_name, plain.error, *roots, secrets));
        return Connected{std::move(plain.connection), Transport::Plain};
    }
    // With no roots the first attempt already used "require", so repeating it would gain nothing.
    // Failures outside TLS, such as a wrong password, are not retried either.
    if (!verifiable || !tls_failure(first.error))
        return std::unexpected(db_error(db_name, first.error, *roots, secrets));

    // The server speaks TLS but its certificate does not verify: stay encrypted, as Postgres's own
    // clients do under `prefer`, and say that the server's identity was not checked.
    auto unverified = attempt(info, "require", kNoRootFile);
    if (!unverified.connection)
        return std::unexpected(db_error(db_name, unverified.error, *roots, secrets));
    warn_unverified(db_name, why_unverified);
    return Connected{std::move(unverified.connection), Transport::UnverifiedTls};
}

std::expected<Connected, ReconcileError> connect_postgres_with_ssl_mode(std::string_view db_name,
                                                                        std::string_view connection_string,
                                                                        const tls::SslConfig& ssl) {
    reconcile_log().debug("Connecting to Postgres for '{}'", db_name);
    const auto secrets = connection_secrets(connection_string);
    auto info = parse_conninfo(connection_string);
    if (!info)
        return std::unexpected(
            ReconcileError::Db{ClientError::from_message((error_prefix(db_name) + info.error()))});
    std::vector<std::string> extra;
    // The string's own root file is not lost when attempt drops the keyword: its path is passed on
    // here for building the trust store.
    if (const std::string* rootcert = info->get("sslrootcert"); rootcert && !rootcert->empty())
        extra.push_back(*rootcert);
    auto store = tls::ssl_connector(ssl, extra);
    if (!store)
        return std::unexpected(std::move(store.error()));
    // The policy comes from the SSL configuration, not from an sslmode in the connection string.
    // Modes other than Require count as Prefer.
    const auto policy =
        ssl.effective_ssl_mode() == tls::SslMode::Require ? TlsPolicy::Require : TlsPolicy::Prefer;
    return connect(db_name, *info, policy, *store, secrets);
}

} // namespace reconcile::postgres
