#include "logging/subscriber.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "style.hpp"

namespace cli::logging {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Events of the default spdlog logger, which has no name of its own.
constexpr std::string_view kUnnamedTarget = "cli";

struct Installed {
    Settings settings;
    Filter filter;
};

// Set once and never replaced or freed: threads may log until the very end.
std::atomic<const Installed*> g_installed{nullptr};
std::mutex g_install_mutex;

thread_local std::vector<SpanRecord> t_spans;

std::string_view level_padded(Level level) {
    switch (level) {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return " INFO";
    case Level::Warn:
        return " WARN";
    case Level::Error:
        return "ERROR";
    }
    return "";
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
    return "";
}

void append_styled(std::string& out, bool ansi, std::string_view style, std::string_view text) {
    if (ansi)
        out.append(style).append(text).append(kReset);
    else
        out.append(text);
}

// "message a=1 b=2"; names in italics and "=" dimmed with colours on.
void append_fields(std::string& out, bool ansi, std::string_view message, std::span<const Field> fields) {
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

std::string json_string(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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

void dispatch(const Installed& installed, Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields) {
    std::string timestamp = installed.settings.show_time() ? rfc3339_now() : std::string();
    EventView ev{level, target, message, fields, t_spans};
    write_stderr(installed.settings.json ? format_json(ev, installed.settings, timestamp)
                                         : format_text(ev, installed.settings, timestamp));
}

// Formats the events of spdlog loggers (the components below the command
// line log that way), using the logger's name as the target.
class SubscriberSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        const Installed* installed = g_installed.load(std::memory_order_acquire);
        if (installed == nullptr)
            return;
        Level level = Level::Error;
        switch (msg.level) {
        case spdlog::level::trace:
            level = Level::Trace;
            break;
        case spdlog::level::debug:
            level = Level::Debug;
            break;
        case spdlog::level::info:
            level = Level::Info;
            break;
        case spdlog::level::warn:
            level = Level::Warn;
            break;
        case spdlog::level::off:
            return;
        default:
            break;
        }
        std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        if (target.empty())
            target = kUnnamedTarget;
        if (!installed->filter.enabled(level, target))
            return;
        dispatch(*installed, level, target, std::string_view(msg.payload.data(), msg.payload.size()), {});
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Trace:
        return spdlog::level::trace;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Info:
        return spdlog::level::info;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    }
    return spdlog::level::err;
}

void route_spdlog(const Filter& filter) {
    auto sink = std::make_shared<SubscriberSink>();
    // New loggers start at the most verbose level that any target lets
    // through; the sink applies the exact filter.
    spdlog::set_level(to_spdlog(filter.most_verbose()));
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        logger->sinks().assign(1, sink);
        logger->set_level(
            to_spdlog(filter.level_for(logger->name().empty() ? kUnnamedTarget : logger->name())));
    });
    auto fallback = std::make_shared<spdlog::logger>("", sink);
    fallback->set_level(to_spdlog(filter.level_for(kUnnamedTarget)));
    spdlog::set_default_logger(fallback);
}

} // namespace

Level Filter::level_for(std::string_view target) const {
    Level level = default_level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, l] : directives) {
        if (target.starts_with(prefix) && (!found || prefix.size() > best)) {
            best = prefix.size();
            level = l;
            found = true;
        }
    }
    return level;
}

Level Filter::most_verbose() const {
    Level level = default_level;
    for (const auto& [prefix, l] : directives)
        level = std::min(level, l);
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
    f.directives.emplace_back(log::kHttpTarget, s.debug_http ? Level::Debug : f.default_level);
    f.directives.emplace_back(log::kHttpTransportTarget, Level::Warn);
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

std::string format_json(const EventView& ev, const Settings& s, std::string_view timestamp) {
    std::string out = "{\"timestamp\":" + json_string(s.show_time() ? timestamp : std::string_view());
    if (s.show_level_and_target())
        out += ",\"level\":" + json_string(log::to_string(ev.level));
    out += ",\"fields\":{";
    if (!ev.message.empty())
        out += "\"message\":" + json_string(ev.message);
    append_json_fields(out, ev.fields);
    out += '}';
    if (s.show_level_and_target())
        out += ",\"target\":" + json_string(ev.target);
    if (!ev.spans.empty()) {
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
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::expected<void, std::string> install(const Settings& settings) {
    std::lock_guard lock(g_install_mutex);
    if (g_installed.load(std::memory_order_acquire) != nullptr)
        return std::unexpected("a global default trace dispatcher has already been set");
    auto* installed = new Installed{settings, make_filter(settings)};
    route_spdlog(installed->filter);
    g_installed.store(installed, std::memory_order_release);
    return {};
}

void init(std::uint8_t verbose, bool quiet, bool debug_http, bool json) {
    const char* no_color = std::getenv("NO_COLOR");
    Settings settings{.verbose = verbose,
                      .quiet = quiet,
                      .debug_http = debug_http,
                      .json = json,
                      .ansi = !json && (no_color == nullptr || *no_color == '\0')};
    if (json)
        style::disable_colors();
    if (auto r = install(settings); !r)
        write_stderr(fmt::format("Failed to initialize logging: {}\n", r.error()));
}

} // namespace cli::logging

namespace cli::log {

std::string_view to_string(Level level) {
    switch (level) {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warn:
        return "WARN";
    case Level::Error:
        return "ERROR";
    }
    return "";
}

bool enabled(Level level, std::string_view target) {
    const auto* installed = logging::g_installed.load(std::memory_order_acquire);
    return installed != nullptr && installed->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    const auto* installed = logging::g_installed.load(std::memory_order_acquire);
    if (installed == nullptr || !installed->filter.enabled(level, target))
        return;
    logging::dispatch(*installed, level, target, message, fields);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
    if (!enabled(level, target))
        return;
    // Fields declared without a value show once they are recorded.
    std::erase_if(fields, [](const Field& f) { return f.value.empty(); });
    depth_ = logging::t_spans.size();
    logging::t_spans.push_back({std::string(name), std::move(fields)});
}

Span::~Span() {
    if (entered() && logging::t_spans.size() > depth_)
        logging::t_spans.resize(depth_);
}

void Span::record(std::string_view field, std::string value) {
    if (!entered() || depth_ >= logging::t_spans.size())
        return;
    auto& fields = logging::t_spans[depth_].fields;
    for (Field& f : fields) {
        if (f.name == field) {
            f.value = std::move(value);
            return;
        }
    }
    fields.push_back({std::string(field), std::move(value)});
}

} // namespace cli::log
