#include "reconcile/mysql.hpp"

#include "labels.hpp"
#include "log.hpp"
#include "reconcile/redact.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <mutex>

namespace reconcile::mysql {

namespace {

using error::ReconcileError;

// Decodes %XX escapes: "p%40ss" becomes "p@ss". A "+" stays as it is. Any malformed escape makes
// the whole result nullopt.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        unsigned value = 0;
        // Two characters must follow the percent sign. In "ab%4" i is 2 and the size is 4, so the
        // text is rejected before anything is read past its end.
        if (i + 2 >= text.size())
            return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // Comparing `end` catches a bad second digit: for "%4g" the parse succeeds but stops after
        // the 4.
        if (ec != std::errc{} || end != text.data() + i + 3)
            return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    return out;
}

// `connection` is null exactly when the try failed; `code` and `error` then say why.
struct Attempt {
    MysqlConnection connection;
    unsigned code = 0;
    std::string error;
};

enum class Tls { Verified, Unverified, Off };

// Makes one connection try with fixed TLS settings. `rootcert` is read for Tls::Verified alone, so
// the other modes pass an empty string.
Attempt attempt(const MysqlOptions& o, Tls tls, const std::string& rootcert) {
    static std::once_flag init;
    // Library initialisation is not thread-safe, so it is done once, ahead of the first
    // mysql_init.
    std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });
    MysqlConnection conn(mysql_init(nullptr));
    if (!conn)
        return {nullptr, 0, "out of memory"};
    // A URL names a network host: "localhost" too is reached over TCP, not the local socket.
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn.get(), MYSQL_OPT_PROTOCOL, &protocol);
    if (tls != Tls::Off) {
        const my_bool on = 1;
        const my_bool verify = tls == Tls::Verified ? 1 : 0;
        mysql_optionsv(conn.get(), MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(conn.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        if (tls == Tls::Verified)
            mysql_optionsv(conn.get(), MYSQL_OPT_SSL_CA, rootcert.c_str());
    }
    // An empty user and a missing password or database are passed as null, which leaves the choice
    // to the client. On failure the message is copied into the Attempt before `conn` closes and
    // takes its buffer along.
    if (!mysql_real_connect(conn.get(), o.host.c_str(), o.user.empty() ? nullptr : o.user.c_str(),
                            o.password ? o.password->c_str() : nullptr,
                            o.database ? o.database->c_str() : nullptr, o.port, nullptr, 0))
        return {nullptr, mysql_errno(conn.get()), mysql_error(conn.get())};
    // The client can settle for a plain session even when TLS was asked for: only a session with a
    // cipher counts as encrypted.
    if (tls != Tls::Off && !mysql_get_ssl_cipher(conn.get()))
        return {nullptr, CR_SSL_CONNECTION_ERROR, "TLS/SSL error: the session was not encrypted"};
    return {std::move(conn), 0, {}};
}

// A declined handshake has the same error code as a bad certificate, so the message text has to
// tell them apart.
bool server_declined_tls(const Attempt& a) {
    return a.code == CR_SSL_CONNECTION_ERROR &&
           a.error.find("server does not support it") != std::string::npos;
}

bool tls_failure(const Attempt& a) {
    return a.code == CR_SSL_CONNECTION_ERROR;
}

} // namespace

void MysqlDeleter::operator()(st_mysql* conn) const {
    mysql_close(conn);
}

std::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url) {
    constexpr std::string_view kScheme = "mysql://";
    if (!url.starts_with(kScheme))
        return std::unexpected("the URL must begin with mysql://");
    std::string_view rest = url.substr(kScheme.size());
    // Looks at the whole rest of the URL, so a "?" or "#" within a password must be written as %3F
    // or %23.
    if (rest.find_first_of("?#") != std::string_view::npos)
        return std::unexpected("parameters in the URL are not supported");
    MysqlOptions o;
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        const auto db = percent_decode(rest.substr(slash + 1));
        if (!db)
            return std::unexpected("bad percent-encoding in the database name");
        if (!db->empty())
            o.database = *db;
    }
    // The last "@" ends the login part, so "app:p@ss@db" still yields host "db".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon ends the user name; later ones belong to the password.
        const std::size_t colon = userinfo.find(':');
        const auto user = percent_decode(userinfo.substr(0, colon));
        if (!user)
            return std::unexpected("bad percent-encoding in the user name");
        o.user = *user;
        // "app:@db" sets an empty password, while "app@db" leaves it unset.
        if (colon != std::string_view::npos) {
            const auto password = percent_decode(userinfo.substr(colon + 1));
            if (!password)
                return std::unexpected("bad percent-encoding in the password");
            o.password = *password;
        }
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons itself, so its brackets are matched before a port is looked
    // for.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("unclosed [ in the host");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::unexpected("unexpected text after the host");
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty())
        return std::unexpected("the URL names no host");
    o.host = std::string(host);
    // Without a port, or with nothing after the colon, o.port keeps its default.
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The `end` check rejects trailing text such as "3306x", which from_chars would otherwise
        // accept as 3306.
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::unexpected("the port is not a number from 1 to 65535");
        o.port = value;
    }
    return o;
}

std::expected<Connected, ReconcileError> connect(std::string_view db_name, const MysqlOptions& options,
                                                 TlsPolicy policy, const tls::TrustStore& store,
                                                 const std::vector<std::string>& secrets) {
    auto& log = reconcile_log();
    const auto fail = [&](std::string_view what, const Attempt& a) {
        return ReconcileError::from_mysql(
            fmt::format("{}: {}{}", what, error_prefix(db_name), redact(a.error, secrets)));
    };
    if (policy == TlsPolicy::Disable) {
        auto plain = attempt(options, Tls::Off, {});
        if (!plain.connection)
            return std::unexpected(fail("Failed to connect to MySQL", plain));
        return Connected{std::move(plain.connection), Transport::Plain};
    }
    // Require with no roots fails here, before any network traffic.
    if (store.size() == 0 && policy == TlsPolicy::Require)
        return std::unexpected(ReconcileError::from_mysql(
            fmt::format("Failed to connect to MySQL with SSL: {}{}", error_prefix(db_name), kNoRoots)));
    // The file behind roots->path() must exist while the verified attempt runs, so `roots` stays
    // in scope throughout.
    auto roots = tls::TrustStoreFile::write(store);
    if (!roots)
        return std::unexpected(std::move(roots.error()));
    // The verified attempt comes first even without any root: unlike one without verification, the
    // client refuses a server that declines TLS before it sends the login.
    const bool verifiable = store.size() > 0;
    auto first = attempt(options, Tls::Verified, roots->path());
    const std::string why_unverified = verifiable ? redact(first.error, secrets) : std::string(kNoRoots);
    if (first.connection)
        return Connected{std::move(first.connection), Transport::VerifiedTls};
    if (policy == TlsPolicy::Require)
        return std::unexpected(fail("Failed to connect to MySQL with SSL", first));
    // Has to come before the tls_failure test, which is also true for a declined handshake and
    // would lead to another TLS try.
    if (server_declined_tls(first)) {
        log.warn("{} does not offer TLS; connecting without encryption", database_label(db_name, true));
        auto plain = attempt(options, Tls::Off, {});
        if (!plain.connection)
            return std::unexpected(fail("Failed to connect to MySQL", plain));
        return Connected{std::move(plain.connection), Transport::Plain};
    }
    // A wrong password or an unreachable host would fail again without verification, so such
    // errors are returned as they are.
    if (!tls_failure(first))
        return std::unexpected(fail("Failed to connect to MySQL with SSL", first));
    auto unverified = attempt(options, Tls::Unverified, {});
    if (!unverified.connection)
        return std::unexpected(fail("Failed to connect to MySQL with SSL", unverified));
    // Warns only once the weaker connection stands, with the reason saved from the first attempt.
    warn_unverified(db_name, why_unverified);
    return Connected{std::move(unverified.connection), Transport::UnverifiedTls};
}

std::expected<Connected, ReconcileError> connect_mysql_with_ssl_mode(std::string_view db_name,
                                                                     std::string_view connection_string,
                                                                     const tls::SslConfig& ssl) {
    reconcile_log().debug("Connecting to MySQL for '{}'", db_name);
    auto options = parse_mysql_url(connection_string);
    if (!options)
        return std::unexpected(ReconcileError::from_mysql(
            fmt::format("Invalid MySQL connection string: {}{}", error_prefix(db_name), options.error())));
    auto store = tls::ssl_connector(ssl);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto secrets = connection_secrets(connection_string);
    // The decoded password can differ from its spelling in the URL, "p@ss" against "p%40ss", so it
    // is added for redaction.
    if (options->password)
        secrets.push_back(*options->password);
    // Every mode other than Require becomes Prefer, which may fall back to an unverified or plain
    // session.
    const auto policy =
        ssl.effective_ssl_mode() == tls::SslMode::Require ? TlsPolicy::Require : TlsPolicy::Prefer;
    return connect(db_name, *options, policy, *store, secrets);
}

} // namespace reconcile::mysql
