/*
 * Formats answers as lines and gathers them in a ResultWriter, which passes them to the stream in
 * pieces of about 64 KiB. The print functions fill the buffer, drain() empties it through put(),
 * and put() remembers the first failure. Callers learn of that failure from finish(); the
 * destructor calls it too but drops the result.
 */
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

void ResultWriter::write(std::string_view text) {
    if (text.size() >= kChunk) {
        // Earlier text goes out first to keep the order; the large piece then skips the copy into
        // the buffer.
        drain();
        put(text);
        return;
    }
    buffer_.append(text);
    if (buffer_.size() >= kChunk)
        drain();
}

void ResultWriter::put(std::string_view bytes) {
    // After a failure all further output is discarded, and the first error stays the one reported.
    if (bytes.empty() || error_ != 0)
        return;
    errno = 0;
    // A stream can fail without setting errno, hence the reset before the write and EIO as the
    // stand-by.
    if (!stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        error_ = errno != 0 ? errno : EIO;
}

void ResultWriter::drain() {
    put(buffer_);
    buffer_.clear();
}

std::expected<void, std::string> ResultWriter::finish() {
    drain();
    if (error_ == 0) {
        errno = 0;
        if (!stream_.flush())
            error_ = errno != 0 ? errno : EIO;
    }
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

void append_fact(std::string& out, const api::facts::Fact& fact) {
    out += fact.predicate;
    out += '(';
    bool first = true;
    for (const api::Value& v : fact.args) {
        if (!first)
            out += ", ";
        first = false;
        // A type without an id prints as "User:_", and an argument with neither as "_".
        if (v.type) {
            out += *v.type;
            out += ':';
            out += v.id ? std::string_view(*v.id) : std::string_view("_");
        } else if (!v.id) {
            out += '_';
        }
    }
    out += ')';
}

void print_fact_results(ResultWriter& out, const std::vector<api::facts::Fact>& results) {
    if (results.empty())
        out.line(kNoResults);
    std::string line;
    for (const api::facts::Fact& f : results) {
        line.clear();
        append_fact(line, f);
        out.line(line);
    }
}

void print_value_results(ResultWriter& out, const std::vector<api::Value>& results) {
    if (results.empty())
        out.line(kNoResults);
    for (const api::Value& v : results)
        out.line(v.to_string());
}

} // namespace cli::commands::online
