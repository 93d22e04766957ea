/*
 * Cuts a byte stream into messages, each announced by a Content-Length header, and recovers when
 * the declared length is wrong. FrameReader::next reads header lines until the blank one, then
 * body takes the declared bytes and decodes them. If decoding fails, ValueScanner finds where the
 * JSON value really ends, so that surplus bytes go back to the buffer or lacking ones are read on.
 * For such a malformed frame the request id is still sought, in the decoded message or else by
 * salvage_id. Reading shares one buffer, in which pos_ marks the first byte not yet consumed.
 */
#include "zarn_lsp/framing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

namespace zarn_lsp::framing {

namespace {

constexpr std::string_view kLengthHeader = "Content-Length: ";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<std::size_t> parse_length(std::string_view text) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, while twenty digits
    // could overflow the sum below.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// The end of the JSON string that starts at `i` (just past its closing quote), or nothing.
std::optional<std::size_t> string_end(std::string_view text, std::size_t i) {
    // A backslash skips the character after it, so an escaped quote does not end the string: in
    // "a\"b" the scan passes the inner quote and returns 6.
    for (std::size_t k = i + 1; k < text.size(); ++k) {
        if (text[k] == '\\')
            ++k;
        else if (text[k] == '"')
            return k + 1;
    }
    return std::nullopt;
}

std::optional<std::size_t> value_end(std::string_view text, std::size_t i) {
    if (i >= text.size())
        return std::nullopt;
    if (text[i] == '"')
        return string_end(text, i);
    if (text[i] == '{' || text[i] == '[') {
        ValueScanner scanner;
        for (std::size_t k = i; k < text.size(); ++k) {
            const auto state = scanner.feed(text[k]);
            if (state == ValueScanner::State::Complete)
                return k + 1;
            if (state == ValueScanner::State::Invalid)
                return std::nullopt;
        }
        return std::nullopt;
    }
    // A scalar ends at white space, a comma or a closing bracket, so for 12, the end is 2.
    std::size_t k = i;
    while (k < text.size() && !is_space(text[k]) && text[k] != ',' && text[k] != '}' && text[k] != ']')
        ++k;
    // A scalar that runs to the end of the text may have been cut short.
    if (k == text.size())
        return std::nullopt;
    return k;
}

} // namespace

long FdSource::read(char* buffer, std::size_t size) {
    for (;;) {
        const auto n = ::read(fd_, buffer, size);
        // A signal that interrupts the read is no failure, so the read is tried again. Other
        // results go to the caller: negative for an error, zero for the end.
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

long StringSource::read(char* buffer, std::size_t size) {
    // chunk_ caps each read, so the text can arrive in pieces. Once it is used up n is zero, which
    // the reader takes as the end.
    const std::size_t n = std::min({size, chunk_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
}

// Takes one byte at a time and keeps its place between calls, so a value may be split across reads
// anywhere. Both kinds of bracket share one depth count: the scanner tells where a value ends, not
// whether it is well formed. Feed nothing more after Complete or Invalid.
ValueScanner::State ValueScanner::feed(char c) {
    if (in_string_) {
        if (escape_) {
            escape_ = false;
        } else if (c == '\\') {
            escape_ = true;
        } else if (c == '"') {
            // Brackets within a string never reach the depth count, so {"a":"}"} completes only at
            // its last byte.
            in_string_ = false;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
            // negative there and would be refused as control characters.
            return State::Invalid;
        }
        return State::More;
    }
    if (!started_) {
        if (is_space(c))
            return State::More;
        // Only an object or an array can start a value here, as a bare scalar has no closing byte
        // to mark its end.
        if (c != '{' && c != '[')
            return State::Invalid;
        started_ = true;
        depth_ = 1;
        return State::More;
    }
    switch (c) {
    case '{':
    case '[':
        ++depth_;
        return State::More;
    case '}':
    case ']':
        return --depth_ == 0 ? State::Complete : State::More;
    case '"':
        in_string_ = true;
        return State::More;
    default:
        break;
    }
    // Outside strings only white space, separators, number characters and the letters of true,
    // false and null can occur. Anything else shows that the scan has left the value.
    static constexpr std::string_view kAllowed = " \t\n\r,:0123456789-+.eEtruefalsn";
    return kAllowed.find(c) == std::string_view::npos ? State::Invalid : State::More;
}

// Walks the top-level members in order and stops at the first "id", so the text after it may be
// broken or cut off: {"id":7,"method":"x still gives 7. Nested ids are passed over, because
// value_end skips each member's value whole.
std::optional<Json> salvage_id(std::string_view body) {
    std::size_t i = 0;
    auto skip = [&] {
        while (i < body.size() && is_space(body[i]))
            ++i;
    };
    skip();
    if (i >= body.size() || body[i] != '{')
        return std::nullopt;
    ++i;
    for (;;) {
        skip();
        if (i >= body.size() || body[i] != '"')
            return std::nullopt;
        const auto key_end = string_end(body, i);
        if (!key_end)
            return std::nullopt;
        // The key is decoded before it is compared, so an escaped spelling of id matches as well.
        auto key = api::json::from_text<std::string>(body.substr(i, *key_end - i));
        if (!key)
            return std::nullopt;
        i = *key_end;
        skip();
        if (i >= body.size() || body[i] != ':')
            return std::nullopt;
        ++i;
        skip();
        const auto end = value_end(body, i);
        if (!end)
            return std::nullopt;
        if (*key == "id") {
            auto value = api::json::parse_tree(body.substr(i, *end - i));
            // An id that is neither a number nor a string counts as none, and the search does not
            // go on to a later one.
            if (value && (value->is_number() || value->is_string()))
                return std::move(*value);
            return std::nullopt;
        }
        i = *end;
        skip();
        if (i >= body.size() || body[i] != ',')
            return std::nullopt;
        ++i;
    }
}

std::string frame(std::string_view body) {
    // The length counts bytes, not characters; a body of {} is announced as 2.
    return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

FrameReader::Fill FrameReader::fill() {
    // Consumed bytes are dropped only when they make up at least half of the buffer, so an erase
    // moves no more bytes than were consumed. Since pos_ may change here, offsets into the buffer
    // must not be kept across a call unless they are relative to pos_.
    if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    char chunk[1 << 16];
    const long n = source_->read(chunk, sizeof chunk);
    if (n < 0)
        return Fill::Error;
    if (n == 0)
        return Fill::End;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Fill::Ok;
}

std::optional<std::string> FrameReader::read_line(bool& error) {
    // Bytes after pos_ already searched for a line feed.
    std::size_t scanned = 0;
    for (;;) {
        const auto nl = buffer_.find('\n', pos_ + scanned);
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(pos_, nl + 1 - pos_);
            pos_ = nl + 1;
            return line;
        }
        // Kept relative to pos_, because fill may shift the buffer. The next search then covers
        // only the new bytes.
        scanned = buffer_.size() - pos_;
        const Fill f = fill();
        if (f == Fill::Error) {
            error = true;
            return std::nullopt;
        }
        if (f == Fill::End) {
            // The stream may end without a line feed: leftover bytes form a last line, and the
            // following call returns nothing with error unset.
            if (pos_ == buffer_.size())
                return std::nullopt;
            std::string line = buffer_.substr(pos_);
            pos_ = buffer_.size();
            return line;
        }
    }
}

// A result shorter than n means that the stream ended or failed, and error tells which. The string
// grows only as bytes arrive, so a huge declared length reserves no memory up front.
std::string FrameReader::read_bytes(std::size_t n, bool& error) {
    std::string out;
    while (out.size() < n) {
        if (pos_ == buffer_.size()) {
            const Fill f = fill();
            if (f == Fill::Error) {
                error = true;
                return out;
            }
            if (f == Fill::End)
                return out;
        }
        const std::size_t take = std::min(n - out.size(), buffer_.size() - pos_);
        out.append(buffer_, pos_, take);
        pos_ += take;
    }
    return out;
}

void FrameReader::unread(std::string_view bytes) {
    // The returned bytes go in front of those not yet read, which restores the stream's order.
    buffer_ = std::string(bytes) + buffer_.substr(pos_);
    pos_ = 0;
}

Frame FrameReader::body(std::optional<std::size_t> length) {
    Frame frame;
    frame.kind = Frame::Kind::Malformed;
    bool error = false;
    std::string bytes;
    ValueScanner scanner;
    ValueScanner::State state = ValueScanner::State::More;
    // Reads on through the stream while the value is not complete; a byte that cannot belong to it is
    // left for the header reader.
    auto continue_scan = [&] {
        while (state == ValueScanner::State::More) {
            if (pos_ == buffer_.size()) {
                const Fill f = fill();
                if (f != Fill::Ok) {
                    error = f == Fill::Error;
                    return;
                }
            }
            state = scanner.feed(buffer_[pos_]);
            // The offending byte is not consumed, since it may begin the next header.
            if (state == ValueScanner::State::Invalid)
                return;
            bytes += buffer_[pos_++];
        }
    };

    if (!length) {
        frame.problem = "the Content-Length header is not a number";
        continue_scan();
    } else {
        bytes = read_bytes(*length, error);
        if (error) {
            frame.kind = Frame::Kind::ReadError;
            return frame;
        }
        auto decoded = decode_message(bytes);
        if (decoded) {
            frame.kind = Frame::Kind::Message;
            frame.message = std::move(*decoded);
            return frame;
        }
        frame.problem = decoded.error().to_string();
        std::size_t end = 0;
        // The increment runs after the closing byte is fed, so end lies just past the value: for
        // {} followed by more text it is 2.
        for (; end < bytes.size() && state == ValueScanner::State::More; ++end)
            state = scanner.feed(bytes[end]);
        if (state == ValueScanner::State::Complete) {
            // A complete value followed by more than white space: the declared length ran past the
            // message into whatever follows it, which is given back to the header reader.
            const std::string_view rest = std::string_view(bytes).substr(end);
            if (std::any_of(rest.begin(), rest.end(), [](char c) { return !is_space(c); })) {
                frame.problem = "the Content-Length header is larger than the message";
                // rest is a view into bytes, so it must be handed back before bytes is cut.
                unread(rest);
                bytes.resize(end);
            }
        } else if (state == ValueScanner::State::More && bytes.size() == *length && !bytes.empty()) {
            // The value may go on past the declared length.
            continue_scan();
            if (state == ValueScanner::State::Complete)
                frame.problem = "the Content-Length header is smaller than the message";
        }
    }
    if (error) {
        frame.kind = Frame::Kind::ReadError;
        return frame;
    }
    // bytes may now hold the whole message and decode, but the frame stays malformed; only its id
    // is taken, so that an error reply can name the request.
    if (auto decoded = decode_message(bytes); decoded)
        frame.id = decoded->id;
    else
        frame.id = salvage_id(bytes);
    return frame;
}

Frame FrameReader::next() {
    for (;;) {
        bool error = false;
        auto line = read_line(error);
        if (error) {
            Frame f;
            f.kind = Frame::Kind::ReadError;
            return f;
        }
        if (!line)
            return Frame{};
        // A header line that is not valid UTF-8 is reported as a read error, not as a malformed
        // message.
        if (!api::json::valid_utf8(*line)) {
            Frame f;
            f.kind = Frame::Kind::ReadError;
            return f;
        }
        std::string_view text = *line;
        while (!text.empty() && is_space(text.back()))
            text.remove_suffix(1);
        // Other header lines are ignored. If the length is given more than once the last one
        // counts, and a valid one clears an earlier bad one.
        if (text.starts_with(kLengthHeader)) {
            if (auto n = parse_length(text.substr(kLengthHeader.size()))) {
                pending_length_ = *n;
                bad_length_ = false;
            } else {
                bad_length_ = true;
            }
        }
        if (line->size() == 2) {
            // The flag is cleared before the body is read, so one bad header does not spoil the
            // next message.
            const bool bad = bad_length_;
            bad_length_ = false;
            return body(bad ? std::nullopt : std::optional<std::size_t>(pending_length_));
        }
    }
}

} // namespace zarn_lsp::framing
