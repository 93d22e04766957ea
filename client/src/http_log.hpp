#pragma once

// The client's log events (request log on target "http", resolver warnings). Events whose level is off
// for their target are never formatted: callers ask `enabled` before building the text.

#include <span>
#include <string>
#include <string_view>

namespace cli::client::http_log {

inline constexpr std::string_view kHttpTarget = "http";
inline constexpr std::string_view kDnsTarget = "cli::client::dns";

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
    std::string_view name;
    std::string value;
};

bool enabled(Level level, std::string_view target);
// The message followed by each field as `name=value`.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

} // namespace cli::client::http_log
