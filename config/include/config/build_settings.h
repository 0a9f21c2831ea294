#pragma once
// Deployment settings fixed when the program is built (CMake cache variables). Nothing reads
// them from the environment at run time.

#include <string>
#include <string_view>
#include <vector>

namespace config::build_settings {

// The production web origin: "https://" and a host, no port, no path, no trailing slash.
std::string_view production_origin();
// The host of the production web origin.
std::string_view production_host();
// The backend and realtime hosts (no scheme).
std::string_view backend_host();
std::string_view realtime_host();
// The updater's endpoint list, in order (empty in a build that sets none).
std::vector<std::string> updater_endpoints();
// Standard Base64 of the minisign public-key file that signs updates (152 characters).
std::string_view updater_public_key();

} // namespace config::build_settings
