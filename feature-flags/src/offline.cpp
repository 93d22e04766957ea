/*
 * Answers whether a flag is on, starting from the built-in default and letting an override replace
 * it, then reports the answer as a debug event.
 */
#include "base/log.hpp"
#include "feature_flags/feature_flags.hpp"

namespace feature_flags {
namespace {

constexpr std::string_view kTarget = "feature_flags::offline";

} // namespace

bool FlagDecisions::enabled(FeatureFlag flag) const {
    bool answer = enabled_by_default(static_cast<std::uint8_t>(flag));
    if (overrides) {
        if (auto it = overrides->find(flag); it != overrides->end())
            answer = it->second;
    }

    // Formatting the decisions walks the maps: only when the event is shown.
    if (base::log::enabled(base::log::Level::Debug, kTarget)) {
        // The span has to be open when the event is logged, so that self and flag appear with the
        // answer.
        base::log::Span span(base::log::Level::Debug, kTarget, "enabled",
                             {{"self", debug_string(*this)}, {"flag", std::string(to_string(flag))}});
        base::log::debug(kTarget, {{"return", answer}}, "");
    }
    return answer;
}

} // namespace feature_flags
