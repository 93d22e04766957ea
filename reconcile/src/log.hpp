#pragma once

// The component's logger, target "reconcile" (connection events). The command line's subscriber
// formats its events like its own.

#include <spdlog/spdlog.h>

namespace reconcile {

spdlog::logger& reconcile_log();

} // namespace reconcile
