#pragma once

#include <string_view>

#include "vek/build_info.hpp"

// Addresses of the hosted service that the program is built against.
namespace cli::settings {

// Default of --vek-url.
inline constexpr std::string_view kHostedServiceUrl = "https://cloud.vek.dev";
// A base URL whose host contains this is the hosted service, not a local dev server.
inline constexpr std::string_view kHostedServiceDomain = "vek.dev";
// Where users get their API key.
inline constexpr std::string_view kWebConsoleUrl = "https://ui.vek.dev";
// Serves "/latest/version" for the update check; chosen when building.
inline constexpr std::string_view kDownloadHost = vek::kDownloadHost;

} // namespace cli::settings
