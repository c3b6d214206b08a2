// How the Guardian reaches the sync store of the server the Core runs: HTTP to the store's
// loopback address through the Core's own SOCKS5 port, which the proxy server opens on its
// own loopback. Each operation makes its own connection and asks the store to close it once it
// has answered: the proxy in between would otherwise hold it open in the store, which serves a
// bounded number at once. Failures are returned wrapped, never logged or retried here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "hostnet/dialer.h"

namespace trelm::guardian {

inline const base::Sentinel errFleetBlobAbsent{
    "no fleet manifest has been stored for this member on this server yet"};
inline const base::Sentinel errFleetBlobBatchPartial{
    "the store left part of this batch for the next round"};
inline const base::Sentinel errFleetServerNotInConfig{"fleet server is not in the config"};

inline constexpr std::size_t fleetBlobMaxBytes = 1048576;
inline constexpr std::size_t listBlobsMaxBytes = 131072;
inline constexpr base::Duration kStoreExchangeTimeout = std::chrono::seconds(15);

// (context, network, address) → a connection to address.
using DialFunc = std::function<base::Result<std::unique_ptr<hostnet::Conn>>(
    const base::Context&, std::string_view network, std::string_view address)>;

// Through the tunnel of the Core whose control socket is `core_socket`: its runtime state
// is read for every connection ("Core is not answering: %w", "Core reported no tunnel socks
// address"), then the connection is a SOCKS5 CONNECT through its port (10 s to connect).
DialFunc tunnelDialer(std::string core_socket);
// tunnelDialer on "/var/run/trelm/core.sock".
base::Result<std::unique_ptr<hostnet::Conn>> dialThroughTunnel(const base::Context& ctx,
                                                               std::string_view network,
                                                               std::string_view address);

// PUT "/v1/blob/<id>": 204 is success.
base::Status putBlob(const base::Context& ctx, const DialFunc& dial, const std::string& id,
                     const std::string& blob);
// GET "/v1/blob/<id>": errFleetBlobAbsent for 404; at most fleetBlobMaxBytes.
base::Result<std::string> getBlob(const base::Context& ctx, const DialFunc& dial, const std::string& id);
// GET "/v1/list?prefix=": only identifiers of the prefix, in the store's order;
// coreapi::ErrBlobStoreTooOld for a store without listing.
base::Result<std::vector<std::string>> listBlobs(const base::Context& ctx, const DialFunc& dial,
                                                 const std::string& prefix);
// DELETE "/v1/blob/<id>": 204 is success; a store that refuses with 405 is too old.
base::Status deleteBlob(const base::Context& ctx, const DialFunc& dial, const std::string& id);

}  // namespace trelm::guardian
