#include "supervisor/blobvia/route.h"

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

// The bypass of one relay: widened for the relayed server before it, narrowed back after.
class relayBypass {
 public:
  relayBypass(const blobViaBypass& hooks, std::string host) : hooks_(hooks), host_(std::move(host)) {}
  ~relayBypass() { narrow(); }

  // Makes the links reachable outside the capture routes; the failure to reply, if any.
  std::optional<blobViaFailure> widen(std::vector<std::string> links) {
    if (!hooks_.refresh) return std::nullopt;
    std::unique_lock lock = controlLock();
    if (hooks_.changeArmed && hooks_.changeArmed()) return blobViaFailure{409, "blob_via_change_pending"};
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

  void keepOnly(std::vector<std::string> links) { kept_ = std::move(links); }

 private:
  std::unique_lock<std::mutex> controlLock() const {
    return hooks_.controlLock ? std::unique_lock(*hooks_.controlLock) : std::unique_lock<std::mutex>();
  }

  // A relayed server that was not bypassed before must not stay outside the capture routes:
  // the refresh with the Core's own links keeps what the Core needs and drops the rest.
  void narrow() {
    if (!widened_) return;
    std::unique_lock lock = controlLock();
    auto changed = hooks_.refresh(kept_);
    base::Status applied = base::Ok();
    if (changed && *changed) applied = hooks_.recapture();
    if (!changed || !applied) {
      base::Log("blob_via_failed step=bypass-restore host={} err={}", host_,
                (!changed ? changed.error() : applied.error()).message());
    }
  }

  const blobViaBypass& hooks_;
  std::string host_;
  std::vector<std::string> kept_;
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

  std::vector<std::string> links;
  for (auto& link : runner->currentLinks()) {
    if (!link.empty()) links.push_back(std::move(link));
  }
  relayBypass held(bypass, hostOf(decoded->link));
  held.keepOnly(links);
  links.push_back(decoded->link);
  if (!decoded->udp.empty()) links.push_back(decoded->udp);
  if (auto refused = held.widen(links)) return failureReply(*refused);

  auto [relay_ctx, cancel] = base::WithTimeout(ctx, kRelayLimit);
  const auto stop_with_run = runner->base().OnDone([cancel = cancel] { cancel(); });
  auto outcome = runner->Do(relay_ctx, *decoded);
  cancel();
  if (!outcome) return failureReply(outcome.error());
  return base::http::JsonResponse(200, coreapi::EncodeBlobViaResponse(*outcome));
}

}  // namespace trelm::supervisor::detail
