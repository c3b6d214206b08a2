// The transport digest: a short fingerprint naming, across processes, the pair of links
// a Core runs.
#pragma once

#include <string>
#include <string_view>

namespace trelm::config {

// 32 lower-case hex characters: the first 16 bytes of SHA-256 over the main link, a line
// feed and the UDP link (empty when it equals the main link), each trimmed and unwrapped.
std::string TransportDigest(std::string_view main_link, std::string_view udp_link);

}  // namespace trelm::config
