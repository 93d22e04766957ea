/*
 * Checks flag answers with absent, empty and filled override tables, the exact debug text, and the
 * log event that a query emits. Each test builds its own decisions. Only the log test depends on
 * order: the capture must exist before the flag is asked.
 */
#include "feature_flags/feature_flags.hpp"

#include <memory>

#include <sstream>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

namespace {

using namespace feature_flags;

TEST(FlagDecisions, DefaultsWithoutOverrides) {
    const FlagDecisions none;
    const FlagDecisions empty{std::make_shared<const FlagOverrides>(),
                              std::make_shared<const EntitlementOverrides>()};
    for (std::uint8_t code = 0; code < kFeatureFlagCount; ++code) {
        // Spelled out apart from the bit mask, so a change to either one alone fails here.
        const bool expected = code == 0 || code == 3 || code == 17;
        const auto flag = static_cast<FeatureFlag>(code);
        // The int conversion is needed for the message, since a uint8_t streams as a character.
        EXPECT_EQ(none.enabled(flag), expected) << "code " << int(code);
        EXPECT_EQ(empty.enabled(flag), expected) << "code " << int(code);
    }
    // Beyond the 41 known codes and beyond the width of the mask.
    EXPECT_FALSE(enabled_by_default(200));
}

TEST(FlagDecisions, OverridesWinOnlyForTheirFlag) {
    // Negation is on by default, so this shows that an override can turn a flag off, not just on.
    const FlagDecisions off{
        std::make_shared<const FlagOverrides>(FlagOverrides{{FeatureFlag::Negation, false}}), nullptr};
    EXPECT_FALSE(off.enabled(FeatureFlag::Negation));
    EXPECT_TRUE(off.enabled(FeatureFlag::LocalAuthorization));

    const FlagDecisions other{
        std::make_shared<const FlagOverrides>(FlagOverrides{{FeatureFlag::DataFiltering, true}}), nullptr};
    EXPECT_TRUE(other.enabled(FeatureFlag::Negation));
    EXPECT_TRUE(other.enabled(FeatureFlag::DataFiltering));

    // Entitlements are carried, never consulted.
    const FlagDecisions entitled{nullptr, std::make_shared<const EntitlementOverrides>(EntitlementOverrides{
                                              {Entitlement::ZarnQueryLimit, {std::int64_t{0}}}})};
    EXPECT_TRUE(entitled.enabled(FeatureFlag::Negation));
    EXPECT_FALSE(entitled.enabled(FeatureFlag::DataFiltering));
}

TEST(FlagDecisions, DebugForm) {
    EXPECT_EQ(debug_string(FlagDecisions{}),
              "FlagDecisions { overrides: None, entitlement_overrides: None }");
    // One entry per map keeps the expected text fixed, since an unordered map promises no order.
    // The quote and the newline in the string check that it is escaped.
    const FlagDecisions one{
        std::make_shared<const FlagOverrides>(FlagOverrides{{FeatureFlag::Negation, false}}),
        std::make_shared<const EntitlementOverrides>(
            EntitlementOverrides{{Entitlement::WarmZarnCacheArchiveIntervalSecs, {std::string("a\"b\n")}}})};
    EXPECT_EQ(debug_string(one), "FlagDecisions { overrides: Some({Negation: false}), entitlement_overrides: "
                                 "Some({WarmZarnCacheArchiveIntervalSecs: String(\"a\\\"b\\n\")}) }");
    EXPECT_EQ(debug_string(EntitlementValue{true}), "Boolean(true)");
    EXPECT_EQ(debug_string(EntitlementValue{std::int64_t{-7}}), "Integer(-7)");
}

TEST(FlagDecisions, DebugEventUnderItsTarget) {
    base::log::Capture capture(base::log::Level::Debug);
    EXPECT_TRUE(FlagDecisions{}.enabled(FeatureFlag::Negation));
    const auto events = capture.events();
    // Fatal, because the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::Debug);
    EXPECT_EQ(events[0].target, "feature_flags::offline");
    EXPECT_EQ(events[0].spans + ' ' + events[0].text,
              "enabled{self=FlagDecisions { overrides: None, entitlement_overrides: None } flag=Negation}: "
              "return=true");
}

} // namespace
