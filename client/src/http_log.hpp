#pragma once

// The client's log targets: the request log ("http", shown by --debug-http) and the resolver's
// warnings. Events whose level is off for their target are never formatted: callers ask `enabled`
// before building the text.

#include <string_view>

#include <base/log.hpp>

namespace cli::client::http_log {

inline constexpr std::string_view kHttpTarget = base::log::kHttpTarget;
inline constexpr std::string_view kDnsTarget = "cli::client::dns";

using base::log::emit;
using base::log::enabled;
using base::log::Field;
using base::log::Level;

} // namespace cli::client::http_log
