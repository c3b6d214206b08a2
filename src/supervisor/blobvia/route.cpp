#include "supervisor/blobvia/route.h"

#include <algorithm>
#include <chrono>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "tunnel/link.h"

namespace trelm::supervisor::detail {
namespace {

constexpr auto kRelayLimit = std::chrono::seconds(40);

base::http::Response failureReply(const blobViaFailure& failure) {
  base::json::Object body;
  body.Add("status", "error").Add("error", failure.code);
  return base::http::JsonResponse(failure.status, base::json::Encode(body).value());
}

std::string hostOf(const std::string& link) {
  auto host = tunnel::ServerHost(link);
  return host ? *host : std::string();
}

// The Core's links that are set, in order.
std::vector<std::string> linksOf(std::vector<std::string> links) {
  std::erase(links, std::string());
  return links;
}

// The bypass of one relay: widened for the relayed server before it, narrowed back after.
class relayBypass {
 public:
  relayBypass(const blobViaBypass& hooks, blobViaRunner& runner, std::string host)
      : hooks_(hooks), runner_(runner), host_(std::move(host)), before_(linksOf(runner.currentLinks())) {}
  ~relayBypass() { narrow(); }

  // Makes `extra` reachable outside the capture routes besides the Core's own links; the
  // failure to reply, if any.
  std::optional<blobViaFailure> widen(const std::vector<std::string>& extra) {
    if (!hooks_.refresh) return std::nullopt;
    std::unique_lock lock = controlLock();
    if (hooks_.changeArmed && hooks_.changeArmed()) return blobViaFailure{409, "blob_via_change_pending"};
    std::vector<std::string> links = before_;
    links.insert(links.end(), extra.begin(), extra.end());
    auto changed = hooks_.refresh(links);
    if (!changed) {
      base::Log("blob_via_failed step=bypass host={}", host_);
      return blobViaFailure{502, "blob_via_bypass_failed"};
    }
    if (!*changed) return std::nullopt;
    // From here the set holds the relayed server, whatever the re-capture does.
    widened_ = true;
    if (auto applied = hooks_.recapture(); !applied) {
      base::Log("blob_via_failed step=rehijack host={} err={}", host_, applied.error().message());
      return blobViaFailure{502, "blob_via_bypass_failed"};
    }
    return std::nullopt;
  }

 private:
  std::unique_lock<std::mutex> controlLock() const {
    return hooks_.controlLock ? std::unique_lock(*hooks_.controlLock) : std::unique_lock<std::mutex>();
  }

  // What stays bypassed after the relay: the links the Core runs now (a server switch may
  // have happened meanwhile) and, while that switch still waits for confirmation, the links
  // its undo goes back to.
  std::vector<std::string> keptLinks() const {
    std::vector<std::string> kept = linksOf(runner_.currentLinks());
    if (hooks_.changeArmed && hooks_.changeArmed()) {
      for (const auto& link : before_) {
        if (std::find(kept.begin(), kept.end(), link) == kept.end()) kept.push_back(link);
      }
    }
    return kept;
  }

  // A relayed server that was not bypassed before must not stay outside the capture routes:
  // the refresh with the Core's own links keeps what the Core needs and drops the rest.
  void narrow() {
    if (!widened_) return;
    std::unique_lock lock = controlLock();
    auto changed = hooks_.refresh(keptLinks());
    base::Status applied = base::Ok();
    if (changed && *changed) applied = hooks_.recapture();
    if (!changed || !applied) {
      base::Log("blob_via_failed step=bypass-restore host={} err={}", host_,
                (!changed ? changed.error() : applied.error()).message());
    }
  }

  const blobViaBypass& hooks_;
  blobViaRunner& runner_;
  std::string host_;
  const std::vector<std::string> before_;  // the Core's links when the relay began
  bool widened_ = false;
};

}  // namespace

base::http::Response serveBlobVia(const base::Context& ctx, std::string_view body,
                                  blobViaRunner* runner, const blobViaBypass& bypass) {
  if (!runner) return failureReply({501, "blob_via_unavailable"});
  const blobViaFailure bad{400, "blob_via_bad_request"};
  if (body.size() > kBlobViaMaxRequestBytes) return failureReply(bad);
  auto decoded = coreapi::DecodeBlobViaRequest(body);
  if (!decoded || !coreapi::ValidBlobViaRequest(*decoded)) return failureReply(bad);
  auto busy = runner->tryBusy();
  if (!busy.owns_lock()) return failureReply({409, "blob_via_busy"});

  relayBypass held(bypass, *runner, hostOf(decoded->link));
  std::vector<std::string> relayed{decoded->link};
  if (!decoded->udp.empty()) relayed.push_back(decoded->udp);
  if (auto refused = held.widen(relayed)) return failureReply(*refused);

  auto [relay_ctx, cancel] = base::WithTimeout(ctx, kRelayLimit);
  const auto stop_with_run = runner->base().OnDone([cancel = cancel] { cancel(); });
  auto outcome = runner->Do(relay_ctx, *decoded);
  cancel();
  if (!outcome) return failureReply(outcome.error());
  return base::http::JsonResponse(200, coreapi::EncodeBlobViaResponse(*outcome));
}

}  // namespace trelm::supervisor::detail
