/*
 * Runs the loop that serves clock ticks and pull requests one at a time, on the thread that called
 * Run. A step reads the member state, then takes either the direct fetch or, with the tunnel down,
 * the relay pass; both hand the blob to applyDetached. failed and settled move next_, which later
 * steps compare with the clock. Callers of pullNow meet the loop through loopEvents under its
 * mutex; the schedule fields are not guarded by it, so steps must stay on one thread.
 */
#include "guardian/fleet/manifest_puller.h"

#include <algorithm>

#include "base/crash_text.h"
#include "base/log.h"
#include "base/quote.h"
#include "coreapi/blob_via.h"
#include "coreapi/client.h"
#include "fleet/keys.h"
#include "fleet/seal.h"
#include "guardian/fleet/blob_transport.h"
#include "guardian/rules/rules_route.h"
#include "guardian/servers/live_core.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

constexpr auto fleetPullTimeout = 120s;
constexpr auto fleetApplyTimeout = 300s;
constexpr auto kRelayBudget = 45s;
constexpr auto kMoveDownReadBudget = 3s;
constexpr const char* kCoreSocket = "/var/run/trelm/core.sock";

// Codes after which the relay pass asks another server, since that one may hold a newer or usable
// copy. Any other code, including the empty one, ends the pass.
bool KeepsTrying(const std::string& code) {
  return code == "fleet_manifest_stale" || code == "fleet_manifest_untrusted" || code == "fleet_manifest_unusable";
}

}  // namespace

void fleetPuller::start() {
  // Kept apart from next_ because the first protected step resets next_ and still has to respect
  // this delay.
  notBefore_ = now->Now() + fleetPullFirstDelay;
  next_ = notBefore_;
}

void fleetPuller::Run(const base::Context& ctx) {
  start();
  // The callbacks below hold this shared pointer instead of the puller, so one that fires late
  // still finds a live mutex.
  std::shared_ptr<loopEvents> events = events_;
  auto notify = [events](bool loopEvents::*flag) {
    {
      // Setting the flag under the mutex keeps it from slipping in between the loop's test and its
      // sleep, which would lose the wake-up.
      std::lock_guard hold(events->mu);
      (*events).*flag = true;
    }
    events->cv.notify_all();
  };
  {
    std::lock_guard hold(events->mu);
    events->running = true;
  }
  auto done_hook = ctx.OnDone([notify] { notify(&loopEvents::stopped); });
  // Each timer is armed as the previous tick is consumed. Since ticked is a flag, a step longer
  // than the poll leaves at most one tick waiting.
  auto arm = [&] { return now->AfterFunc(poll, [notify] { notify(&loopEvents::ticked); }); };
  base::Timer ticker = arm();
  while (true) {
    std::shared_ptr<pullRequest> request;
    {
      std::unique_lock hold(events->mu);
      events->cv.wait(hold, [&] { return events->stopped || events->ticked || events->pending; });
      // Stopping wins over a waiting request, which is then not run; its caller is released when
      // running turns false.
      if (events->stopped) break;
      // A request goes before a tick. The tick's flag stays set and is served on the next turn.
      if (events->pending) {
        request = std::exchange(events->pending, nullptr);
        request->taken = true;
      } else {
        events->ticked = false;
      }
    }
    // Emptying the pending slot lets another pullNow caller, waiting for it, queue its own
    // request.
    events->cv.notify_all();
    if (!request) {
      ticker = arm();
      safeStep(ctx);
      continue;
    }
    requestedStep(ctx);
    {
      std::lock_guard hold(events->mu);
      request->done = true;
    }
    events->cv.notify_all();
  }
  ticker.Stop();
  std::lock_guard hold(events->mu);
  // Ends both waits in pullNow, for the slot and for the result, so no caller hangs on a finished
  // worker.
  events->running = false;
  events->cv.notify_all();
}

// Waits twice under one lock: first until the single pending slot is free, then until the worker
// marks this request done. Must not be called from the worker's own thread, which would wait for
// itself.
base::Status fleetPuller::pullNow(const base::Context& ctx) {
  std::shared_ptr<loopEvents> events = events_;
  auto request = std::make_shared<pullRequest>();
  auto woken = ctx.OnDone([events] {
    { std::lock_guard hold(events->mu); }
    events->cv.notify_all();
  });
  std::unique_lock hold(events->mu);
  if (!events->running) return base::Fail(errFleetWorkerNotRunning);
  events->cv.wait(hold, [&] { return ctx.Done() || !events->running || !events->pending; });
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (!events->running) return base::Fail(errFleetWorkerNotRunning);
  events->pending = request;
  events->cv.notify_all();
  events->cv.wait(hold, [&] { return ctx.Done() || request->done || !events->running; });
  // Tested before the context, so a pull that finished just as the caller's context ended still
  // counts as a success.
  if (request->done) return base::Ok();
  // A request not yet taken is withdrawn, so no step runs for a caller that gave up; one already
  // taken runs to its end.
  if (!request->taken && events->pending == request) events->pending = nullptr;
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return base::Fail(errFleetWorkerNotRunning);
}

void fleetPuller::requestedStep(const base::Context& ctx) {
  next_ = now->Now();
  // Without this, a request during the start delay would be put off again by the std::max in step
  // when protection has just come on.
  notBefore_ = next_;
  failures_ = 0;
  safeStep(ctx);
}

void fleetPuller::safeStep(const base::Context& ctx) {
  try {
    step(ctx);
  } catch (...) {
    base::Log("guardian_fleet_pull_panicked recovered={}\n{}", base::ThrownValue(std::current_exception()),
              base::CurrentStack());
    // Counting the fault backs off the next pull; otherwise the same fault could recur on every
    // poll.
    failed();
  }
}

void fleetPuller::step(const base::Context& ctx) {
  auto loaded = loadMemberState(memberStatePath(configPath));
  if (!loaded || !loaded->exists || loaded->state.revoked) return;
  const memberState& state = loaded->state;
  // Comes before the protection test and leaves next_ and failures_ alone: the relay pass is paced
  // by its own claims.
  if (auto down = tunnelDown ? tunnelDown() : std::nullopt) {
    fetchThroughAnotherServer(ctx, *down, state);
    return;
  }
  if (!isProtected || !isProtected()) {
    wasProtected_ = false;
    return;
  }
  const base::Clock::TimePoint at = now->Now();
  // Protection has just come on, so the old schedule is dropped. Settled at 10:00, the next pull
  // would be 10:15; seen off at 10:03 and on at 10:05, it runs at 10:05.
  if (!wasProtected_) {
    wasProtected_ = true;
    next_ = std::max(at, notBefore_);
    failures_ = 0;
  }
  if (at < next_) return;
  const std::string id = fleet::BlobID(state.key.substr(0, fleet::kMemberKeySize));
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, fleetPullTimeout);
  auto blob = fetch ? fetch(fetch_ctx, id) : base::Result<std::string>(base::Fail(errFleetWorkerNotRunning));
  cancel();
  // An absent blob is a normal answer: it waits the full interval without back-off, and the
  // recorded rejection stays as it was.
  if (!blob && base::Is(blob.error(), errFleetBlobAbsent)) {
    settled("");
    reportAfterPull(ctx);
    return;
  }
  if (!blob) {
    base::Log("guardian_fleet_pull_failed err={}", blob.error().message());
    failed();
    return;
  }
  const applyResult result = applyDetached(ctx, *blob);
  if (result.Transient) {
    base::Log("guardian_fleet_pull_apply_deferred code={}", result.Code);
    failed();
  } else {
    settled(result.Code);
    recordRejected(result.Code);
  }
  reportAfterPull(ctx);
}

applyResult fleetPuller::applyDetached(const base::Context& ctx, const std::string& blob) {
  // Detached from the worker's context so that stopping the worker does not cancel an apply
  // halfway; the timeout is the limit set here instead.
  auto [apply_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), fleetApplyTimeout);
  applyResult result = applyFleetBlob(apply_ctx, configPath, blob, deps);
  cancel();
  return result;
}

void fleetPuller::failed() {
  ++failures_;
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(fleetPullMaxBackoff);
  // Doubles from the minimum: the first failure waits 60 s, the sixth 1920 s, and the seventh
  // would be 3840 s but is cut to one hour. Past twelve the cap is used directly, so the shift
  // cannot grow until it overflows.
  if (failures_ <= 12) {
    delay = std::min<std::chrono::nanoseconds>(fleetPullMinBackoff * (std::int64_t{1} << (failures_ - 1)),
                                               fleetPullMaxBackoff);
  }
  next_ = now->Now() + delay;
}

void fleetPuller::settled(const std::string& code) {
  failures_ = 0;
  next_ = now->Now() + fleetPullInterval;
  // A stale result is not logged but is remembered, so an empty code after it counts as a change
  // and is logged.
  if (code != lastCode_ && code != "fleet_manifest_stale") {
    base::Log("guardian_fleet_pull_result code={}", base::Quote(code));
  }
  lastCode_ = code;
}

void fleetPuller::recordRejected(const std::string& code) {
  const bool clears = code.empty();
  const bool rejects = code == "fleet_manifest_unusable" || code == "fleet_manifest_untrusted";
  // Codes that neither clear nor reject leave the stored rejection in place.
  if (!clears && !rejects) return;
  updateMemberState(configPath, [&](memberState& state) {
    if (state.last_rejected == code) return false;
    state.last_rejected = code;
    return true;
  });
}

void fleetPuller::fetchThroughAnotherServer(const base::Context& ctx, const guardianapi::TunnelDown& down,
                                            const memberState& state) {
  if (!blobVia || !fallbackDue(down, now->Now())) return;
  const std::string id = fleet::BlobID(state.key.substr(0, fleet::kMemberKeySize));
  std::size_t requests = 0;
  for (const config::Server& server : fleetFallbackServers(configPath, state)) {
    if (requests >= kFallbackServersPerPass) break;
    // Claimed before the request, so a failed attempt uses up the server's turn as well. Servers
    // refused here do not count towards the limit per pass.
    if (!claims_.claim(down.Since, server.name, now->Now())) continue;
    auto [via_ctx, cancel] = base::WithTimeout(ctx, kRelayBudget);
    auto answer = blobVia(via_ctx, {.link = setup::DecodeLink(server.link), .udp = setup::DecodeLink(server.udp),
                                    .method = "GET", .id = id});
    cancel();
    // The Core itself cannot relay, so the remaining servers would give the same answer.
    if (!answer && base::Is(answer.error(), coreapi::ErrBlobViaUnsupported)) {
      base::Log("guardian_fleet_pull_via_unsupported");
      return;
    }
    ++requests;
    if (!answer) {
      base::Log("guardian_fleet_pull_via_failed server={} err={}", base::Quote(server.name), answer.error().message());
      continue;
    }
    if (answer->status != 200) {
      base::Log("guardian_fleet_pull_via_failed server={} status={}", base::Quote(server.name), answer->status);
      continue;
    }
    // Opened here first, so a blob that does not open moves on to the next server without being
    // recorded as a rejection.
    if (!fleet::Open(state.sign_pub, answer->body, state.key)) {
      base::Log("guardian_fleet_pull_via_rejected server={}", base::Quote(server.name));
      continue;
    }
    const applyResult result = applyDetached(ctx, answer->body);
    base::Log("guardian_fleet_pull_via_result server={} code={} transient={}", base::Quote(server.name),
              base::Quote(result.Code), result.Transient);
    // settled is not called, so the direct schedule stays as it was. Remembering the code keeps a
    // later direct pull from logging the same result again.
    if (!result.Transient) {
      lastCode_ = result.Code;
      recordRejected(result.Code);
    }
    if (!KeepsTrying(result.Code)) return;
  }
}

std::shared_ptr<fleetPuller> newFleetPuller(std::string config_path, std::function<bool()> is_protected,
                                            std::function<base::Result<std::string>(const base::Context&)> restart,
                                            tunnelDownFunc tunnel_down) {
  auto puller = std::make_shared<fleetPuller>();
  puller->configPath = std::move(config_path);
  puller->isProtected = std::move(is_protected);
  puller->tunnelDown = tunnel_down;
  const DialFunc dial(dialThroughTunnel);
  puller->fetch = [dial](const base::Context& ctx, const std::string& id) { return getBlob(ctx, dial, id); };
  puller->blobVia = [](const base::Context& ctx, const coreapi::BlobViaRequest& request) {
    return coreapi::BlobVia(ctx, kCoreSocket, request);
  };
  fleetApplyDeps& deps = puller->deps;
  deps.reload = [] { return ReloadCoreRulesAt(kCoreSocket); };
  deps.switchTo = LiveServerSwitch(kCoreSocket);
  deps.restart = std::move(restart);
  deps.currentDown = [tunnel_down] {
    auto down = tunnel_down ? tunnel_down() : std::nullopt;
    return down && serverDownCause(down->Cause);
  };
  // True when the reported outage names this pair's server with a server cause and the Core, asked
  // again, still runs the pair unhealthy. An unreadable runtime answers false.
  deps.retryMoveDown = [tunnel_down](const base::Context& ctx, const currentPair& pair) {
    auto down = tunnel_down ? tunnel_down() : std::nullopt;
    if (!down || !serverDownCause(down->Cause) || !setup::SameServerName(down->Server, pair.name)) return false;
    auto [read_ctx, cancel] = base::WithTimeout(ctx, kMoveDownReadBudget);
    auto runtime = coreapi::FetchRuntimeStateContext(read_ctx, kCoreSocket);
    cancel();
    return runtime && !runtime->TunnelHealthy && matchesRuntime(pair, true, *runtime);
  };
  deps.running = [](const base::Context& ctx) -> std::optional<std::string> {
    auto runtime = coreapi::FetchRuntimeStateContext(ctx, kCoreSocket);
    if (!runtime || runtime->TransportDigest.empty()) return std::nullopt;
    return runtime->TransportDigest;
  };
  return puller;
}

}  // namespace trelm::guardian
