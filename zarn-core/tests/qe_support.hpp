#pragma once
// Helpers shared by the engine tests: a log capture and a few value shorthands.

#include <string>

#include "base/log_capture.hpp"
#include "qe/log.hpp"
#include "zarn_core/qe/stream.hpp"

namespace qe_test {

using namespace zarn_core::qe;

// Captures the engine's stream events at `level` and above while alive, in place of their usual output.
class LogCapture : public base::log::Capture {
public:
    explicit LogCapture(base::log::Level level = base::log::Level::Trace)
        : Capture(level, std::string(kStreamTarget)) {}
};

inline Val num(std::int64_t n) {
    return Val::num(n);
}
inline Val str(std::string s) {
    return Val::str(std::move(s));
}
inline Val var(const Nom& n) {
    return Val::var(n);
}
inline Val lit(std::string_view tag, std::string id) {
    return Val::literal(Sym(tag), std::move(id));
}

} // namespace qe_test
