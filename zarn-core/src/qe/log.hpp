#pragma once
// The engine logs through the program's facade under its module paths. Callers test the level first
// where an argument is costly to build; nothing is formatted for a disabled level.

#include <string_view>

#include "base/log.hpp"

namespace zarn_core {

namespace log = base::log;

namespace qe {
inline constexpr std::string_view kStreamTarget = "zarn_core::qe::stream";
inline constexpr std::string_view kQueryTarget = "zarn_core::qe::query";
inline constexpr std::string_view kRulesTarget = "zarn_core::qe::rules";
inline constexpr std::string_view kDependencyGraphTarget = "zarn_core::qe::dependency_graph";
inline constexpr std::string_view kOptimizationsTarget = "zarn_core::qe::optimizations";
inline constexpr std::string_view kCompilerTarget = "zarn_core::qe::compiler";
} // namespace qe

} // namespace zarn_core
