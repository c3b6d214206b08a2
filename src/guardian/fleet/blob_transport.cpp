/*
 * Puts, gets, lists and deletes blobs in the server's sync store, one request per session, and
 * turns each failure into an error a person can read. The operations take the dialer as an
 * argument; dialThroughTunnel has the matching signature and reaches the store through the SOCKS
 * address that Core reports. Each operation first handles a failed exchange, then the status codes
 * with a meaning of their own, and passes the rest to Answered.
 */
#include "guardian/fleet/blob_transport.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "coreapi/blob_via.h"
#include "coreapi/client.h"
#include "policysync/store_addr.h"
#include "socks5/dialer.h"
#include "syncstore/session.h"

namespace trelm::guardian {
namespace {

constexpr const char* kCoreSocket = "/var/run/trelm/core.sock";

// One exchange with the store through `dial`, over a session of its own.
base::Result<syncstore::Reply> Exchange(const base::Context& ctx, const DialFunc& dial,
                                        std::string_view method, const std::string& target,
                                        const std::string& body, std::size_t max_body) {
  // The lambda holds dial by reference, which is enough because the session ends with this call.
  syncstore::Session session(
      ctx,
      [&dial](const base::Context& dial_ctx) { return dial(dial_ctx, "tcp", policysync::StoreAddr()); },
      policysync::StoreAddr(), kStoreExchangeTimeout, syncstore::Reuse::kOneRequest);
  return session.Do(method, target, body, max_body);
}

base::Error Unreachable(const base::Error& cause) {
  return base::Errorf("the server's sync store is not reachable through the tunnel: {}", cause);
}

// Used when the store did reply, so the reader sees its status line and not a claim that the
// tunnel failed.
base::Error Answered(const syncstore::Reply& reply) {
  return base::Error("the server's sync store answered " + reply.status_line);
}

bool StoreID(std::string_view id) { return coreapi::ValidBlobID(id); }

// A body that does not parse and an "ids" field that cannot be read as strings both come back as
// errors, which listBlobs words as an unreadable list.
base::Result<std::vector<std::string>> ListedIDs(const std::string& body) {
  nlohmann::json tree;
  auto fields = base::json::ParseFields(body, "listReply", tree);
  if (!fields) return base::Fail(fields.error());
  return fields->Get<std::vector<std::string>>("ids");
}

}  // namespace

// Core is asked for its state on every dial, not when the dialer is made, so a changed SOCKS
// address or login is picked up and the dialer can be built before Core runs.
DialFunc tunnelDialer(std::string core_socket) {
  return [core_socket = std::move(core_socket)](const base::Context& ctx, std::string_view network,
                                                std::string_view address)
             -> base::Result<std::unique_ptr<hostnet::Conn>> {
    auto state = coreapi::FetchRuntimeStateContext(ctx, core_socket);
    if (!state) return base::Fail(base::Errorf("Core is not answering: {}", state.error()));
    // Core can answer without having a tunnel address; stopping here gives a clearer error than
    // dialing an empty one.
    if (state->SocksAddr.empty()) return base::Fail(base::Error("Core reported no tunnel socks address"));
    auto dialer = socks5::NewDialer(state->SocksAddr, std::nullopt, coreapi::SocksAuthOf(*state));
    if (!dialer) return base::Fail(dialer.error());
    return (*dialer)->DialContext(ctx, network, address);
  };
}

base::Result<std::unique_ptr<hostnet::Conn>> dialThroughTunnel(const base::Context& ctx,
                                                               std::string_view network,
                                                               std::string_view address) {
  // Only the closure is kept between calls, not Core's state. The language makes this
  // initialization safe when threads arrive together.
  static const DialFunc dial = tunnelDialer(kCoreSocket);
  return dial(ctx, network, address);
}

// Success is 204 alone. The 4096 bytes limit the reply, not the blob being sent.
base::Status putBlob(const base::Context& ctx, const DialFunc& dial, const std::string& id,
                     const std::string& blob) {
  auto reply = Exchange(ctx, dial, "PUT", "/v1/blob/" + id, blob, 4096);
  if (!reply) {
    return base::Fail(base::Errorf(
        "the server's sync store is not reachable through the tunnel (on the server: sudo trelm "
        "server enable-sync): {}",
        reply.error()));
  }
  if (reply->status != 204) return base::Fail(Answered(*reply));
  return base::Ok();
}

base::Result<std::string> getBlob(const base::Context& ctx, const DialFunc& dial, const std::string& id) {
  auto reply = Exchange(ctx, dial, "GET", "/v1/blob/" + id, {}, fleetBlobMaxBytes);
  if (!reply) {
    // Tested before the general case, because an oversized reply shows that the store was reached.
    if (base::Is(reply.error(), syncstore::ErrReplyTooLarge)) {
      return base::Fail(base::Errorf("the stored fleet manifest is larger than {} bytes", fleetBlobMaxBytes));
    }
    return base::Fail(Unreachable(reply.error()));
  }
  // Absence has its own error value, so a caller can tell it from a failure.
  if (reply->status == 404) return base::Fail(errFleetBlobAbsent);
  if (reply->status != 200) return base::Fail(Answered(*reply));
  return std::move(reply->body);
}

base::Result<std::vector<std::string>> listBlobs(const base::Context& ctx, const DialFunc& dial,
                                                 const std::string& prefix) {
  // The prefix goes into the query string as it is, so it is checked before the target is built.
  if (!coreapi::ValidBlobPrefix(prefix)) return base::Fail(base::Error("not a blob id prefix"));
  auto reply = Exchange(ctx, dial, "GET", "/v1/list?prefix=" + prefix, {}, listBlobsMaxBytes);
  if (!reply) {
    if (base::Is(reply.error(), syncstore::ErrReplyTooLarge)) {
      // What a reader cut at the limit would make of it.
      return base::Fail(base::Error(
          "the server's sync store answered an unreadable list: unexpected end of JSON input"));
    }
    return base::Fail(Unreachable(reply.error()));
  }
  // Here a 404 means that the store lacks the list route, unlike in getBlob, where it means that
  // the blob is absent.
  if (reply->status == 404) return base::Fail(coreapi::ErrBlobStoreTooOld);
  if (reply->status != 200) return base::Fail(Answered(*reply));
  auto ids = ListedIDs(reply->body);
  if (!ids) {
    return base::Fail(base::Errorf("the server's sync store answered an unreadable list: {}", ids.error()));
  }
  std::vector<std::string> kept;
  for (auto& listed : *ids) {
    // Malformed ids and ids outside the prefix are dropped silently, so an empty result is not an
    // error. With the prefix "ab", a valid listed id that starts with "cd" is left out.
    if (StoreID(listed) && listed.starts_with(prefix)) kept.push_back(std::move(listed));
  }
  return kept;
}

base::Status deleteBlob(const base::Context& ctx, const DialFunc& dial, const std::string& id) {
  // Refused before any connection is made.
  if (!StoreID(id)) return base::Fail(base::Error("not a blob id"));
  auto reply = Exchange(ctx, dial, "DELETE", "/v1/blob/" + id, {}, 4096);
  if (!reply) return base::Fail(Unreachable(reply.error()));
  // A 405 means that the store knows the path but not the method, so it is reported as too old
  // with the reason added.
  if (reply->status == 405) {
    return base::Fail(base::Errorf("{} (it refused DELETE)", base::Error(coreapi::ErrBlobStoreTooOld)));
  }
  // A 404 has no case of its own and ends here as an error.
  if (reply->status != 204) return base::Fail(Answered(*reply));
  return base::Ok();
}

}  // namespace trelm::guardian
