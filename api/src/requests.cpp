#include "api/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace api {

namespace {

// Reads at most `max_bytes` + 1 bytes; a text that reaches past `max_bytes` comes back cut, and is not
// checked as UTF-8 (its cut may fall inside a character).
std::expected<std::string, std::error_code> read_file(const std::string& path, std::size_t max_bytes) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f)
        return std::unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    // A regular file says its size up front: one allocation for all of it, no more than the limit allows.
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
    const std::size_t wanted = max_bytes + 1;
    char buf[65536];
    while (out.size() < wanted) {
        const std::size_t n = std::fread(buf, 1, std::min(sizeof buf, wanted - out.size()), f.get());
        out.append(buf, n);
        if (n == 0) {
            if (std::ferror(f.get()))
                return std::unexpected(std::error_code(errno ? errno : EIO, std::system_category()));
            break;
        }
    }
    if (out.size() <= max_bytes && !json::valid_utf8(out))
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return out;
}

} // namespace

std::string PolicyReadError::to_string() const {
    if (code == std::errc::illegal_byte_sequence)
        return "stream did not contain valid UTF-8";
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
}

std::expected<Policy, PolicyReadError> Policy::from_files(const std::vector<std::string>& paths,
                                                          std::size_t max_bytes) {
    // What the files read so far leave of `max_bytes`; once it is used up, each further file is still
    // opened (an unreadable one is still reported) but only one byte of it is read.
    std::size_t left = max_bytes;
    auto read = [&](const std::string& path) {
        auto text = read_file(path, left);
        if (text)
            left -= std::min(left, text->size());
        return text;
    };
    if (paths.size() == 1) {
        auto text = read(paths[0]);
        if (!text)
            return std::unexpected(PolicyReadError{paths[0], text.error()});
        return Policy{paths[0], std::move(*text)};
    }
    std::string src;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        auto text = read(paths[k]);
        if (!text)
            return std::unexpected(PolicyReadError{paths[k], text.error()});
        if (k)
            src += "\n\n";
        src += "### ";
        src += paths[k];
        src += "\n\n";
        src += *text;
    }
    return Policy{std::string(kCombinedPolicyName), std::move(src)};
}

} // namespace api
