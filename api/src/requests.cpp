#include "api/requests.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace api {

namespace {

std::expected<std::string, std::error_code> read_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f)
        return std::unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    char buf[65536];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(f.get()))
                return std::unexpected(std::error_code(errno ? errno : EIO, std::system_category()));
            break;
        }
    }
    if (!json::valid_utf8(out))
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return out;
}

} // namespace

std::string PolicyReadError::to_string() const {
    if (code == std::errc::illegal_byte_sequence)
        return "stream did not contain valid UTF-8";
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
}

std::expected<Policy, PolicyReadError> Policy::from_files(const std::vector<std::string>& paths) {
    if (paths.size() == 1) {
        auto text = read_file(paths[0]);
        if (!text)
            return std::unexpected(PolicyReadError{paths[0], text.error()});
        return Policy{paths[0], std::move(*text)};
    }
    std::string src;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        auto text = read_file(paths[k]);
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
