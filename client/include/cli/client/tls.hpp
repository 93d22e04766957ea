#pragma once

// Extra trusted roots read from a PEM file, added next to the system's roots (never in place of them).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace cli::client {

class TrustAnchors {
public:
    // Every CERTIFICATE section of the PEM text, in order; sections of other kinds are skipped. A
    // certificate section that does not decode is an error (its text names the reason); a text without
    // any certificate gives an empty set.
    static std::expected<std::shared_ptr<const TrustAnchors>, std::string> from_pem(std::string_view pem);

    ~TrustAnchors();
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    std::size_t size() const;
    // Adds the certificates to an OpenSSL certificate store (an `X509_STORE*`).
    void add_to(void* x509_store) const;

private:
    TrustAnchors();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace cli::client
