// The application side of the benchmark: transfers, connection setups, held connections and
// DNS queries, all towards the peers. Every call must run on a thread inside the
// application's namespace (the threads it starts inherit it); every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::bench {

// A connected, blocking TCP socket to the peers' `port`.
using Connector = std::function<base::Result<int>(std::uint16_t port)>;

// Straight to the peers' address (through the engine when a route sends it into the TUN).
Connector Direct(std::string server);
// Through the SOCKS5 relay at `relay` ("host:port") to the peers' address.
Connector ThroughRelay(std::string relay, std::string server);

struct Transfer {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double Gbps() const { return seconds > 0 ? bytes * 8 / seconds / 1e9 : 0; }
};

// One stream to the sink for `length`, counted by the sink once all of it arrived.
base::Result<Transfer> SendBulk(const Connector& connect, std::chrono::milliseconds length);
// One stream from the source for `length`, counted here.
base::Result<Transfer> ReceiveBulk(const Connector& connect, std::chrono::milliseconds length);
// Connect, one byte there and back, close; by `workers` threads at once for `length`.
double SetupsPerSecond(const Connector& connect, std::chrono::milliseconds length, int workers);
// `count` connections to the echo server, each past a one-byte exchange; the caller closes
// them. Fails (closing what it opened) when one cannot be made.
base::Result<std::vector<int>> OpenHeld(const Connector& connect, int count);
// Queries answered by the peers' DNS answerer, `sockets` clients each waiting for its answer
// before the next query, for `length`.
double DnsAnswersPerSecond(const std::string& server, std::chrono::milliseconds length,
                           int sockets);

}  // namespace trelm::bench
