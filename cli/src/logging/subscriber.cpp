/*
 * Turns the global options into a level filter and an output format, and installs a subscriber
 * that writes log events to standard error. An event that passes the filter is formatted as one
 * text or JSON line in memory and then handed to the descriptor directly. Settings and filter are
 * fixed at construction, so a later change of options has no effect on an installed subscriber.
 * The formatters take the timestamp as an argument, which keeps their output dependent on their
 * inputs alone.
 */
#include "logging/subscriber.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "style.hpp"

namespace cli::logging {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Right-aligned in five characters: " INFO", "ERROR".
std::string level_padded(Level level) {
    return fmt::format("{:>5}", base::log::to_string(level));
}

std::string_view level_color(Level level) {
    switch (level) {
    case Level::Trace:
        return "\x1b[35m";
    case Level::Debug:
        return "\x1b[34m";
    case Level::Info:
        return "\x1b[32m";
    case Level::Warn:
        return "\x1b[33m";
    case Level::Error:
        return "\x1b[31m";
    }
    // Reached only by a value outside the named levels; the text then gets no colour.
    return "";
}

// The reset ends every active style, so styles cannot be nested: each piece of text is wrapped on
// its own.
void append_styled(std::string& out, bool ansi, std::string_view style, std::string_view text) {
    if (ansi)
        out.append(style).append(text).append(kReset);
    else
        out.append(text);
}

// "message a=1 b=2"; names in italics and "=" dimmed with colours on.
void append_fields(std::string& out, bool ansi, std::string_view message, std::span<const Field> fields) {
    // An empty message needs no separator before the first field, which lets span fields use this
    // too and come out as "a=1 b=2" between their braces.
    bool first = message.empty();
    out.append(message);
    for (const Field& f : fields) {
        if (!first)
            out += ' ';
        first = false;
        append_styled(out, ansi, kItalic, f.name);
        append_styled(out, ansi, kDim, "=");
        out.append(f.value);
    }
}

// Returns the text quoted and escaped. With the replace handler, invalid UTF-8 becomes U+FFFD; the
// library's default would throw from inside a logging call.
std::string json_string(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Expects `out` to be non-empty and inside an open object. A last character of '{' means no member
// precedes, so no comma is due; written values end in a quote and cannot be mistaken for it.
void append_json_fields(std::string& out, std::span<const Field> fields) {
    for (const Field& f : fields) {
        if (out.back() != '{')
            out += ',';
        out += json_string(f.name) + ':' + json_string(f.value);
    }
}

std::string json_span(const SpanRecord& span) {
    std::string out = "{";
    append_json_fields(out, span.fields);
    if (out.back() != '{')
        out += ',';
    out += "\"name\":" + json_string(span.name) + "}";
    return out;
}

// A single write per event; a failure to write never stops the program.
void write_stderr(std::string_view text) {
    // A short write continues with the remaining bytes and an interrupted one is retried; any
    // other error drops the rest of the line.
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Filters by level and target, then formats each event into one line.
class StderrSubscriber final : public base::log::Subscriber {
public:
    explicit StderrSubscriber(const Settings& settings) : StderrSubscriber(settings, make_filter(settings)) {}

    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }

    void event(const EventView& ev) override {
        std::string timestamp = settings_.show_time() ? rfc3339_now() : std::string();
        write_stderr(settings_.json ? format_json(ev, settings_, timestamp)
                                    : format_text(ev, settings_, timestamp));
    }

private:
    // The base class is initialised before the members, so lowest() is read while `filter` still
    // holds its directives, ahead of the move.
    StderrSubscriber(const Settings& settings, Filter filter)
        : Subscriber(filter.lowest()), settings_(settings), filter_(std::move(filter)) {}

    Settings settings_;
    Filter filter_;
};

} // namespace

Level Filter::level_for(std::string_view target) const {
    Level level = default_level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, l] : directives) {
        // `found` lets a directive with an empty prefix apply, since its length 0 never exceeds
        // `best`. With "a" at Debug and "a::b" at Warn, target "a::b::c" gets Warn in either
        // order; of two equal prefixes the first stays.
        if (target.starts_with(prefix) && (!found || prefix.size() > best)) {
            best = prefix.size();
            level = l;
            found = true;
        }
    }
    return level;
}

Filter make_filter(const Settings& s) {
    Filter f;
    if (s.quiet)
        f.default_level = Level::Error;
    else if (s.verbose == 0)
        f.default_level = Level::Info;
    else if (s.verbose == 1)
        f.default_level = Level::Debug;
    else
        f.default_level = Level::Trace;
    // The HTTP target follows the default level unless debug_http sets it to Debug, which holds
    // under quiet as well. The transport target below stays at Warn whatever the options.
    f.directives.emplace_back(base::log::kHttpTarget, s.debug_http ? Level::Debug : f.default_level);
    f.directives.emplace_back(base::log::kHttpTransportTarget, Level::Warn);
    return f;
}

std::string format_text(const EventView& ev, const Settings& s, std::string_view timestamp) {
    std::string out;
    out.reserve(64 + ev.message.size());
    // The timestamp slot and its space are written even without a time, so
    // that every line starts the same way.
    append_styled(out, s.ansi, kDim, s.show_time() ? timestamp : std::string_view());
    out += ' ';
    if (s.show_level_and_target()) {
        append_styled(out, s.ansi, level_color(ev.level), level_padded(ev.level));
        out += ' ';
    }
    // Spans are joined without spaces: "outer" without fields and "inner" with id=7 give
    // "outer:inner{id=7}: ".
    for (const SpanRecord& span : ev.spans) {
        append_styled(out, s.ansi, kBold, span.name);
        if (!span.fields.empty()) {
            append_styled(out, s.ansi, kBold, "{");
            append_fields(out, s.ansi, {}, span.fields);
            append_styled(out, s.ansi, kBold, "}");
        }
        append_styled(out, s.ansi, kDim, ":");
    }
    if (!ev.spans.empty())
        out += ' ';
    if (s.show_level_and_target()) {
        append_styled(out, s.ansi, kDim, ev.target);
        append_styled(out, s.ansi, kDim, ":");
        out += ' ';
    }
    append_fields(out, s.ansi, ev.message, ev.fields);
    out += '\n';
    return out;
}

// The timestamp key is present even without a time, as an empty string, and field values are
// written as JSON strings, numbers included. At verbosity 0 without debug_http, message "hi" with
// a=1 gives {"timestamp":"","fields":{"message":"hi","a":"1"}}.
std::string format_json(const EventView& ev, const Settings& s, std::string_view timestamp) {
    std::string out = "{\"timestamp\":" + json_string(s.show_time() ? timestamp : std::string_view());
    if (s.show_level_and_target())
        out += ",\"level\":" + json_string(base::log::to_string(ev.level));
    out += ",\"fields\":{";
    if (!ev.message.empty())
        out += "\"message\":" + json_string(ev.message);
    append_json_fields(out, ev.fields);
    out += '}';
    if (s.show_level_and_target())
        out += ",\"target\":" + json_string(ev.target);
    if (!ev.spans.empty()) {
        // "span" repeats the last entry of the "spans" list; both keys are left out when the event
        // has no spans.
        out += ",\"span\":" + json_span(ev.spans.back());
        out += ",\"spans\":[";
        for (std::size_t i = 0; i < ev.spans.size(); ++i)
            out += (i == 0 ? "" : ",") + json_span(ev.spans[i]);
        out += ']';
    }
    out += "}\n";
    return out;
}

std::string rfc3339_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    // The part beyond the whole second, cut off rather than rounded, so it stays below 1000000 and
    // fits the six digits.
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0: 126 and 11 print as 2026-12.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::expected<void, std::string> install(const Settings& settings) {
    return base::log::set_global_default(std::make_unique<StderrSubscriber>(settings));
}

void init(std::uint8_t verbose, bool quiet, bool debug_http, bool json) {
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset, and JSON output never carries escapes.
    Settings settings{.verbose = verbose,
                      .quiet = quiet,
                      .debug_http = debug_http,
                      .json = json,
                      .ansi = !json && (no_color == nullptr || *no_color == '\0')};
    // The fatal path paints its "Error: " prefix into the message itself, so colours must be off
    // everywhere to keep escapes out of the JSON text.
    if (json)
        style::disable_colors();
    // Written directly because the subscriber that would carry this report was not installed.
    if (auto r = install(settings); !r)
        write_stderr(fmt::format("Failed to initialize logging: {}\n", r.error()));
}

} // namespace cli::logging
