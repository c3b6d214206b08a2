/*
 * Carries out one blob request through a short-lived tunnel built from the link in the request. Do
 * builds and starts the tunnel, waits until it is healthy, opens a store session over its SOCKS
 * address and then hands over to the list, batch or single path. A status the store answers with
 * is a normal outcome, while a failed step of the relay itself becomes a blobViaFailure. The mutex
 * guards closed_ and inflight_, through which launch, release and close settle who stops the
 * tunnel. There is one inflight_ slot, so callers must run one relay at a time, as serveBlobVia
 * does with tryBusy.
 */
#include "supervisor/blobvia/runner.h"

#include <chrono>

#include "base/json_reader.h"
#include "base/log.h"
#include "policysync/store_addr.h"
#include "socks5/dialer.h"
#include "supervisor/transport/health.h"
#include "tunnel/link.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using coreapi::BlobItemResult;
using coreapi::BlobViaResponse;

constexpr base::Duration kDefaultHealthTimeout = 20s;
constexpr base::Duration kDefaultRequestTimeout = 15s;

std::unexpected<blobViaFailure> failure(int status, std::string code) {
  return std::unexpected(blobViaFailure{.status = status, .code = std::move(code)});
}

// A transport failure of the store, or a blob larger than the relay returns.
std::unexpected<blobViaFailure> storeFailure(const base::Error& err) {
  return failure(502, base::Is(err, syncstore::ErrReplyTooLarge) ? "blob_via_blob_too_large"
                                                           : "blob_via_store_unreachable");
}

// A link that can't be parsed gives an empty host; the relay goes on, since the host is used only
// in log lines here.
std::string hostOf(const std::string& link) {
  auto host = tunnel::ServerHost(link);
  return host ? *host : std::string();
}

base::Result<std::vector<std::string>> listedIDs(const std::string& body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return base::Fail(parsed.error());
  auto fields = base::json::Fields::Of(*parsed, "listReply");
  if (!fields) return base::Fail(fields.error());
  return fields->Get<std::vector<std::string>>("ids");
}

}  // namespace

base::Result<std::unique_ptr<hostnet::Conn>> socksDial(const base::Context& ctx,
                                                       const std::string& socks_addr,
                                                       const std::optional<socks5::Credentials>& credentials,
                                                       std::string_view network,
                                                       std::string_view address) {
  auto dialer = socks5::NewDialer(socks_addr, std::nullopt, credentials);
  if (!dialer) return base::Fail(dialer.error());
  return (*dialer)->DialContext(ctx, network, address);
}

// What one relay works with once its tunnel is healthy.
struct blobViaRunner::relay {
  std::string host;
  syncstore::Session store;
};

// Unset options get defaults here, so later code uses them unchecked. A batch budget kept at 0
// would stop every batch before its first item, because the test total >= budget already holds at
// 0 >= 0.
blobViaRunner::blobViaRunner(blobViaRunnerOptions options) : options_(std::move(options)) {
  if (!options_.dial) options_.dial = socksDial;
  if (options_.healthTimeout <= base::Duration(0)) options_.healthTimeout = kDefaultHealthTimeout;
  if (options_.maxBatchBytes == 0) options_.maxBatchBytes = kBlobViaMaxBatchBytes;
  if (options_.requestTimeout <= base::Duration(0)) options_.requestTimeout = kDefaultRequestTimeout;
}

std::vector<std::string> blobViaRunner::currentLinks() const {
  return options_.currentLinks ? options_.currentLinks() : std::vector<std::string>{};
}

blobViaOutcome blobViaRunner::Do(const base::Context& ctx,
                                 const coreapi::BlobViaRequest& request) {
  const std::string host = hostOf(request.link);
  {
    // This early test only saves building a tunnel for nothing. close() may still run during the
    // build, so launch tests closed_ again under the lock.
    std::lock_guard lock(mu_);
    if (closed_) return failure(503, "blob_via_unavailable");
  }
  const std::uint64_t n = ++seq_;
  auto built = options_.build(request.link, "blobvia-" + std::to_string(n), false);
  if (!built || !*built) {
    base::Log("blob_via_failed step=build host={}", host);
    return failure(502, "blob_via_tunnel_failed");
  }
  const std::shared_ptr<tunnel::Tunnel> tunnel = *built;
  if (!launch(tunnel)) return failure(503, "blob_via_unavailable");
  // From here every return stops the tunnel. The guard is declared before r, so r and its store
  // session are destroyed first, while the tunnel is still up.
  struct releaseAtEnd {
    blobViaRunner& runner;
    const std::shared_ptr<tunnel::Tunnel>& tunnel;
    ~releaseAtEnd() { runner.release(tunnel); }
  } released{*this, tunnel};

  if (!waitTunnelHealthy(ctx, *tunnel, options_.healthTimeout)) {
    base::Log("blob_via_failed step=health host={}", host);
    return failure(502, "blob_via_tunnel_unhealthy");
  }
  const std::string socks = tunnel->SocksAddr();
  relay r{.host = host,
          .store = syncstore::Session(
              ctx,
              [dial = options_.dial, socks, auth = tunnel->SocksAuth()](const base::Context& dial_ctx) {
                // The dial goes to the tunnel's SOCKS address and asks it for the store, which is
                // what sends the session's traffic through the relayed server.
                return dial(dial_ctx, socks, auth, "tcp", policysync::StoreAddr());
              },
              policysync::StoreAddr(), options_.requestTimeout)};
  if (request.method == "LIST") return list(r, coreapi::ListPrefixes(request));
  // A request with items is a batch even if it also carries an id; the id and body of the request
  // itself are then not used.
  if (!request.items.empty()) return batch(r, request.method, request.items);
  return single(r, request);
}

// The store's status is passed on as it is: a 404 gives an outcome with status 404, which
// serveBlobVia wraps in an HTTP 200 reply.
blobViaOutcome blobViaRunner::single(relay& r, const coreapi::BlobViaRequest& request) {
  auto reply = storeRequest(r, request.method, request.id, request.body);
  if (!reply) {
    base::Log("blob_via_failed step=store host={} err={}", r.host, reply.error().message());
    return storeFailure(reply.error());
  }
  base::Log("blob_via_done method={} host={} status={}", request.method, r.host, reply->status);
  return BlobViaResponse{.status = reply->status, .body = std::move(reply->body)};
}

base::Result<syncstore::Reply> blobViaRunner::storeRequest(relay& r, const std::string& method,
                                                     const std::string& id,
                                                     const std::string& body) {
  auto reply = r.store.Do(method, "/v1/blob/" + id, method == "PUT" ? body : std::string(),
                          kBlobViaMaxBlobBytes);
  if (!reply && base::Is(reply.error(), syncstore::ErrReplyTooLarge)) {
    // The cause is handed on in the new error because storeFailure tests for ErrReplyTooLarge
    // again to choose its code.
    return base::Fail(base::Errorf("blob {} is larger than the {} bytes a relay returns: {}", id,
                                   kBlobViaMaxBlobBytes, reply.error()));
  }
  // Only a successful GET keeps its body. Error texts are dropped, so in a batch they neither
  // reach the caller nor count towards the byte budget.
  if (reply && !(method == "GET" && reply->status == 200)) reply->body.clear();
  return reply;
}

// All or nothing: the first prefix that fails or gets a status other than 200 ends the list, and
// ids gathered so far are dropped. Ids matching two overlapping prefixes appear twice.
blobViaOutcome blobViaRunner::list(relay& r, const std::vector<std::string>& prefixes) {
  BlobViaResponse all{.status = 200};
  for (const auto& prefix : prefixes) {
    auto one = listOne(r, prefix);
    if (!one || one->status != 200) return one;
    all.ids.insert(all.ids.end(), one->ids.begin(), one->ids.end());
  }
  return all;
}

blobViaOutcome blobViaRunner::listOne(relay& r, const std::string& prefix) {
  auto reply = r.store.Do("GET", "/v1/list?prefix=" + prefix, {}, kBlobViaMaxListBytes);
  // An oversized list is treated like an unreadable one, so the caller gets a failure and never a
  // shortened list that looks complete.
  const bool cut = !reply && base::Is(reply.error(), syncstore::ErrReplyTooLarge);
  if (!reply && !cut) {
    base::Log("blob_via_failed step=store method=LIST host={} err={}", r.host,
              reply.error().message());
    return failure(502, "blob_via_store_unreachable");
  }
  if (reply && reply->status != 200) {
    base::Log("blob_via_done method=LIST host={} status={}", r.host, reply->status);
    return BlobViaResponse{.status = reply->status};
  }
  auto ids = cut ? base::Result<std::vector<std::string>>(base::Fail(reply.error()))
                 : listedIDs(reply->body);
  if (!ids) {
    base::Log("blob_via_failed step=store method=LIST host={} err=unreadable list", r.host);
    return failure(502, "blob_via_store_unreachable");
  }
  BlobViaResponse found{.status = 200};
  for (auto& id : *ids) {
    // The prefix is checked again here, so an id the store returns outside it is left out.
    if (coreapi::BlobIDHasPrefix(id, prefix)) found.ids.push_back(std::move(id));
  }
  base::Log("blob_via_done method=LIST host={} ids={}", r.host, found.ids.size());
  return found;
}

// Results keep the order of items, and status -1 marks those left out for the byte budget. With a
// budget of 10 and bodies of 6, 4 and 3 bytes, the total reaches 10 after the second and the third
// is not requested. With bodies of 6 and 5, the second is fetched, but 11 exceeds 10, so its body
// is dropped and it gets -1. Only GET bodies count, so other methods never reach the budget.
blobViaOutcome blobViaRunner::batch(relay& r, const std::string& method,
                                    const std::vector<coreapi::BlobItem>& items) {
  BlobViaResponse result{.status = 207};
  for (const auto& item : items) result.items.push_back(BlobItemResult{.id = item.id});
  const int want = method == "GET" ? 200 : 204;
  const std::size_t budget = options_.maxBatchBytes;
  std::size_t total = 0;
  int ok = 0;
  auto notSent = [&](std::size_t from) {
    for (std::size_t k = from; k < items.size(); ++k) result.items[k].status = -1;
  };
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (total >= budget) {
      notSent(j);
      break;
    }
    auto reply = storeRequest(r, method, items[j].id, items[j].body);
    if (!reply) {
      base::Log("blob_via_failed step=store method={} host={} item={}/{} err={}", method, r.host,
                j + 1, items.size(), reply.error().message());
      // A failure on the first item fails the whole request, as nothing was done yet. A later one
      // ends the loop but keeps earlier results; that item and the rest stay at their initial
      // status, not -1.
      if (j == 0) return storeFailure(reply.error());
      break;
    }
    total += reply->body.size();
    if (total > budget) {
      notSent(j);
      break;
    }
    result.items[j].status = reply->status;
    result.items[j].body = std::move(reply->body);
    if (reply->status == want) ++ok;
  }
  base::Log("blob_via_done method={} host={} items={} ok={}", method, r.host, items.size(), ok);
  return result;
}

// Testing closed_, starting and storing the tunnel happen under one lock, so close() either comes
// first and the tunnel is discarded, or finds it in inflight_ and stops it. After false the caller
// has nothing to release.
bool blobViaRunner::launch(const std::shared_ptr<tunnel::Tunnel>& tunnel) {
  std::lock_guard lock(mu_);
  if (closed_) {
    tunnel->Discard();
    return false;
  }
  tunnel->Start();
  inflight_ = tunnel;
  return true;
}

// Moving the pointer out leaves inflight_ null, so whichever of release and close comes first
// stops the tunnel and the other does nothing. Stop runs after the lock is dropped, so a slow stop
// doesn't hold up other users of mu_.
void blobViaRunner::release(const std::shared_ptr<tunnel::Tunnel>& tunnel) {
  std::shared_ptr<tunnel::Tunnel> taken;
  {
    std::lock_guard lock(mu_);
    if (inflight_ == tunnel) taken = std::move(inflight_);
  }
  if (taken) taken->Stop();
}

// Doesn't wait for a running Do; it stops the tunnel under it, and later relays are refused with
// 503. A repeated call finds no tunnel and changes nothing.
void blobViaRunner::close() {
  std::shared_ptr<tunnel::Tunnel> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken = std::move(inflight_);
  }
  if (taken) taken->Stop();
}

}  // namespace trelm::supervisor::detail
