#pragma once
// The log target of the knowledge base, and the end of a run whose invariants broke.

#include <cstdlib>
#include <string>
#include <string_view>

#include "qe/log.hpp"

namespace zarn_core::kb {

inline constexpr std::string_view kTarget = "zarn_core::kb";

[[noreturn]] inline void invariant_broken(const std::string& msg) {
    log::error(kTarget, "{}", msg);
    std::abort();
}

} // namespace zarn_core::kb
