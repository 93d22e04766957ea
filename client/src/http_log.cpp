#include "http_log.hpp"

#include <memory>

#include <spdlog/spdlog.h>

namespace cli::client::http_log {

namespace {

// The logger named after a target, registered once so that the program's log set-up routes it like
// every other target.
std::shared_ptr<spdlog::logger> make_logger(const char* target) {
    if (auto existing = spdlog::get(target))
        return existing;
    const auto& sinks = spdlog::default_logger_raw()->sinks();
    auto created = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
    try {
        spdlog::initialize_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(target)) // registered meanwhile by someone else: use theirs
            return existing;
    }
    return created;
}

spdlog::logger& logger(std::string_view target) {
    if (target == kDnsTarget) {
        static const std::shared_ptr<spdlog::logger> dns = make_logger("cli::client::dns");
        return *dns;
    }
    static const std::shared_ptr<spdlog::logger> http = make_logger("http");
    return *http;
}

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

} // namespace

bool enabled(Level level, std::string_view target) {
    return logger(target).should_log(to_spdlog(level));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    auto& log = logger(target);
    const auto lvl = to_spdlog(level);
    if (!log.should_log(lvl))
        return;
    std::string text(message);
    for (const Field& f : fields) {
        if (!text.empty())
            text += ' ';
        text.append(f.name);
        text += '=';
        text += f.value;
    }
    log.log(lvl, "{}", text);
}

} // namespace cli::client::http_log
