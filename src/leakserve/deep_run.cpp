/*
 * Carries one deep test from getting a helper to handing over the result. Run obtains the helper
 * and the uplink, Steps goes through the three tests in order, and Capture wraps a test's body
 * between a capture start and stop while canaries fire from threads of their own. A lost helper or
 * an ended context cuts Steps short with the findings so far. Except after a declined prompt,
 * Finish then fills the gaps, so all three tests get a finding. Session fields are changed through
 * Set and Settle, under the session's lock.
 */
#include "leakserve/deep_run.h"

#include <algorithm>

namespace trelm::leakserve {
namespace {

using namespace std::chrono_literals;
using leakcheck::DeepFinding;
using leakhelper::Request;
using leakhelper::Response;

constexpr int kBurstGroup = 5;
constexpr auto kSlice = 1s;

bool hasFinding(const std::vector<DeepFinding>& findings, std::string_view test) {
  return std::any_of(findings.begin(), findings.end(), [&](const DeepFinding& f) { return f.ID == test; });
}

}  // namespace

DeepRun::DeepRun(DeepSession& session, base::Context ctx, base::CancelFunc cancel, leakcheck::Lang lang)
    : session_(session), deps_(session.deps_), ctx_(std::move(ctx)), cancel_(std::move(cancel)),
      lang_(std::move(lang)) {}

void DeepRun::Run() {
  session_.Set([this](DeepSession& s) { helper_ = s.helper_; });
  if (!helper_) {
    auto launched = deps_.Launch(ctx_, lang_);
    // A declined prompt is not a result: the run settles here with no findings and no closing.
    if (!launched && base::Is(launched.error(), ErrNotAuthorized)) {
      cancel_();
      session_.Settle([](DeepSession& s) { s.phase_ = "not_authorized"; });
      return;
    }
    if (!launched) {
      Finish({}, "helper_failed");
      return;
    }
    helper_ = *launched;
    // Shared with the session at once so a later run can reuse it and Shutdown can make it quit.
    session_.Set([this](DeepSession& s) { s.helper_ = helper_; });
  }
  session_.Set([this](DeepSession& s) {
    s.phase_ = "running";
    s.startedAt_ = deps_.Clock();
  });
  auto uplink = deps_.Network(ctx_);
  if (!uplink) {
    // failed_ stays false here, so the helper is kept for the next run unless this one was
    // stopped.
    Finish({}, "helper_failed");
    return;
  }
  device_ = uplink->Device;
  identity_ = uplink->Identity;
  Finish(Steps(), "");
}

std::vector<DeepFinding> DeepRun::Steps() {
  std::vector<DeepFinding> findings;
  Step(leakcheck::kDeepBaseline);
  auto baseline = Capture(&DeepRun::BaselineBody);
  if (!baseline) return findings;
  const auto marks = canary_.marker->Marks();
  // Must read the packets before they are moved into the window below.
  server_ = leakcheck::IdentifyTunnelServer(baseline->packets, marks);
  leakcheck::DeepWindow first = Window(leakcheck::kDeepBaseline, std::move(baseline->packets), baseline->complete);
  first.Server = server_;
  findings.push_back(leakcheck::JudgeDeep(first));
  const bool leaked = findings.front().Verdict == leakcheck::Verdict::Bad;

  Step(leakcheck::kDeepTunnelDrop);
  if (server_) {
    auto dropout = Capture(&DeepRun::DropoutBody);
    if (!dropout) return findings;
    // Times count from the capture's start. With the block asked for at 5 s, the block window runs
    // from 7 s, after 2 s of grace, to 35 s.
    const std::chrono::nanoseconds blockAt = blockAt_;
    leakcheck::DeepWindow w = Window(leakcheck::kDeepTunnelDrop, std::move(dropout->packets), dropout->complete);
    w.Server = server_;
    w.DisruptFrom = blockAt;
    w.BlockFrom = blockAt + kDeepBlockGrace;
    w.BlockTo = blockAt + kDeepBlockFor;
    w.BaselineLeaked = leaked;
    findings.push_back(leakcheck::JudgeDeep(w));
  } else {
    leakcheck::DeepWindow w = Window(leakcheck::kDeepTunnelDrop, {}, true);
    w.Skipped = "no_server";
    findings.push_back(leakcheck::JudgeDeep(w));
  }

  Step(leakcheck::kDeepNetworkChange);
  wifi_ = deps_.WifiDevice(ctx_);
  // Cycling Wi-Fi disturbs the uplink only when the uplink is the Wi-Fi device; with en1 as Wi-Fi
  // and en0 as uplink the test is skipped.
  if (wifi_.empty() || wifi_ != device_) {
    leakcheck::DeepWindow w = Window(leakcheck::kDeepNetworkChange, {}, true);
    w.Skipped = "not_wifi";
    findings.push_back(leakcheck::JudgeDeep(w));
    return findings;
  }
  auto cycle = Capture(&DeepRun::WifiBody);
  if (!cycle) return findings;
  leakcheck::DeepWindow w = Window(leakcheck::kDeepNetworkChange, std::move(cycle->packets), cycle->complete);
  w.Server = server_;
  w.NetworkRestored = tristate::FromBool(restored_);
  w.BaselineLeaked = leaked;
  findings.push_back(leakcheck::JudgeDeep(w));
  return findings;
}

// Runs one body inside a fresh capture with a canary of its own. When the body fails no
// capture_stop is sent: the run has then been cancelled or has failed, and Restore has a live
// helper quit.
std::optional<DeepRun::Captured> DeepRun::Capture(Body body) {
  auto started = helper_->Do(ctx_, Request{.Op = "capture_start", .Iface = device_});
  if (!started || !started->OK) {
    Lost();
    return std::nullopt;
  }
  captureAt_ = deps_.Clock();
  canary_ = deps_.NewCanary();
  const bool ran = (this->*body)();
  std::optional<Captured> out;
  if (ran) {
    auto stopped = helper_->Do(ctx_, Request{.Op = "capture_stop"});
    if (stopped && stopped->OK) {
      out = Captured{std::move(stopped->Packets), stopped->Complete};
    } else {
      Lost();
    }
  }
  fires_.clear();  // each fire ends within its own time limit
  return out;
}

// Fires 20 rounds at first, then one at 0, 5 and so on up to 30 s, seven more.
bool DeepRun::BaselineBody() {
  Burst(kDeepBurst);
  return FireEvery(5s, kDeepBaselineFor);
}

bool DeepRun::DropoutBody() {
  if (!FireEvery(2s, kDeepLeadIn)) return false;
  // Taken before the request goes out, so the block cannot start earlier than this.
  blockAt_ = SinceCapture();
  auto answer = std::async(std::launch::async, [this] {
    return helper_->Do(ctx_, Request{.Op = "block", .IP = server_->String(), .Seconds = kDeepBlockFor.count()});
  });
  auto got = AwaitFiring(answer, 2s);
  if (!got || !Answered(*got)) return false;
  return FireEvery(2s, kDeepRecoveryFor);
}

bool DeepRun::WifiBody() {
  auto answer = std::async(std::launch::async, [this] {
    return helper_->Do(ctx_, Request{.Op = "wifi_cycle", .Seconds = kDeepWifiOff.count(), .Device = wifi_});
  });
  auto got = AwaitFiring(answer, 1s);
  if (!got || !Answered(*got)) return false;
  restored_ = false;
  // Looks at most 30 times, once a second, and fires after each look that does not find the old
  // network. Not rejoining is a result, not a failure, so the body still returns true.
  for (auto waited = 0s; waited < kDeepRejoinWithin; waited += kSlice) {
    auto now = deps_.Network(ctx_);
    if (now && now->Identity == identity_) {
      restored_ = true;
      break;
    }
    FireOnce();
    if (!deps_.Sleep(ctx_, kSlice)) return false;
  }
  return true;
}

std::optional<base::Result<Response>> DeepRun::AwaitFiring(std::future<base::Result<Response>>& answer,
                                                           std::chrono::nanoseconds round) {
  // A zero wait only polls; the time passes in FireEvery, which also notices a stop or a lost
  // page.
  while (answer.wait_for(0s) != std::future_status::ready) {
    if (!FireEvery(round, round)) {
      answer.wait();  // it returns as soon as the run's context has ended
      return std::nullopt;
    }
  }
  return answer.get();
}

bool DeepRun::Answered(const base::Result<Response>& answer) {
  if (answer && answer->OK) return true;
  Lost();
  return false;
}

bool DeepRun::FireEvery(std::chrono::nanoseconds every, std::chrono::nanoseconds total) {
  std::chrono::nanoseconds slept{0};
  std::optional<std::chrono::nanoseconds> last;
  // With every at 2 s and total at 5 s it fires at 0, 2 and 4 s. The firing check comes before the
  // end check, so 5 s and 30 s give a last round at 30 s.
  while (true) {
    if (!Alive()) return false;
    if (!last || slept - *last >= every) {
      FireOnce();
      last = slept;
    }
    if (slept >= total) break;
    const auto slice = std::min<std::chrono::nanoseconds>(kSlice, total - slept);
    if (!deps_.Sleep(ctx_, slice)) return false;
    slept += slice;
  }
  return Alive();
}

void DeepRun::Burst(int n) {
  // Groups of five run side by side and the next group waits for them; 20 rounds make four groups.
  for (int done = 0; done < n; done += kBurstGroup) {
    std::vector<std::future<void>> group;
    for (int i = done; i < std::min(n, done + kBurstGroup); ++i) {
      group.push_back(std::async(std::launch::async, [canary = canary_.canary, ctx = ctx_] { canary->Fire(ctx); }));
    }
    group.clear();  // waits for each
  }
}

void DeepRun::FireOnce() {
  fires_.push_back(std::async(std::launch::async, [canary = canary_.canary, ctx = ctx_] { canary->Fire(ctx); }));
}

// Also ends the run when the page has not polled for more than 15 s; exactly 15 s still counts as
// alive.
bool DeepRun::Alive() {
  if (ctx_.Done()) return false;
  if (deps_.Clock() - session_.LastTouch() > kDeepHeartbeatLost) {
    cancel_();
    return false;
  }
  return true;
}

void DeepRun::Lost() {
  // A call that fails because the run was stopped is no helper failure; the reason stays
  // "stopped".
  if (ctx_.Done()) return;
  failed_ = true;
}

std::chrono::nanoseconds DeepRun::SinceCapture() const { return deps_.Clock() - captureAt_; }

leakcheck::DeepWindow DeepRun::Window(std::string_view test, std::vector<leakcheck::OutPacket> packets,
                                      bool complete) const {
  leakcheck::DeepWindow w{.Test = std::string(test), .Packets = std::move(packets), .Complete = complete,
                          .Carrier = deps_.Carrier};
  if (canary_.marker) {
    w.Canary = canary_.marker->Marks();
    for (auto at : canary_.marker->Reached()) w.CanaryReached.push_back(at - captureAt_);
  }
  return w;
}

void DeepRun::Step(std::string_view test) {
  session_.Set([test](DeepSession& s) { s.step_ = std::string(test); });
}

std::optional<leakhelper::RestoreReport> DeepRun::Restore() {
  if (!helper_ || !(ctx_.Done() || failed_)) return std::nullopt;
  if (helper_->Alive()) {
    // ctx_ may already have ended, so quitting gets a context of its own, limited to 30 s.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeepQuitWithin);
    auto quit = helper_->Quit(ctx);
    cancel();
    if (quit) return quit->OK ? std::nullopt : std::optional(*quit);
  }
  // Gone, or it could not say what it undid: the block and Wi-Fi may still be in force.
  leakhelper::RestoreReport manual{.Commands = {std::string(kPfFlushCommand)}};
  if (!device_.empty()) manual.Commands.push_back("networksetup -setairportpower " + device_ + " on");
  return manual;
}

void DeepRun::Finish(std::vector<DeepFinding> findings, std::string skip) {
  const std::string reason = !skip.empty() ? skip : failed_ ? "helper_failed" : "stopped";
  for (std::string_view test : {leakcheck::kDeepBaseline, leakcheck::kDeepTunnelDrop, leakcheck::kDeepNetworkChange}) {
    if (hasFinding(findings, test)) continue;
    leakcheck::DeepWindow w{.Test = std::string(test), .Carrier = deps_.Carrier, .Skipped = reason};
    findings.push_back(leakcheck::JudgeDeep(w));
  }
  leakcheck::DeepClosing closing = leakcheck::CloseDeep(findings, deps_.Carrier);
  // Must come before cancel_: Restore and forget both read ctx_.Done(), and after cancel_ a good
  // run would look stopped and lose its helper.
  auto restore = Restore();
  const bool forget = failed_ || ctx_.Done();
  cancel_();
  session_.Settle([&](DeepSession& s) {
    s.phase_ = "done";
    s.findings_ = std::move(findings);
    s.closing_ = std::move(closing);
    s.restore_ = std::move(restore);
    if (forget) s.helper_.reset();
  });
}

}  // namespace trelm::leakserve
