#include <memory>

#include <spdlog/spdlog.h>

#include "feature_flags/feature_flags.hpp"

namespace feature_flags {
namespace {

constexpr const char* kLogTarget = "feature_flags::offline";

std::shared_ptr<spdlog::logger> logger() {
    // The program's log set-up may register a logger per target; otherwise
    // events go to the default logger.
    if (auto named = spdlog::get(kLogTarget))
        return named;
    return spdlog::default_logger();
}

} // namespace

bool FlagDecisions::enabled(FeatureFlag flag) const {
    bool answer = enabled_by_default(static_cast<std::uint8_t>(flag));
    if (overrides) {
        if (auto it = overrides->find(flag); it != overrides->end())
            answer = it->second;
    }

    // Formatting the decisions costs a map walk: only when the event is shown.
    auto log = logger();
    if (log && log->should_log(spdlog::level::debug)) {
        log->debug("enabled{{self={} flag={}}}: {}: return={}", debug_string(*this), to_string(flag),
                   kLogTarget, answer);
    }
    return answer;
}

} // namespace feature_flags
