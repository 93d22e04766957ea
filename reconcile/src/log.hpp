/*
 * Forwards each message, with its format string and arguments, to the base::log function of the
 * same level under one fixed target. ReconcileLog holds no state, so callers can share the single
 * instance that reconcile_log() returns.
 */
#pragma once

// The component's logger, target "reconcile" (connection and sync events), written through the
// program's logging facade.

#include <base/log.hpp>

#include <string_view>
#include <utility>

namespace reconcile {

inline constexpr std::string_view kLogTarget = "reconcile";

class ReconcileLog {
public:
    // The format string is checked against the argument types at compile time, so a mismatched
    // placeholder fails the build.
    template <class... Args> void trace(fmt::format_string<Args...> f, Args&&... args) {
        base::log::trace(kLogTarget, f, std::forward<Args>(args)...);
    }
    template <class... Args> void debug(fmt::format_string<Args...> f, Args&&... args) {
        base::log::debug(kLogTarget, f, std::forward<Args>(args)...);
    }
    template <class... Args> void info(fmt::format_string<Args...> f, Args&&... args) {
        base::log::info(kLogTarget, f, std::forward<Args>(args)...);
    }
    template <class... Args> void warn(fmt::format_string<Args...> f, Args&&... args) {
        base::log::warn(kLogTarget, f, std::forward<Args>(args)...);
    }
    template <class... Args> void error(fmt::format_string<Args...> f, Args&&... args) {
        base::log::error(kLogTarget, f, std::forward<Args>(args)...);
    }
};

inline ReconcileLog& reconcile_log() {
    // Created on the first call; C++ makes this initialisation happen once even with several
    // threads.
    static ReconcileLog log;
    return log;
}

} // namespace reconcile
