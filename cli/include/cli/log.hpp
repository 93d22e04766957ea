#pragma once

// The program's logging facade: events with a level, a target (the name of the
// module that logs, e.g. "cli::commands::online", or "http" for the request
// log) and a message, plus optional named fields; and spans that give the
// events logged inside them their context. Events go to the subscriber that
// the start-up installs; before that, and whenever the filter turns a level off
// for a target, nothing is formatted.
//
// Components below the command line log through spdlog instead, with a logger
// named after their target; the subscriber formats those events the same way.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace cli::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The service client's request and retry log, shown at DEBUG by --debug-http.
inline constexpr std::string_view kHttpTarget = "http";
// The HTTP transport's own diagnostics: WARN and above, whatever the options.
inline constexpr std::string_view kHttpTransportTarget = "http::transport";

std::string_view to_string(Level level); // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
    std::string name;
    std::string value;
};

bool enabled(Level level, std::string_view target);

// Writes the event if `enabled`; an empty message leaves only the fields.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target))
        emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args> void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args> void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args> void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args> void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args> void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Error, target, f, std::forward<Args>(args)...);
}

// A span on the current thread, entered for the lifetime of the object when
// its level is enabled for its target. Fields may be filled in later with
// `record` (a field declared empty shows nothing until then).
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    bool entered() const { return depth_ != kNotEntered; }
    void record(std::string_view field, std::string value);

private:
    static constexpr std::size_t kNotEntered = static_cast<std::size_t>(-1);
    std::size_t depth_ = kNotEntered;
};

} // namespace cli::log
