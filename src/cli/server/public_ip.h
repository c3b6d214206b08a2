// This host's public IPv4 address as plain-text echo services over HTTPS see it, for the
// links of a new server.
#pragma once

#include <string>
#include <vector>

#include "cli/release/update_http.h"

namespace trelm::cli {

// The echo services asked, in order.
const std::vector<std::string>& publicIPProbeURLs();

// Over IPv4 only and no proxy, 5 s for each request.
httpClient publicIPClient();

// The first answer that is an IP address, or "" when no service gave one. Never fails.
std::string detectPublicIPWith(const std::vector<std::string>& urls, const httpClient& client);
std::string detectPublicIP();

}  // namespace trelm::cli
