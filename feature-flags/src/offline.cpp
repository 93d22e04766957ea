#include <memory>

#include <spdlog/spdlog.h>

#include "feature_flags/feature_flags.hpp"

namespace feature_flags {
namespace {

constexpr const char* kLogTarget = "feature_flags::offline";

// The logger named after this module's target, registered once so that the
// program's log set-up routes it like every other target.
spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> named = [] {
        if (auto existing = spdlog::get(kLogTarget))
            return existing;
        const auto& sinks = spdlog::default_logger_raw()->sinks();
        auto created = std::make_shared<spdlog::logger>(kLogTarget, sinks.begin(), sinks.end());
        try {
            spdlog::initialize_logger(created);
        } catch (const spdlog::spdlog_ex&) {
            // Registered meanwhile by someone else: use theirs.
            if (auto existing = spdlog::get(kLogTarget))
                return existing;
        }
        return created;
    }();
    return *named;
}

} // namespace

bool FlagDecisions::enabled(FeatureFlag flag) const {
    bool answer = enabled_by_default(static_cast<std::uint8_t>(flag));
    if (overrides) {
        if (auto it = overrides->find(flag); it != overrides->end())
            answer = it->second;
    }

    // Formatting the decisions walks the maps: only when the event is shown.
    auto& log = logger();
    if (log.should_log(spdlog::level::debug))
        log.debug("enabled{{self={} flag={}}}: return={}", debug_string(*this), to_string(flag), answer);
    return answer;
}

} // namespace feature_flags
