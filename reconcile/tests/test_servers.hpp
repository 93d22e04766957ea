#pragma once

// The database servers that scripts/test.sh starts (scripts/test-servers.sh) and names in VEK_TEST_*
// variables. A test binary run by hand without them skips the tests that need them.

#include "log.hpp"

#include <base/log.hpp>
#include <gtest/gtest.h>

#include <mutex>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace reconcile::testing {

inline std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

#define VEK_REQUIRE_TEST_SERVERS()                                                                           \
    do {                                                                                                     \
        if (::reconcile::testing::env("VEK_TEST_PG_PORT").empty())                                           \
            GTEST_SKIP() << "no test database servers: run scripts/test.sh, or start them with "             \
                            "scripts/test-servers.sh start DIR and source DIR/env";                          \
    } while (0)

inline const std::string kPassword = "vek-test-pw";

// The WARN and other events of the "reconcile" target while it lives, one "level message" line each.
class CapturedLog : public base::log::Subscriber {
public:
    CapturedLog() : scope_(*this) {}
    bool enabled(base::log::Level, std::string_view target) const override { return target == kLogTarget; }
    void event(const base::log::EventView& event) override {
        std::lock_guard lock(mutex_);
        std::string level(base::log::to_string(event.level));
        for (char& c : level)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out_ << (level == "warn" ? "warning" : level) << ' ' << event.message << '\n';
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return out_.str();
    }

private:
    mutable std::mutex mutex_;
    std::ostringstream out_;
    base::log::ScopedDefault scope_;
};

} // namespace reconcile::testing
