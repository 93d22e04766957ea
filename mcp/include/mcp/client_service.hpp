#pragma once

// The tools' service over the blocking client: every operation is one endpoint call.

#include <memory>

#include "cli/client/api_client.hpp"
#include "mcp/server.hpp"

namespace cli::mcp {

std::shared_ptr<Service> client_service(cli::client::ApiClient client);

} // namespace cli::mcp
