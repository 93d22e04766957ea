#pragma once

// Line framing of the server: one JSON message per line in each direction.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cli::mcp {

// Reads lines from a descriptor. A carriage return before the line feed is dropped; a last line without a
// line feed still counts. A line longer than the limit is read to its end and reported as too long, so a
// runaway client cannot make the server hold unbounded input.
class LineReader {
public:
    struct Line {
        std::string text;
        bool too_long = false;
    };

    LineReader(int fd, std::size_t max_line);
    // The next line, or nothing at the end of the input (or a read error, which ends the input too).
    std::optional<Line> next();

private:
    bool fill();

    int fd_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
};

// Writes whole lines to a descriptor; concurrent writers never interleave within a line.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    // Appends the line feed. Fails with the system's error text.
    std::optional<std::string> write_line(std::string_view line);

private:
    int fd_;
    std::mutex mutex_;
};

} // namespace cli::mcp
