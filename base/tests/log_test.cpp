// The facade: what reaches the subscriber, and what is never formatted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/log_capture.hpp"

namespace {

using base::log::Level;

// Three of the five events sent get through: "cli" fails the prefix and the trace event is below
// Debug, while "api::other" passes because the prefix is plain text, not a whole path segment.
TEST(Log, EventsCarryMessageFieldsAndEnclosingSpans) {
    base::log::Capture capture(Level::Debug, "api");
    {
        base::log::Span outer(Level::Info, "api::validation", "validate_sources");
        // The empty "late" is dropped when the span opens, so recording it appends it after
        // "files".
        base::log::Span inner(Level::Debug, "api::validation", "load", {{"files", "2"}, {"late", ""}});
        inner.record("late", "yes");
        const std::string policy = "allow(a, b, c);";
        base::log::debug("api::validation", {{"policy", policy}, {"count", 2}}, "setup_zarn_sources");
        // Trace is below the capture's Debug, so this span never joins the stack and the warning
        // shows the same two spans as the event before it.
        base::log::Span hidden(Level::Trace, "api::validation", "hidden");
        base::log::warn("api::validation", "{} left", 3);
    }
    // Both spans have ended with the block, which is why this event's span text is empty.
    base::log::info("api::other", "outside");
    base::log::info("cli", "other target");
    base::log::trace("api::validation", "below the level");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "setup_zarn_sources policy=allow(a, b, c); count=2");
    EXPECT_EQ(events[0].spans, "validate_sources:load{files=2 late=yes}:");
    EXPECT_EQ(events[1].level, Level::Warn);
    EXPECT_EQ(events[1].text, "3 left");
    EXPECT_EQ(events[1].spans, "validate_sources:load{files=2 late=yes}:");
    EXPECT_EQ(events[2].target, "api::other");
    EXPECT_EQ(events[2].spans, "");
}

// The callable counts its own runs, so the count shows exactly when a lazy value is built.
TEST(Log, NothingIsFormattedForALevelThatIsOff) {
    int built = 0;
    auto costly = [&] {
        ++built;
        return std::string("x");
    };
    {
        base::log::Capture capture(Level::Info);
        base::log::debug("t", "{}", base::log::lazy(costly));
        base::log::debug("t", {{"v", base::log::lazy(costly)}}, "m");
        EXPECT_EQ(built, 0);
        base::log::info("t", {{"v", base::log::lazy(costly)}}, "m {}", base::log::lazy(costly));
        // One run for the field and one for the message argument.
        EXPECT_EQ(built, 2);
        EXPECT_EQ(capture.texts(Level::Info), std::vector<std::string>{"m x v=x"});
    }
    // With no subscriber at all, nothing is on.
    EXPECT_FALSE(base::log::enabled(Level::Error, "t"));
    // The capture's scope has ended and put back the null pointer that was there before, so the
    // count stays at 2.
    base::log::error("t", "{}", base::log::lazy(costly));
    EXPECT_EQ(built, 2);
}

// A subscriber that names its lowest level is not asked about anything below it.
TEST(Log, BelowTheLowestLevelTheSubscriberIsNotAsked) {
    struct Counting : base::log::Subscriber {
        Counting() : Subscriber(Level::Warn) {}
        // Says yes to everything, so an event that goes missing was turned down by the lowest
        // level given to the base class and not by this answer.
        bool enabled(Level, std::string_view) const override {
            ++asked;
            return true;
        }
        void event(const base::log::EventView&) override { ++written; }
        mutable int asked = 0;
        int written = 0;
    } counting;
    // Declared after the subscriber, so it is destroyed first and the global pointer does not
    // outlive what it points to.
    base::log::ScopedDefault scope(counting);
    base::log::trace("t", "off");
    base::log::info("t", "off");
    // Calls emit directly to show that the level check holds there too.
    base::log::emit(Level::Debug, "t", "off");
    EXPECT_EQ(counting.asked, 0);
    base::log::warn("t", "on");
    base::log::emit(Level::Error, "t", "on");
    // Only a lower bound, because the test does not fix how often a subscriber is asked per event.
    EXPECT_GT(counting.asked, 0);
    EXPECT_EQ(counting.written, 2);
}

// Events go to the innermost capture alone. The outer one ends up with a single text, which shows
// both that it missed the first event and that it was put back when the inner one ended.
TEST(Log, ACaptureStandsInForTheOneBeforeIt) {
    base::log::Capture outer(Level::Trace);
    {
        base::log::Capture inner(Level::Trace);
        base::log::info("t", "to inner");
        EXPECT_EQ(inner.texts(Level::Info).size(), 1u);
    }
    base::log::info("t", "to outer");
    EXPECT_EQ(outer.texts(Level::Info), std::vector<std::string>{"to outer"});
}

} // namespace
