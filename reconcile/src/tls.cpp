#include "reconcile/tls.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace reconcile::tls {

namespace {

using error::ReconcileError;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// The certificate of one PEM block, re-encoded; nothing when the block does not parse.
std::optional<std::string> reencode(std::string_view block) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!in)
        return std::nullopt;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return std::nullopt;
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1)
        return std::nullopt;
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::expected<std::string, ReconcileError> read_ca_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int code = errno;
        return std::unexpected(ReconcileError::Io{{code, std::strerror(code)}, path});
    }
    std::ostringstream text;
    text << in.rdbuf();
    // A directory opens but does not read: that is an error of the file, not an empty file.
    if (in.bad() || (text.str().empty() && !in.eof())) {
        const int code = errno ? errno : EIO;
        return std::unexpected(ReconcileError::Io{{code, std::strerror(code)}, path});
    }
    return text.str();
}

// The system's trusted roots: the PEM file the TLS library was built to trust by default.
std::expected<std::string, ReconcileError> read_system_roots() {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    const std::string path = env && *env ? env : X509_get_default_cert_file();
    auto text = read_ca_file(path);
    if (!text) {
        const auto& io = std::get<ReconcileError::Io>(text.error().value());
        return std::unexpected(ReconcileError::NativeCerts{
            {error::ClientError::from_message(fmt::format("{}: {}", path, io.error.message))}});
    }
    return text;
}

} // namespace

void TrustStore::add_pem(std::string_view pem) {
    std::size_t at = 0;
    while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
        const std::size_t end = pem.find(kEnd, at + kBegin.size());
        if (end == std::string_view::npos)
            return;
        // A block that does not parse is passed over; the next one may.
        if (auto cert = reencode(pem.substr(at, end + kEnd.size() - at))) {
            pem_ += *cert;
            ++count_;
        }
        at = end + kEnd.size();
    }
}

std::expected<TrustStore, ReconcileError> ssl_connector(const SslConfig& config,
                                                        const std::vector<std::string>& extra_ca_files) {
    TrustStore store;
    store.add_pem(embedded_ca_bundle());
    std::vector<std::string> files;
    if (config.ca_file)
        files.push_back(*config.ca_file);
    files.insert(files.end(), extra_ca_files.begin(), extra_ca_files.end());
    for (const auto& file : files) {
        auto text = read_ca_file(file);
        if (!text)
            return std::unexpected(std::move(text.error()));
        store.add_pem(*text);
    }
    if (config.use_system_certs.value_or(false)) {
        auto roots = read_system_roots();
        if (!roots)
            return std::unexpected(std::move(roots.error()));
        store.add_pem(*roots);
    }
    return store;
}

std::expected<TrustStoreFile, ReconcileError> TrustStoreFile::write(const TrustStore& store) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vek-trust-XXXXXX";
    // mkstemp opens with O_CREAT | O_EXCL and mode 0600: nobody else can have placed or read it.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        const int code = errno;
        return std::unexpected(ReconcileError::Io{{code, std::strerror(code)}, path});
    }
    TrustStoreFile file(path);
    std::string_view rest = store.pem();
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = errno ? errno : EIO;
            ::close(fd);
            return std::unexpected(ReconcileError::Io{{code, std::strerror(code)}, path});
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
        const int code = errno;
        return std::unexpected(ReconcileError::Io{{code, std::strerror(code)}, path});
    }
    return file;
}

TrustStoreFile::TrustStoreFile(TrustStoreFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TrustStoreFile::~TrustStoreFile() {
    if (!path_.empty())
        ::unlink(path_.c_str());
}

} // namespace reconcile::tls
