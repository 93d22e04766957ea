#pragma once

#include <chrono>
#include <string>

namespace cli::client {

// A duration the way people read it: whole or decimal seconds ("30s", "1.5s"),
// or milliseconds, microseconds or nanoseconds below a second ("250ms", "1.5µs",
// "7ns").
std::string format_duration(std::chrono::nanoseconds d);

} // namespace cli::client
