/*
 * Parses PEM text into a set of X.509 certificates and copies that set into an OpenSSL store on
 * request. Parsing is all or nothing: one bad section discards the certificates read before it and
 * returns a reason. OpenSSL keeps its errors in a queue per thread, so the code clears that queue
 * around its calls to keep old entries out of its decisions and its own out of later ones.
 */
#include "cli/client/tls.hpp"

#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace cli::client {

// Owns one reference to each certificate and releases it on destruction, which also covers a parse
// that fails halfway.
struct TrustAnchors::Impl {
    std::vector<X509*> certs;
    ~Impl() {
        for (X509* c : certs)
            X509_free(c);
    }
};

TrustAnchors::TrustAnchors() : impl_(std::make_unique<Impl>()) {}
TrustAnchors::~TrustAnchors() = default;

std::size_t TrustAnchors::size() const {
    return impl_->certs.size();
}

// The store takes its own reference to each certificate, so it may outlive this object.
void TrustAnchors::add_to(void* x509_store) const {
    auto* store = static_cast<X509_STORE*>(x509_store);
    for (X509* c : impl_->certs)
        X509_STORE_add_cert(store, c); // a certificate already in the store is not an error worth telling
    ERR_clear_error();
}

namespace {

// Must run before anything else clears the queue; with no error queued it falls back to a general
// text.
std::string openssl_reason() {
    unsigned long code = ERR_peek_last_error();
    char buf[256] = {};
    if (code != 0)
        ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return code != 0 ? std::string(buf) : std::string("invalid PEM data");
}

} // namespace

std::expected<std::shared_ptr<const TrustAnchors>, std::string> TrustAnchors::from_pem(std::string_view pem) {
    std::shared_ptr<TrustAnchors> anchors(new TrustAnchors());
    ERR_clear_error();
    // The BIO reads the caller's memory without copying it, so pem must stay valid until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr)
        return std::unexpected(openssl_reason());
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
            unsigned long code = ERR_peek_last_error();
            // Text without any PEM section also ends here, giving an empty set and not an error.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error(); // the end of the text: no further section
                break;
            }
            BIO_free(bio);
            return std::unexpected(openssl_reason());
        }
        std::string section = name;
        OPENSSL_free(name);
        OPENSSL_free(header);
        if (section == "CERTIFICATE" || section == "X509 CERTIFICATE" || section == "TRUSTED CERTIFICATE") {
            const unsigned char* p = data;
            X509* cert = section == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len)
                                                          : d2i_X509(nullptr, &p, len);
            // The d2i call moves p past what it parsed, so p short of data + len means extra bytes
            // follow the certificate. The comparison has to come before data is freed.
            const bool whole = cert != nullptr && p == data + len;
            OPENSSL_free(data);
            if (!whole) {
                X509_free(cert);
                BIO_free(bio);
                return std::unexpected(cert == nullptr ? openssl_reason()
                                                       : std::string("trailing data in a certificate"));
            }
            anchors->impl_->certs.push_back(cert);
        } else {
            // Sections of other types, such as a private key, are skipped without an error.
            OPENSSL_free(data);
        }
    }
    BIO_free(bio);
    return std::shared_ptr<const TrustAnchors>(std::move(anchors));
}

} // namespace cli::client
