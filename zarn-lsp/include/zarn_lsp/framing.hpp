// The base protocol's framing over a byte stream: header lines, of which only "Content-Length: " is
// read, a separator line, and a body of the declared length. Bodies that do not fit their header are
// recovered here as far as they can be, so that one bad message does not cost the ones after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zarn_lsp/message.hpp"

namespace zarn_lsp::framing {

// Where bytes come from: a read returns what is available (at least one byte), 0 at end of input, or
// a negative number on a read error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual long read(char* buffer, std::size_t size) = 0;
};

// Standard input (or any file descriptor); interrupted reads are retried.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    long read(char* buffer, std::size_t size) override;

private:
    int fd_;
};

// A fixed text, handed out in pieces of at most `chunk` bytes (tests use small pieces to split
// messages at every place).
class StringSource final : public ByteSource {
public:
    explicit StringSource(std::string text, std::size_t chunk = 1 << 16)
        : text_(std::move(text)), chunk_(chunk) {}
    long read(char* buffer, std::size_t size) override;

private:
    std::string text_;
    std::size_t at_ = 0;
    std::size_t chunk_;
};

// What one step of the reader found.
struct Frame {
    enum class Kind {
        Message,   // a decoded message
        Malformed, // a body that could not be decoded, or whose header was unusable
        End,       // end of input
        ReadError, // the input failed, or a header line is not UTF-8
    };
    Kind kind = Kind::End;
    LspMessage message;
    // Malformed: why, and the request id found in the body, when one could be found.
    std::string problem;
    std::optional<Json> id;
};

class FrameReader {
public:
    explicit FrameReader(ByteSource& source) : source_(&source) {}

    // Reads header lines until a body has been read, then decodes it.
    Frame next();

private:
    enum class Fill { Ok, End, Error };
    Fill fill();
    // One line up to and including its line feed (or up to end of input); nothing at end of input.
    std::optional<std::string> read_line(bool& error);
    // Up to `n` bytes (fewer at end of input).
    std::string read_bytes(std::size_t n, bool& error);
    Frame body(std::optional<std::size_t> length);
    void unread(std::string_view bytes);

    ByteSource* source_;
    std::string buffer_;
    std::size_t pos_ = 0;
    // The last valid length seen; a header block without its own length uses it.
    std::size_t pending_length_ = 0;
    // Set when the last length header of this block was not a number.
    bool bad_length_ = false;
};

// Scans one JSON value's extent without decoding it: objects and arrays by their brackets, outside
// strings only the bytes JSON allows there. Feeding stops at the first byte that completes the value or
// cannot belong to it.
class ValueScanner {
public:
    enum class State { More, Complete, Invalid };
    State feed(char c);

private:
    int depth_ = 0;
    bool started_ = false;
    bool in_string_ = false;
    bool escape_ = false;
};

// The "id" member of a JSON object text that is cut short or followed by garbage, when its value (a
// number or a string) is readable before the text goes wrong.
std::optional<Json> salvage_id(std::string_view body);

// "Content-Length: N\r\n\r\n" and the body.
std::string frame(std::string_view body);

} // namespace zarn_lsp::framing
