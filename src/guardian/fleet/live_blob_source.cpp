// The collector's blob source: the server the Core runs is reached through the tunnel, every
// other fleet server through the Core's blob relay, which answers for a whole batch.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "coreapi/blob_via.h"
#include "coreapi/blob_via_types.h"
#include "coreapi/client.h"
#include "guardian/fleet/live_blob_source.h"
#include "guardian/match/running_server.h"
#include "guardian/process/runner.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

using relayFunc = blobRelayFunc;

// Each operation first asks Route which way to go. Through the tunnel it makes one call per prefix
// or id; through the relay it sends Get and Delete in batches of at most kMaxBlobItems. Get and
// Delete report an error beside the results gathered so far, whereas List gives either a whole
// listing or an error.
class liveBlobSource final : public blobSource {
 public:
  liveBlobSource(config::Config config, std::optional<config::Server> running, DialFunc dial, relayFunc relay)
      : config_(std::move(config)), running_(std::move(running)), dial_(std::move(dial)), relay_(std::move(relay)) {}

  base::Result<std::vector<std::string>> List(const base::Context& ctx, const adminServer& server,
                                              const std::vector<std::string>& prefixes) override {
    auto route = Route(server);
    if (!route) return base::Fail(route.error());
    if (route->tunnel) {
      std::vector<std::string> ids;
      // One failing prefix discards the ids already listed. Results are appended in prefix order
      // without removing duplicates, so overlapping prefixes can repeat an id.
      for (const std::string& prefix : prefixes) {
        auto listed = listBlobs(ctx, dial_, prefix);
        if (!listed) return base::Fail(listed.error());
        ids.insert(ids.end(), listed->begin(), listed->end());
      }
      return ids;
    }
    // Matches the tunnel branch, where no prefixes means an empty list and no call.
    if (prefixes.empty()) return std::vector<std::string>{};
    coreapi::BlobViaRequest request = route->request;
    request.method = "LIST";
    request.prefixes = prefixes;
    auto answer = relay_(ctx, request);
    if (!answer) return base::Fail(answer.error());
    std::vector<std::string> ids;
    // The relay's answer is not taken as it comes: an id is kept only if it is well formed and
    // starts with one of the requested prefixes.
    for (const std::string& id : answer->ids) {
      const bool in_prefix = std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const std::string& prefix) { return coreapi::BlobIDHasPrefix(id, prefix); });
      if (coreapi::ValidBlobID(id) && in_prefix) ids.push_back(id);
    }
    return ids;
  }

  gotBlobs Get(const base::Context& ctx, const adminServer& server, const std::vector<std::string>& ids) override {
    gotBlobs got;
    auto route = Route(server);
    if (!route) {
      got.err = route.error();
      return got;
    }
    if (route->tunnel) {
      for (const std::string& id : ids) {
        auto blob = getBlob(ctx, dial_, id);
        if (blob) {
          // An absent blob is not an error: its id is simply missing from got.blobs. Any other
          // error ends the loop, keeping the blobs fetched before it.
          got.blobs.emplace(id, std::move(*blob));
        } else if (!base::Is(blob.error(), errFleetBlobAbsent)) {
          got.err = blob.error();
          return got;
        }
      }
      return got;
    }
    // Grows across batches, so an item is accepted if its id was asked for in this or an earlier
    // batch.
    std::set<std::string> asked;
    bool partial = false;
    // With a limit of 256, 600 ids go out as 256, 256 and 88; std::min keeps the last batch within
    // the list. No ids means no request.
    for (std::size_t first = 0; first < ids.size(); first += coreapi::kMaxBlobItems) {
      coreapi::BlobViaRequest request = route->request;
      request.method = "GET";
      for (std::size_t i = first; i < std::min(ids.size(), first + coreapi::kMaxBlobItems); ++i) {
        request.items.push_back({.id = ids[i]});
        asked.insert(ids[i]);
      }
      auto answer = relay_(ctx, request);
      if (!answer) {
        got.err = answer.error();
        return got;
      }
      for (coreapi::BlobItemResult& item : answer->items) {
        if (!asked.contains(item.id)) continue;
        // 200 stores the body and -1 marks an item left over. Any other status, such as 404,
        // leaves the id out without an error.
        if (item.status == 200) {
          got.blobs[item.id] = std::move(item.body);
        } else if (item.status == -1) {
          partial = true;
        }
      }
    }
    // Set only after the last batch, so one left-over item does not stop later batches from being
    // fetched.
    if (partial) got.err = base::Error(errFleetBlobBatchPartial);
    return got;
  }

  erasedBlobs Delete(const base::Context& ctx, const adminServer& server, const std::vector<std::string>& ids) override {
    erasedBlobs out;
    auto route = Route(server);
    if (!route) {
      out.err = route.error();
      return out;
    }
    if (route->tunnel) {
      for (const std::string& id : ids) {
        // Stops at the first failure; out.erased then names exactly the ids whose deletion
        // succeeded before it.
        if (auto erased = deleteBlob(ctx, dial_, id); !erased) {
          out.err = erased.error();
          return out;
        }
        out.erased.push_back(id);
      }
      return out;
    }
    bool too_old = false;
    for (std::size_t first = 0; first < ids.size(); first += coreapi::kMaxBlobItems) {
      coreapi::BlobViaRequest request = route->request;
      request.method = "DELETE";
      // Unlike in Get, the set is rebuilt for each batch, so an id counts as erased only in the
      // answer to the request that named it.
      std::set<std::string> batch;
      for (std::size_t i = first; i < std::min(ids.size(), first + coreapi::kMaxBlobItems); ++i) {
        request.items.push_back({.id = ids[i]});
        batch.insert(ids[i]);
      }
      auto answer = relay_(ctx, request);
      if (!answer) {
        out.err = answer.error();
        return out;
      }
      for (const coreapi::BlobItemResult& item : answer->items) {
        if (!batch.contains(item.id)) continue;
        // Only 204 counts as erased. A 405 is remembered rather than returned at once, so the
        // remaining batches still run.
        if (item.status == 204) out.erased.push_back(item.id);
        if (item.status == 405) too_old = true;
      }
    }
    // The sentinel is wrapped, not replaced: base::Is still recognises ErrBlobStoreTooOld while
    // the message gains the reason.
    if (too_old) out.err = base::Errorf("{} (it refused DELETE)", base::Error(coreapi::ErrBlobStoreTooOld));
    return out;
  }

 private:
  // request is filled only when tunnel is false.
  struct route {
    bool tunnel = false;
    coreapi::BlobViaRequest request;  // the relay's target
  };

  base::Result<route> Route(const adminServer& server) const {
    auto configured = adminConfigServer(config_.servers, server);
    if (!configured) return base::Fail(errFleetServerNotInConfig);
    // The running server is recognised by its configured name. When none is known, every
    // configured server goes through the relay.
    if (running_ && running_->name == configured->name) return route{.tunnel = true};
    route relay;
    relay.request.link = setup::DecodeLink(configured->link);
    // A blank udp link is left unset instead of being decoded.
    if (!base::TrimSpace(configured->udp).empty()) relay.request.udp = setup::DecodeLink(configured->udp);
    return relay;
  }

  config::Config config_;
  std::optional<config::Server> running_;
  DialFunc dial_;
  relayFunc relay_;
};

}  // namespace

std::shared_ptr<blobSource> newBlobSourceWith(config::Config config, std::optional<config::Server> running,
                                              DialFunc dial, blobRelayFunc relay) {
  return std::make_shared<liveBlobSource>(std::move(config), std::move(running), std::move(dial), std::move(relay));
}

std::shared_ptr<blobSource> newLiveBlobSource(const base::Context& ctx, const config::Config& config) {
  const std::string socket(kDefaultControlSocket);
  std::optional<config::Server> running;
  // Taken once, when the source is built: routing does not follow a later server change. If the
  // Core's state cannot be fetched, running stays empty and no error is raised.
  if (auto runtime = coreapi::FetchRuntimeStateContext(ctx, socket)) {
    running = RunningServerForTransport(config.servers, config.udp.mode, runtime->ServerHost,
                                        runtime->TransportDigest);
  }
  // The relay lambda holds its own copy of the socket path because it outlives this function.
  return newBlobSourceWith(
      config, std::move(running), DialFunc(dialThroughTunnel),
      [socket](const base::Context& call_ctx, const coreapi::BlobViaRequest& request) {
        return coreapi::BlobVia(call_ctx, socket, request);
      });
}

}  // namespace trelm::guardian
