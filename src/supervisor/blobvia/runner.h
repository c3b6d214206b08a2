// The blob relay of one Core run: for a request on another server's sync store it starts a
// one-off proxy-core tunnel to that server, waits for its health, performs the store
// requests through the tunnel's SOCKS5 port and stops the tunnel again. One relay at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "coreapi/blob_via_types.h"
#include "hostnet/dialer.h"
#include "syncstore/session.h"
#include "supervisor/lifecycle/options.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor::detail {

// A failed relay: the reply's HTTP status and its code.
struct blobViaFailure {
  int status = 0;
  std::string code;

  bool operator==(const blobViaFailure&) const = default;
};

using blobViaOutcome = std::expected<coreapi::BlobViaResponse, blobViaFailure>;

// (context, SOCKS address, its user, network, address) → a connection through that SOCKS5
// server.
using socksDialFn = std::function<base::Result<std::unique_ptr<hostnet::Conn>>(
    const base::Context&, const std::string&, const std::optional<socks5::Credentials>&,
    std::string_view, std::string_view)>;

// A SOCKS5 client of socks_addr (10 s to connect) authenticated as `credentials` when given,
// then CONNECT to address.
base::Result<std::unique_ptr<hostnet::Conn>> socksDial(const base::Context& ctx,
                                                       const std::string& socks_addr,
                                                       const std::optional<socks5::Credentials>& credentials,
                                                       std::string_view network,
                                                       std::string_view address);

inline constexpr std::size_t kBlobViaMaxBatchBytes = 8 << 20;
inline constexpr std::size_t kBlobViaMaxBlobBytes = 512 << 10;
inline constexpr std::size_t kBlobViaMaxListBytes = 128 << 10;

struct blobViaRunnerOptions {
  base::Context base = base::Context::Background();  // the run's; ends every relay
  TunnelBuildFn build;
  // The Core's current links: the main one, then the UDP one when not empty.
  std::function<std::vector<std::string>()> currentLinks;
  socksDialFn dial;                   // socksDial when empty
  base::Duration healthTimeout{};     // 20 s when not positive
  std::size_t maxBatchBytes = 0;      // kBlobViaMaxBatchBytes when 0
  base::Duration requestTimeout{};    // 15 s when not positive
};

class blobViaRunner {
 public:
  explicit blobViaRunner(blobViaRunnerOptions options);

  // The one relay allowed at a time: an owning lock, or none when a relay runs.
  std::unique_lock<std::mutex> tryBusy() { return std::unique_lock(busy_, std::try_to_lock); }
  // Performs the request (valid by the request rules) through a one-off tunnel.
  blobViaOutcome Do(const base::Context& ctx, const coreapi::BlobViaRequest& request);
  // The run stops: no relay starts afterwards and the one in progress loses its tunnel.
  void close();

  std::vector<std::string> currentLinks() const;
  const base::Context& base() const { return options_.base; }

 private:
  struct relay;

  bool launch(const std::shared_ptr<tunnel::Tunnel>& tunnel);
  void release(const std::shared_ptr<tunnel::Tunnel>& tunnel);
  blobViaOutcome single(relay& r, const coreapi::BlobViaRequest& request);
  blobViaOutcome list(relay& r, const std::vector<std::string>& prefixes);
  blobViaOutcome listOne(relay& r, const std::string& prefix);
  blobViaOutcome batch(relay& r, const std::string& method,
                       const std::vector<coreapi::BlobItem>& items);
  base::Result<syncstore::Reply> storeRequest(relay& r, const std::string& method,
                                        const std::string& id, const std::string& body);

  blobViaRunnerOptions options_;
  std::mutex busy_;  // held for the whole of one relay
  std::atomic<std::uint64_t> seq_{0};
  std::mutex mu_;    // guards inflight_ and closed_
  std::shared_ptr<tunnel::Tunnel> inflight_;
  bool closed_ = false;
};

}  // namespace trelm::supervisor::detail
