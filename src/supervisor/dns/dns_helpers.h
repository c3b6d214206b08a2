// Two small helpers of the Core's DNS wiring: reading a list file line by line, and the
// "host:port" form of a configured DNS server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelm::supervisor {

// Every line of the file in order, empty ones included, untrimmed; a carriage return
// before the newline is dropped. No path, an unreadable file (logged as "could not read
// the list %s (ignored): %v") or a line over 1 MiB (reading stops there) ends the list.
std::vector<std::string> readLines(const std::string& path);

// "1.2.3.4" → "1.2.3.4:53", "1.2.3.4:" → "1.2.3.4:53", "::1" and "[::1]" → "[::1]:53";
// a text that already names a port is kept; blank gives "".
std::string normalizeDNSServerAddr(std::string_view server);

}  // namespace trelm::supervisor
