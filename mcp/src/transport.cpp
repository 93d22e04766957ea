/*
 * Splits a descriptor's input into lines and writes lines to a descriptor. LineReader buffers
 * bytes, with start_ marking the first one not yet handed out; next() searches for a line feed and
 * calls fill() until one turns up or the input ends. An over-long line is reported without its
 * text, and reading resumes after it.
 */
#include "transport.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace cli::mcp {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

bool LineReader::fill() {
    if (eof_)
        return false;
    // Moving the unread rest to the front keeps scanned in next() valid, since it counts from
    // start_.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.data() + old, kReadChunk);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the input just as a real end does.
        if (n <= 0) {
            buffer_.resize(old);
            eof_ = true;
            return false;
        }
        buffer_.resize(old + static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<LineReader::Line> LineReader::next() {
    bool too_long = false;
    std::size_t scanned = 0; // bytes after start_ known to hold no line feed
    for (;;) {
        const std::size_t nl = buffer_.find('\n', start_ + scanned);
        if (nl != std::string::npos) {
            Line line;
            // The limit counts a carriage return: with max_line 10, ten bytes before the line feed
            // pass and eleven do not.
            line.too_long = too_long || nl - start_ > max_line_;
            if (!line.too_long) {
                std::size_t end = nl;
                if (end > start_ && buffer_[end - 1] == '\r')
                    --end;
                line.text.assign(buffer_, start_, end - start_);
            }
            start_ = nl + 1;
            return line;
        }
        if (buffer_.size() - start_ > max_line_) {
            // Drop what has been read of an over-long line; only its end is still looked for.
            too_long = true;
            buffer_.clear();
            start_ = 0;
        }
        scanned = buffer_.size() - start_;
        if (!fill()) {
            // Input ending in a line feed yields no extra empty line, but an unterminated last
            // line is still delivered.
            if (start_ == buffer_.size() && !too_long)
                return std::nullopt;
            Line line;
            line.too_long = too_long;
            if (!too_long) {
                std::size_t end = buffer_.size();
                if (end > start_ && buffer_[end - 1] == '\r')
                    --end;
                line.text.assign(buffer_, start_, end - start_);
            }
            buffer_.clear();
            start_ = 0;
            return line;
        }
    }
}

std::optional<std::string> LineWriter::write_line(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out += '\n';
    // Held across partial writes, so that lines from different threads cannot mix.
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string(std::strerror(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

} // namespace cli::mcp
