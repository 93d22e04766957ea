#pragma once
// Loggers of the plan and test modules, and the escaping of the values their events carry.

#include <string>
#include <string_view>

#include "qe/log.hpp"

namespace zarn_core::plans_log {

inline spdlog::logger& bindings_log() {
    static const std::shared_ptr<spdlog::logger> l = qe::log::logger("zarn_core::bindings");
    return *l;
}
inline spdlog::logger& reify_log() {
    static const std::shared_ptr<spdlog::logger> l = qe::log::logger("zarn_core::qe::reify");
    return *l;
}
inline spdlog::logger& test_block_log() {
    static const std::shared_ptr<spdlog::logger> l = qe::log::logger("zarn_core::test_block");
    return *l;
}
inline spdlog::logger& zarn_log() {
    static const std::shared_ptr<spdlog::logger> l = qe::log::logger("zarn_core::zarn");
    return *l;
}

inline bool enabled(spdlog::logger& l, spdlog::level::level_enum lvl) {
    return l.should_log(lvl);
}

// A log value that keeps to one line: policy strings inside plans and states may hold line breaks or
// terminal escapes, and written raw they could pass for further log lines. Control characters become
// backslash escapes (\n, \r, \t, \u{1b}); everything else, debug forms included, passes unchanged.
std::string field(std::string_view text);

} // namespace zarn_core::plans_log
