/*
 * Keeps a consistency offset and the time it was taken in one small JSON file, so that a later run
 * can pick it up. Saving starts a diff with the service, takes the offset the client then holds
 * and writes it; consuming reads the file, deletes it, checks its age and puts the offset back
 * into the client; clearing only deletes. All three find the file through the same path function
 * and return the first failure as a StartingPointError. The parser walks the text by recursive
 * descent with one shared cursor, and each of its steps leaves that cursor just behind what it
 * accepted.
 */
#include "vek_sync/low.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "api/json.hpp"
#include "base/log.hpp"

namespace cli::vek_sync::low {

namespace {

constexpr std::string_view kTarget = "cli::vek_sync::low";
constexpr std::string_view kFileName = ".vek-sync-starting-point";

std::string os_error(int e) {
    return fmt::format("{} (os error {})", std::strerror(e), e);
}

// Leaves saved_at at its default; the one kind whose message uses it, TokenTooOld, has it filled
// in by the caller.
StartingPointError make(StartingPointError::Kind kind, std::filesystem::path path = {},
                        std::string detail = {}) {
    return StartingPointError{kind, std::move(path), std::move(detail), {}};
}

// A small reader for the record's JSON: objects, arrays, strings, unsigned integers.
class Parser {
public:
    // Keeps only a view, so the text must outlive the parser.
    explicit Parser(std::string_view text) : s_(text) {}

    // Accepts exactly one record with optional whitespace around it. Columns in messages count
    // bytes from 1, hence i_ + 1.
    std::expected<LowWatermark, std::string> record() {
        LowWatermark mark;
        auto r = value_record(mark);
        if (!r)
            return std::unexpected(r.error());
        ws();
        if (i_ != s_.size())
            return std::unexpected(fmt::format("trailing characters at column {}", i_ + 1));
        return mark;
    }

private:
    // Takes the record in two shapes: an array in fixed order, such as ["abc",[5,0]], or an object
    // whose keys may come in any order. In the object, unknown keys are skipped, while a repeated
    // or missing known key is an error.
    std::expected<void, std::string> value_record(LowWatermark& mark) {
        ws();
        if (peek() == '[') {
            ++i_;
            if (auto r = string(mark.offset); !r)
                return r;
            if (auto r = expect(','); !r)
                return r;
            if (auto r = timestamp(mark); !r)
                return r;
            return expect(']');
        }
        // Presence is tracked apart from the values, because an empty offset or a zero time in the
        // text would look the same as a field that was never given.
        bool offset = false, time = false;
        auto r = object([&](std::string_view key) -> std::expected<void, std::string> {
            if (key == "offset") {
                if (offset)
                    return std::unexpected(std::string("duplicate field `offset`"));
                offset = true;
                return string(mark.offset);
            }
            if (key == "timestamp") {
                if (time)
                    return std::unexpected(std::string("duplicate field `timestamp`"));
                time = true;
                return timestamp(mark);
            }
            // The value of an unknown key still has to be read past, or the object loop would not
            // find the comma or brace it expects next.
            return skip();
        });
        if (!r)
            return r;
        if (!offset)
            return std::unexpected(std::string("missing field `offset`"));
        if (!time)
            return std::unexpected(std::string("missing field `timestamp`"));
        return {};
    }

    // Reads seconds and nanoseconds, again as an array or an object, and carries whole seconds out
    // of the nanoseconds. With 10 seconds and 2500000000 nanoseconds, extra is 2 and the mark gets
    // 12 seconds and 500000000 nanoseconds. The mark's time is written only once both numbers have
    // passed their checks.
    std::expected<void, std::string> timestamp(LowWatermark& mark) {
        ws();
        std::uint64_t secs = 0, nanos = 0;
        if (peek() == '[') {
            ++i_;
            if (auto r = number(secs); !r)
                return r;
            if (auto r = expect(','); !r)
                return r;
            if (auto r = number(nanos); !r)
                return r;
            if (auto r = expect(']'); !r)
                return r;
        } else {
            bool has_secs = false, has_nanos = false;
            auto r = object([&](std::string_view key) -> std::expected<void, std::string> {
                if (key == "secs_since_epoch") {
                    if (has_secs)
                        return std::unexpected(std::string("duplicate field `secs_since_epoch`"));
                    has_secs = true;
                    return number(secs);
                }
                if (key == "nanos_since_epoch") {
                    if (has_nanos)
                        return std::unexpected(std::string("duplicate field `nanos_since_epoch`"));
                    has_nanos = true;
                    return number(nanos);
                }
                return skip();
            });
            if (!r)
                return r;
            if (!has_secs)
                return std::unexpected(std::string("missing field `secs_since_epoch`"));
            if (!has_nanos)
                return std::unexpected(std::string("missing field `nanos_since_epoch`"));
        }
        // This cap also keeps extra at 4 or less, so the subtraction in the next check cannot wrap
        // below zero.
        if (nanos > 0xFFFFFFFFull)
            return std::unexpected(std::string("invalid value: integer out of range for u32"));
        // Seconds plus the whole seconds of the nanoseconds must fit a time value.
        const std::uint64_t extra = nanos / 1'000'000'000;
        // The carry is taken off the limit instead of being added to secs, since secs may be close
        // to the 64-bit maximum and the sum could wrap. The limit is 9223372036 when extra is 0.
        if (secs >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - extra)
            return std::unexpected(std::string("overflow deserializing SystemTime"));
        mark.secs_since_epoch = secs + extra;
        mark.nanos_since_epoch = static_cast<std::uint32_t>(nanos % 1'000'000'000);
        return {};
    }

    // Runs the loop over an object's members and calls member with each decoded key once the colon
    // is consumed. The callback must consume exactly the value, and an error from it ends the
    // parse.
    template <class F> std::expected<void, std::string> object(F&& member) {
        if (auto r = expect('{'); !r)
            return r;
        ws();
        // An empty object needs its own exit, because the loop begins by demanding a key. For the
        // same reason a comma before the closing brace fails.
        if (peek() == '}') {
            ++i_;
            return {};
        }
        for (;;) {
            std::string key;
            if (auto r = string(key); !r)
                return r;
            if (auto r = expect(':'); !r)
                return r;
            if (auto r = member(key); !r)
                return r;
            ws();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            return expect('}');
        }
    }

    // Reads past one value of any type without keeping it. The depth grows by one for each
    // enclosing object or array, and a value at depth 65 is refused, so deeply nested input cannot
    // exhaust the stack.
    std::expected<void, std::string> skip(int depth = 0) {
        ws();
        if (depth > 64)
            return std::unexpected(std::string("recursion limit exceeded"));
        const char c = peek();
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '{')
            return object([&](std::string_view) { return skip(depth + 1); });
        if (c == '[') {
            ++i_;
            ws();
            // Without this test an empty array would fail, as the loop asks for a value first.
            if (peek() == ']') {
                ++i_;
                return {};
            }
            for (;;) {
                if (auto r = skip(depth + 1); !r)
                    return r;
                ws();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                return expect(']');
            }
        }
        const std::size_t start = i_;
        // Gathers a bare word or number as one token, then checks it: either true, false or null,
        // or a token that starts with a digit or minus and ends with a digit. So -2.5e3 passes,
        // while +1 and 1. do not.
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                                  s_[i_] == '+' || s_[i_] == '.'))
            ++i_;
        // Guarantees a token of at least one character, which the back() and [0] accesses below
        // rely on.
        if (start == i_)
            return std::unexpected(fmt::format("expected value at column {}", i_ + 1));
        const std::string_view token = s_.substr(start, i_ - start);
        if (token != "true" && token != "false" && token != "null" &&
            !(std::isdigit(static_cast<unsigned char>(token.back())) &&
              (std::isdigit(static_cast<unsigned char>(token[0])) || token[0] == '-')))
            return std::unexpected(fmt::format("expected value at column {}", start + 1));
        return {};
    }

    // Reads decimal digits only, so a sign fails at once. A fraction stops the loop at the point:
    // for 1.5 it yields 1, and the caller then fails on the '.' where it expects a comma or
    // bracket.
    std::expected<void, std::string> number(std::uint64_t& out) {
        ws();
        const std::size_t start = i_;
        std::uint64_t v = 0;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
            const unsigned d = static_cast<unsigned>(s_[i_] - '0');
            // Tests before multiplying, because unsigned arithmetic would wrap silently. For the
            // maximum 18446744073709551615, v is 1844674407370955161 when the last digit 5
            // arrives, which just equals the bound; with a last digit 6 the bound drops by one and
            // the number is refused.
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                return std::unexpected(std::string("invalid value: integer out of range for u64"));
            v = v * 10 + d;
            ++i_;
        }
        if (start == i_)
            return std::unexpected(fmt::format("invalid type: expected u64 at column {}", i_ + 1));
        out = v;
        return {};
    }

    // Only looks for the closing quote itself and leaves escapes and validation to the JSON
    // library, whose error text is passed on. On failure out is unchanged.
    std::expected<void, std::string> string(std::string& out) {
        ws();
        if (peek() != '"')
            return std::unexpected(fmt::format("invalid type: expected a string at column {}", i_ + 1));
        const std::size_t start = i_;
        ++i_;
        bool escaped = false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            // The character after a backslash never ends the string. In a\\" the second backslash
            // is the escaped one, so the quote behind it does close.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                // The cursor is already past the closing quote, so the slice holds both quotes and
                // is a complete JSON string.
                auto decoded = api::json::from_text<std::string>(s_.substr(start, i_ - start));
                if (!decoded)
                    return std::unexpected(decoded.error().to_string());
                out = std::move(*decoded);
                return {};
            }
        }
        return std::unexpected(std::string("EOF while parsing a string"));
    }

    std::expected<void, std::string> expect(char c) {
        ws();
        if (peek() != c)
            return std::unexpected(fmt::format("expected `{}` at column {}", c, i_ + 1));
        ++i_;
        return {};
    }

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
            ++i_;
    }
    // Gives NUL at the end of the text, which matches none of the characters the callers test for,
    // so running out of input takes their ordinary error path. It does not skip whitespace;
    // callers do that first where it may occur.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The range leaves out space, control characters and DEL. Bytes from 0x80 up fail whether char is
// signed (negative, below 0x21) or unsigned (above 0x7E). An empty string is refused too.
bool visible_ascii(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

} // namespace

std::string StartingPointError::to_string() const {
    const std::string p = path.string();
    switch (kind) {
    case Kind::TokenTooOld: {
        // Measured when the message is built, not when the error arose.
        const auto age = std::chrono::system_clock::now() - saved_at;
        // A clock set back since the save would give a negative age, which is shown as 0.
        const auto secs =
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count());
        // Minutes are rounded up: 601 seconds give (601 + 59) / 60 = 11, where plain division
        // would report 10 minutes as longer than the limit of 10.
        return fmt::format(
            "Saved starting point is from too long ago. It's {} minutes old, which is longer than the "
            "limit of 10 minutes",
            (secs + 59) / 60);
    }
    case Kind::FailedToFindDirectory:
        return fmt::format("Couldn't find a place to save the starting point: {}", detail);
    case Kind::FailedToFetch:
        return fmt::format("Couldn't fetch the starting point from Vek Cloud: {}", detail);
    case Kind::AlreadyExists:
        return fmt::format(
            "Couldn't save starting point because one is already saved at {}. Use --clear to delete "
            "it or --force to overwrite it",
            p);
    case Kind::UnableToSave:
        return fmt::format("Couldn't save starting point to {}: {}", p, detail);
    case Kind::NotFound:
        return fmt::format(
            "Didn't find a starting point saved at {}. Use the `reconcile-start` command to save one", p);
    case Kind::UnableToLoad:
        return fmt::format("Couldn't load starting point from {}: {}", p, detail);
    case Kind::Malformed:
        return fmt::format("Couldn't load malformed starting point from {}: {}", p, detail);
    case Kind::UnableToClear:
        return fmt::format("Couldn't clear starting point saved at {}: {}", p, detail);
    }
    return detail;
}

// Writes the object shape that from_json reads back. The offset goes through the JSON encoder so
// that quotes and backslashes in it are escaped; doubled braces in the format string stand for
// single ones.
std::string to_json(const LowWatermark& mark) {
    std::string out;
    out.reserve(128);
    out += "{\"offset\":";
    out += api::json::to_compact(mark.offset);
    out += fmt::format(",\"timestamp\":{{\"secs_since_epoch\":{},\"nanos_since_epoch\":{}}}}}",
                       mark.secs_since_epoch, mark.nanos_since_epoch);
    return out;
}

std::expected<LowWatermark, std::string> from_json(std::string_view text) {
    return Parser(text).record();
}

// Exactly 600 seconds still passes; only more than that is too old.
bool too_old(std::chrono::system_clock::duration age) {
    return age > std::chrono::seconds(600);
}

// Tries a non-empty HOME, then the user's entry in the password database, and the current
// directory last. Saving, clearing and consuming must run with the same outcome here to meet at
// the same file.
std::expected<std::filesystem::path, StartingPointError> starting_point_path() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        // A result of 0 with found left null means that the user has no entry, so both are tested.
        // The directory string lies in buf and is copied into home before buf goes away.
        if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            *found->pw_dir)
            home = found->pw_dir;
    }
    if (!home.empty())
        return std::filesystem::path(home) / kFileName;
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted working directory, without
    // throwing.
    auto cwd = std::filesystem::current_path(ec);
    if (ec)
        return std::unexpected(
            make(StartingPointError::Kind::FailedToFindDirectory, {}, os_error(ec.value())));
    return cwd / kFileName;
}

// Contacts the service before touching the disk, so a failed fetch leaves an already saved point
// as it was, even with force.
std::expected<void, StartingPointError> save_starting_point(const client::SyncTransport& sync, bool force) {
    // Must come before the offset is read below; of its result only success or failure matters
    // here.
    if (auto begun = client::begin_diff(sync); !begun)
        return std::unexpected(make(StartingPointError::Kind::FailedToFetch, {}, begun.error().to_string()));
    auto offset = sync.client.consistency_offset().current();
    // Applies the same test as consuming does, so an offset that could not be used later is never
    // written.
    if (!offset || !visible_ascii(*offset))
        return std::unexpected(make(StartingPointError::Kind::FailedToFetch, {},
                                    "the service's answer carries no usable consistency offset"));
    // Splits the time into whole seconds and the rest below one second: 12.5 seconds since the
    // epoch become 12 and 500000000.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    LowWatermark mark{
        *offset, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
        static_cast<std::uint32_t>((now % std::chrono::seconds(1)) / std::chrono::nanoseconds(1))};
    auto path = starting_point_path();
    if (!path)
        return std::unexpected(std::move(path.error()));
    // With O_EXCL the existence check and the creation are one step, so two concurrent saves
    // without force cannot both succeed. With force, O_TRUNC empties the old file, so a shorter
    // record leaves no tail of the longer one behind.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
    const int fd = ::open(path->c_str(), flags, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return std::unexpected(make(StartingPointError::Kind::AlreadyExists, *path));
        return std::unexpected(make(StartingPointError::Kind::UnableToSave, *path, os_error(errno)));
    }
    const std::string text = to_json(mark);
    std::size_t done = 0;
    // One write may take only part of the text, so each round goes on from done. A call
    // interrupted by a signal is repeated.
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // The error text is taken before close, which may change errno.
            const std::string e = w < 0 ? os_error(errno) : std::string("failed to write whole buffer");
            ::close(fd);
            return std::unexpected(make(StartingPointError::Kind::UnableToSave, *path, e));
        }
        done += static_cast<std::size_t>(w);
    }
    // Some file systems report a write error only on close, so success is logged after it.
    if (::close(fd) != 0)
        return std::unexpected(make(StartingPointError::Kind::UnableToSave, *path, os_error(errno)));
    base::log::info(kTarget, "Saved starting point into {}", path->string());
    return {};
}

std::expected<void, StartingPointError> clear_starting_point() {
    auto path = starting_point_path();
    if (!path)
        return std::unexpected(std::move(path.error()));
    if (::unlink(path->c_str()) != 0) {
        // A missing file already is the wanted state and counts as success.
        if (errno == ENOENT) {
            base::log::info(kTarget, "Nothing to clear; no starting point saved at {}", path->string());
            return {};
        }
        return std::unexpected(make(StartingPointError::Kind::UnableToClear, *path, os_error(errno)));
    }
    base::log::info(kTarget, "Cleared starting point saved at {}", path->string());
    return {};
}

// Uses a saved point up: reads and validates it, deletes the file, checks the age and hands the
// offset to the client. A malformed record returns before the deletion and stays on disk.
std::expected<void, StartingPointError> consume_starting_point(const client::SyncTransport& sync) {
    auto path = starting_point_path();
    if (!path)
        return std::unexpected(std::move(path.error()));
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return std::unexpected(make(StartingPointError::Kind::NotFound, *path));
        return std::unexpected(make(StartingPointError::Kind::UnableToLoad, *path, os_error(errno)));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return std::unexpected(make(StartingPointError::Kind::UnableToLoad, *path, os_error(errno)));
    auto mark = from_json(content.str());
    if (!mark)
        return std::unexpected(make(StartingPointError::Kind::Malformed, *path, mark.error()));
    // The offset goes into a request header: anything but visible ASCII cannot stand there.
    if (!visible_ascii(mark->offset))
        return std::unexpected(
            make(StartingPointError::Kind::Malformed, *path, "the offset must be visible ASCII characters"));
    // Deleting comes before the age check and the store, so a point serves once at most and an
    // expired one is removed as well. If the deletion fails, the offset is not applied.
    if (::unlink(path->c_str()) != 0)
        return std::unexpected(make(StartingPointError::Kind::UnableToClear, *path, os_error(errno)));
    base::log::info(kTarget, "Consumed starting point from {}", path->string());
    // The sum is in nanoseconds and is cast to the system clock's own unit, which may be coarser.
    const auto saved =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(mark->secs_since_epoch) +
            std::chrono::nanoseconds(mark->nanos_since_epoch)));
    if (too_old(std::chrono::system_clock::now() - saved)) {
        auto e = make(StartingPointError::Kind::TokenTooOld, *path);
        // to_string works out the age in its message from this time.
        e.saved_at = saved;
        return std::unexpected(std::move(e));
    }
    // Reached only after every check has passed, so a failed call leaves the client's offset
    // unchanged by this function.
    sync.client.consistency_offset().store(mark->offset);
    return {};
}

} // namespace cli::vek_sync::low
