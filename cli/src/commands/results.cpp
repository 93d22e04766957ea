#include "commands/results.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace cli::commands::online {

namespace {

constexpr std::size_t kChunk = 1 << 16;
constexpr std::string_view kNoResults = "(no results)";

} // namespace

void ResultWriter::line(std::string_view text) {
    buffer_.append(text);
    buffer_.push_back('\n');
    if (buffer_.size() >= kChunk)
        drain();
}

void ResultWriter::drain() {
    if (!buffer_.empty() && error_ == 0) {
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), stream_) != buffer_.size())
            error_ = errno != 0 ? errno : EIO;
    }
    buffer_.clear();
}

std::expected<void, std::string> ResultWriter::finish() {
    drain();
    if (error_ == 0 && std::fflush(stream_) != 0)
        error_ = errno != 0 ? errno : EIO;
    if (error_ == 0 || error_ == EPIPE)
        return {};
    return std::unexpected(fmt::format("failed to write to standard output: {}", std::strerror(error_)));
}

void print_string_results(ResultWriter& out, const std::vector<std::string>& results) {
    if (results.empty())
        out.line(kNoResults);
    for (const std::string& r : results)
        out.line(r);
}

void print_fact_results(ResultWriter& out, const std::vector<api::facts::Fact>& results) {
    if (results.empty())
        out.line(kNoResults);
    for (const api::facts::Fact& f : results)
        out.line(f.to_string());
}

void print_value_results(ResultWriter& out, const std::vector<api::Value>& results) {
    if (results.empty())
        out.line(kNoResults);
    for (const api::Value& v : results)
        out.line(v.to_string());
}

} // namespace cli::commands::online
