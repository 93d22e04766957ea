/*
 * Provides the "reconcile" spdlog logger, cloned from the default logger on first use unless one
 * is already registered under that name.
 */
#include "log.hpp"

#include <memory>

namespace reconcile {

spdlog::logger& reconcile_log() {
    static const std::shared_ptr<spdlog::logger> log = [] {
        constexpr const char* name = "reconcile";
        if (auto existing = spdlog::get(name))
            return existing;
        auto created = spdlog::default_logger()->clone(name);
        try {
            // Throws if another thread registered the name since the check above; the handler then
            // takes that logger.
            spdlog::register_logger(created);
        } catch (const spdlog::spdlog_ex&) {
            if (auto existing = spdlog::get(name))
                return existing;
        }
        return created;
    }();
    return *log;
}

} // namespace reconcile
