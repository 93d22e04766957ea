#pragma once

#include <string_view>

namespace cli::mcp {

// The fixed instructions text of the server description.
extern const std::string_view kInstructions;

} // namespace cli::mcp
