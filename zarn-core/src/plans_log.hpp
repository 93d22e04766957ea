#pragma once
// Log targets of the plan and test modules, and the escaping of the values their events carry.

#include <string>
#include <string_view>

#include "qe/log.hpp"

namespace zarn_core::plans_log {

inline constexpr std::string_view kBindingsTarget = "zarn_core::bindings";
inline constexpr std::string_view kReifyTarget = "zarn_core::qe::reify";
inline constexpr std::string_view kTestBlockTarget = "zarn_core::test_block";
inline constexpr std::string_view kZarnTarget = "zarn_core::zarn";

// A log value that keeps to one line: policy strings inside plans and states may hold line breaks or
// terminal escapes, and written raw they could pass for further log lines. Control characters become
// backslash escapes (\n, \r, \t, \u{1b}); everything else, debug forms included, passes unchanged.
std::string field(std::string_view text);

} // namespace zarn_core::plans_log
