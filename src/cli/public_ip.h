// This host's public IPv4 address as plain-text echo services over HTTPS see it, for the
// links of a new server.
#pragma once

#include <string>
#include <vector>

namespace trelm::cli {

// The echo services asked, in order.
const std::vector<std::string>& publicIPProbeURLs();

// The first answer that is an IP address, or "" when no service gave one. Never fails.
std::string detectPublicIPFrom(const std::vector<std::string>& urls, const std::string& ca_file);
std::string detectPublicIP();

}  // namespace trelm::cli
