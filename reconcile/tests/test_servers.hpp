#pragma once

// The database servers that scripts/test.sh starts (scripts/test-servers.sh) and names in VEK_TEST_*
// variables. A test binary run by hand without them skips the tests that need them.

#include "log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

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

// The WARN and other events of the "reconcile" logger while it lives.
class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %v");
        reconcile_log().sinks().push_back(sink_);
    }
    ~CapturedLog() {
        auto& sinks = reconcile_log().sinks();
        std::erase(sinks, sink_);
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

} // namespace reconcile::testing
