#pragma once
// Shorthands for building plans in tests, and a capture of one module's events.

#include <string>
#include <string_view>

#include "base/log_capture.hpp"

#include "zarn_core/bindings.hpp"

namespace plans_test {

using namespace zarn_core::bindings;

inline FactReification fact(std::uint64_t i) {
    return FactReification{false, i};
}
inline FactReification table(std::uint64_t i) {
    return FactReification{true, i};
}
inline FactArg arg(FactReification f, std::uint64_t a) {
    return FactArg{f, a};
}
inline Operand constant(std::string tag, std::string id) {
    return Operand::constant(std::move(tag), std::move(id));
}

// Captures the events of the module `target` while alive.
class Capture : public base::log::Capture {
public:
    explicit Capture(std::string_view target, base::log::Level level = base::log::Level::Trace)
        : base::log::Capture(level, std::string(target)) {}
};

} // namespace plans_test
