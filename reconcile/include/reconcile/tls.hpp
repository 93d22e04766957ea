#pragma once

// TLS of the database connections: the settings of one database, the mode they come to, and the
// trust store the connections verify servers against.
//
// The database clients (libpq, MariaDB Connector/C) take trust roots only as a file, so the trust
// store is written to a private temporary file for the length of a connect.

#include "data_bindings/config/sql_common.hpp"
#include "reconcile/error.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reconcile::tls {

// The TLS settings of one SQL database, as configured; `effective_ssl_mode` is the mode a
// connection applies.
using data_bindings::config::sql_common::SslConfig;
using data_bindings::config::sql_common::SslMode;

// The certificate bundle compiled into the program (PEM text; empty in development trees).
std::string_view embedded_ca_bundle();

// The certificates a connection trusts as roots, as PEM text.
class TrustStore {
public:
    const std::string& pem() const { return pem_; }
    std::size_t size() const { return count_; }

    // Adds every certificate block of `pem` that parses; other blocks, damaged blocks and text
    // around them are passed over.
    void add_pem(std::string_view pem);

private:
    std::string pem_;
    std::size_t count_ = 0;
};

// The trust store of one database: the embedded bundle, then `ca_file` (and `extra_ca_files`),
// then the system's trusted roots when `use_system_certs` is true. Fails with `Io` when a CA file
// cannot be read and with `NativeCerts` when the system roots cannot be loaded.
std::expected<TrustStore, error::ReconcileError>
ssl_connector(const SslConfig& config, const std::vector<std::string>& extra_ca_files = {});

// A trust store written to a new private file (mode 0600, created exclusively in the temporary
// directory); the file is removed when this goes away.
class TrustStoreFile {
public:
    static std::expected<TrustStoreFile, error::ReconcileError> write(const TrustStore& store);

    TrustStoreFile(TrustStoreFile&& other) noexcept;
    TrustStoreFile& operator=(TrustStoreFile&&) = delete;
    TrustStoreFile(const TrustStoreFile&) = delete;
    ~TrustStoreFile();

    const std::string& path() const { return path_; }

private:
    explicit TrustStoreFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

} // namespace reconcile::tls
