/*
 * Builds a throwaway PKI on disk for TLS tests: two unrelated certificate authorities, each
 * signing its own localhost server certificate. The constructor creates a fresh temporary
 * directory, generates the keys and certificates in memory, then stores them there as PEM files;
 * the destructor deletes the directory with its contents. Each authority must be made before the
 * server certificate it signs, because signing uses its key, its name and its key identifier.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fake_service/fake_service.hpp"

namespace fake_service {

namespace {

// Owns both OpenSSL objects, so pass it by reference: a copy would free them twice. The null
// defaults keep destruction valid after a partial `make`, as both free functions accept null.
struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~KeyAndCert() {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Key identifier extensions are computed from these certificates: "hash" reads the subject's
    // public key, "keyid" the issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // `X509_add_ext` stores a duplicate, so this one still has to be freed here.
    X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed when null).
void make(KeyAndCert& out, const char* cn, const KeyAndCert* issuer, bool ca, long serial) {
    out.key = EVP_EC_gen("P-256");
    check(out.key != nullptr, "key");
    out.cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that permits extensions.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
    // Starting an hour in the past tolerates small clock differences; the end lies 604800 seconds
    // (7 days) ahead.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 7 * 24 * 3600);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vek tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // Without an issuer the certificate refers to itself, so its subject name, filled in above,
    // also becomes its issuer name.
    X509* issuer_cert = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
    add_ext(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(out.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
        add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(out.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_ext(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(out.cert, issuer_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers every field and extension set before it. The
    // result is the signature's length, or 0 on failure.
    check(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) > 0, "sign");
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher given, the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

} // namespace

TestPki::TestPki() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vek-pki-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so `tmpl` then holds the real path.
    check(mkdtemp(tmpl.data()) != nullptr, "temporary directory");
    dir_ = tmpl;

    KeyAndCert ca, server, other_ca, other_server;
    make(ca, "Vek Test CA", nullptr, true, 1);
    make(server, "localhost", &ca, false, 2);
    make(other_ca, "Untrusted Test CA", nullptr, true, 3);
    // Same host name as `server` but a different issuer: a client trusting only ca.pem rejects it
    // because of its chain, not its name.
    make(other_server, "localhost", &other_ca, false, 4);
    write("ca.pem", cert_pem(ca.cert));
    write("server.pem", cert_pem(server.cert));
    write("server-key.pem", key_pem(server.key));
    write("other-ca.pem", cert_pem(other_ca.cert));
    write("other-server.pem", cert_pem(other_server.cert));
    write("other-server-key.pem", key_pem(other_server.key));
}

TestPki::~TestPki() {
    // The `error_code` overload reports failure without a filesystem exception, which must not
    // leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TestPki::write(const std::string& name, std::string_view content) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good(), "write");
    return path;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string TestPki::read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace fake_service
