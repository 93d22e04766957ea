#pragma once

// The client's log targets: the request log ("http", shown by --debug-http), the resolver's warnings
// and the endpoints' own events. Events whose level is off for their target are never formatted:
// callers ask `enabled` before building the text.

#include <span>
#include <string_view>

#include <base/log.hpp>

namespace cli::client::http_log {

inline constexpr std::string_view kHttpTarget = base::log::kHttpTarget;
inline constexpr std::string_view kDnsTarget = "cli::client::dns";
inline constexpr std::string_view kEndpointsTarget = "cli::client::vek_api_impl";

using base::log::enabled;
using base::log::Field;
using base::log::Level;

// Writes the event through the logging facade. A service address given as user:password@host keeps
// its credentials out of the log: they are hidden in the message and in every field.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

} // namespace cli::client::http_log
