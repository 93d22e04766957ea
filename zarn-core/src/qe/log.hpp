#pragma once
// Engine loggers: one spdlog logger per module path, so events carry the module as their target.
// Callers test the level first; nothing is formatted for a disabled level.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace zarn_core::qe::log {

// The logger named `target`: the one registered under that name, else a copy of the default logger.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

inline spdlog::logger& stream_log() {
    static const std::shared_ptr<spdlog::logger> l = logger("zarn_core::qe::stream");
    return *l;
}

inline bool enabled(spdlog::logger& l, spdlog::level::level_enum lvl) {
    return l.should_log(lvl);
}

} // namespace zarn_core::qe::log
