/*
 * Writes rows as zstd-compressed JSON lines to a temporary file that lives as long as its
 * FactFile. Rows gather as text in in_, which compress feeds to the zstd stream once it is large
 * enough, and write_out puts the result on disk. finish must follow the last append, since it ends
 * the zstd frame and closes the file; after that no more data can reach it. The destructor deletes
 * the file, so it must be used while the object lives.
 */
#include "reconcile/fact_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/core.h>
#include <zstd.h>

namespace reconcile {

namespace {
constexpr std::size_t kFlushAt = 128 * 1024;
}

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Copies stretches that need no escape in one go: for a"b the quote at index 1 flushes `a`, and
// the tail `b` follows after the loop. Bytes from 0x80 up pass unchanged, so UTF-8 stays as it is.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            // The remaining control bytes end in two hex digits: 0x1f gives 1 and f.
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::expected<FactFile, std::string> FactFile::create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    // mkstemp replaces the X characters in place, so `name` holds the real path afterwards.
    std::string name = dir + "/atmp_XXXXXX";
    // mkstemp opens with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return FactFile(fd, std::move(name));
}

FactFile::FactFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    cctx_ = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
    out_.resize(ZSTD_CStreamOutSize());
    in_.reserve(kFlushAt + 4096);
}

FactFile::FactFile(FactFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      cctx_(std::exchange(other.cctx_, nullptr)), in_(std::move(other.in_)), out_(std::move(other.out_)),
      rows_(other.rows_) {
    // A moved-from string may still hold text, and the other destructor would then delete the file
    // this object now owns.
    other.path_.clear();
}

FactFile::~FactFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (cctx_)
        ZSTD_freeCCtx(cctx_);
    if (!path_.empty())
        ::unlink(path_.c_str()); // a file that cannot be removed is left behind, silently
}

std::expected<void, std::string> FactFile::append(const std::vector<std::string>& row) {
    in_ += '[';
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i)
            in_ += ',';
        append_json_string(in_, row[i]);
    }
    in_ += "]\n";
    ++rows_;
    if (in_.size() >= kFlushAt)
        return compress(false);
    return {};
}

std::expected<void, std::string> FactFile::write_out(const char* data, std::size_t n) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (w == 0)
            return std::unexpected(std::string("failed to write whole buffer"));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

std::expected<void, std::string> FactFile::compress(bool end) {
    if (fd_ < 0)
        return std::unexpected(std::string("the file is already closed"));
    ZSTD_inBuffer input{in_.data(), in_.size(), 0};
    // Each round starts with an empty output buffer while `input` keeps its position. Without
    // `end` it stops once all input is taken, though zstd may still hold some of it; with `end` it
    // runs until zstd reports nothing left to flush.
    for (;;) {
        ZSTD_outBuffer output{out_.data(), out_.size(), 0};
        const std::size_t left =
            ZSTD_compressStream2(cctx_, &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left))
            return std::unexpected(std::string(ZSTD_getErrorName(left)));
        if (auto w = write_out(out_.data(), output.pos); !w)
            return w;
        if (end ? left == 0 : input.pos == input.size)
            break;
    }
    in_.clear();
    return {};
}

std::expected<void, std::string> FactFile::finish() {
    if (auto r = compress(true); !r)
        return r;
    // Cleared before the close so the destructor cannot close the descriptor a second time, even
    // when close fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<std::uint64_t, std::string> FactFile::size() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
        return std::unexpected(os_error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

} // namespace reconcile
