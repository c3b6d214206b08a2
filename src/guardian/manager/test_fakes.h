// Fakes of the protection manager's collaborators, a probe into its private state, and a
// fixture that builds a manager over them on a manual clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {

// Reaches the manager's private state and steps.
class ManagerProbe {
 public:
  // Keeps a plain reference, so the manager has to outlive the probe. The getters take no lock
  // here, and those returning by value give a copy that later manager steps don't change.
  explicit ManagerProbe(Manager& m) : m_(m) {}
  int proof() const { return m_.barrierOwnership_.proof; }
  // Takes an int because the enum is private to the manager and tests can't name it. The cast has
  // no range check, so pass a value the enum defines.
  void setProof(int proof) { m_.barrierOwnership_.proof = static_cast<Manager::barrierProof>(proof); }
  std::uint64_t credential() const { return m_.barrierOwnership_.credential; }
  BarrierContext owned() const { return m_.barrierOwnership_.context; }
  void setOwned(BarrierContext context) { m_.barrierOwnership_.context = std::move(context); }
  std::uint64_t generation() const { return m_.barrierGeneration_; }
  void setGeneration(std::uint64_t g) { m_.barrierGeneration_ = g; }
  Process current() const { return m_.current_; }
  void setCurrent(Process p) { m_.current_ = std::move(p); }
  coreapi::RuntimeState runtime() const { return m_.runtime_; }
  void setRuntime(coreapi::RuntimeState s) { m_.runtime_ = std::move(s); }
  std::optional<base::Error> uncertainCause() const { return m_.uncertainCause_; }
  std::uint64_t uncertainSeq() const { return m_.uncertainSeq_; }
  DNSStatus dns() const { return m_.dnsStatus_; }
  std::chrono::nanoseconds restartTimeout() const { return m_.restartTimeout_; }
  std::chrono::nanoseconds cleanupTimeout() const { return m_.cleanupTimeout_; }
  std::int64_t protocol() const { return m_.guardianProtocol_; }
  void setRecoveryBlocked(bool b) { m_.recoveryBlocked_ = b; }
  void holdLeftBarrierForRound(const base::Context& ctx) { m_.holdLeftBarrierForRound(ctx); }
  // Goes straight to removeLeftBarrier. The fixture's ClearOrphanBarrier option merely answers Ok,
  // so this is how a test reaches the manager's own removal.
  base::Status clearOrphanBarrierByDefault(const base::Context& ctx) { return m_.removeLeftBarrier(ctx); }
  void setUpdateAttentionBlocked(bool b) { m_.updateAttentionBlocked_ = b; }
  // "<pid> <device>" of the device held, or "none".
  std::string heldDevice() const {
    // The empty case has to be answered before the dereferences below. An owner with PID 100 and a
    // device named utun7 reads as "100 utun7".
    if (!m_.heldDevice_) return "none";
    return fmt::format("{} {}", m_.heldDevice_->owner.PID, m_.heldDevice_->device->Name());
  }

  base::Status acquire(const base::Context& ctx) { return m_.acquireMutation(ctx); }
  void release() { m_.releaseMutation(); }
  void needsAttention(std::string_view desired, std::string_view code) { m_.needsAttention(desired, code); }
  base::Status install(const base::Context& ctx, const BarrierContext& c) { return m_.installBarrier(ctx, c); }
  base::Status releaseToCore(const base::Context& ctx) { return m_.releaseBarrierToCore(ctx); }
  base::Status remove(const base::Context& ctx) { return m_.removeBarrier(ctx); }
  base::Result<BarrierContext> contextFor(const base::Context& ctx, const coreapi::RuntimeState& s) {
    return m_.barrierContextForRuntime(ctx, s);
  }
  base::Status installForRecovery(const base::Context& ctx, const coreapi::RuntimeState& s) {
    return m_.installBarrierForRecovery(ctx, s);
  }
  void holdAfterFailedStart(const base::Context& ctx, const coreapi::RuntimeState& s) {
    m_.holdBarrierAfterFailedStart(ctx, s);
  }
  void reopen(const base::Context& ctx) { m_.reopenBlockOnlyBarrierToServers(ctx); }
  base::Status ensureDNS(const base::Context& ctx, const coreapi::RuntimeState& s) {
    return m_.ensureDNSManaged(ctx, s);
  }
  base::Status reconcileDNS(const base::Context& ctx) { return m_.reconcileManageDNS(ctx); }
  base::Status restoreDNS(const base::Context& ctx) { return m_.restoreDNS(ctx); }
  void unlessDNSFailure(std::string_view code) { m_.needsAttentionUnlessDNSActivationFailure(code); }
  void retainUncertain(const Process& p, std::optional<base::Error> cause) { m_.retainUncertain(p, cause); }
  base::Status recheck(std::string_view hop) { return m_.recheckOwnershipUncertain(hop); }
  void clearLatch(const Process& p, std::uint64_t seq) { m_.clearOwnershipLatch(p, seq); }
  std::pair<bool, std::string> confirmStopped() { return m_.confirmCoreStopped(); }
  std::pair<bool, std::string> confirmNoCore() { return m_.confirmNoCoreForRelease(); }
  guardianapi::ReconcileCoreScan measure() { return m_.measureRunningCores(); }
  base::Result<coreapi::RuntimeState> start(const base::Context& ctx, bool release) {
    return m_.startCoreLockedWithBarrierRelease(ctx, release);
  }
  base::Status accept(const base::Context& ctx, bool release, const Process& p, const coreapi::RuntimeState& s) {
    return m_.acceptHealthy(ctx, release, p, s);
  }
  // Fixes the origin to start-up recovery; upWithOrigin takes any other one as an int, for the
  // same reason as setProof.
  base::Status upFromRecovery(const base::Context& ctx) { return m_.upLocked(ctx, Manager::upOriginStartupRecovery); }
  base::Status upWithOrigin(const base::Context& ctx, int origin) {
    return m_.upLocked(ctx, static_cast<Manager::upOrigin>(origin));
  }
  std::pair<bool, base::Status> replace(const base::Context& ctx, std::string_view event,
                                        const coreapi::RuntimeState& s) {
    return m_.restartCoreBehindBarrierLocked(ctx, event, s);
  }
  bool stale(const coreapi::RuntimeState& s) { return m_.adoptedCoreRunsStaleLinks(s); }
  base::Result<Manager::CleanupReservation> reserve(const base::Context& ctx) { return m_.reserveCleanup(ctx); }

  // The update hand-over and its start-up recovery.
  UpdateOutcome update(const base::Context& ctx, const guardianapi::UpdateRequest& r) { return m_.update(ctx, r); }
  base::Result<StartedUpdateCore> startUpdateCore(const base::Context& ctx, std::string_view version) {
    return m_.startUpdateCore(ctx, version);
  }
  base::CancelableContext reserveRollback(const base::Context& ctx) { return m_.reserveRollback(ctx); }
  std::string coreVersion() const { return m_.coreVersion_; }
  bool updateAttentionBlocked() const { return m_.updateAttentionBlocked_; }
  bool recoveryBlocked() const { return m_.recoveryBlocked_; }
  // Reads the flag under the manager's own update mutex, since an update may change it from
  // another thread. The answer is a snapshot and can be outdated once the lock is gone.
  bool updateSlotFree() {
    std::lock_guard lock(m_.update_mu_);
    return m_.update_free_;
  }

 private:
  Manager& m_;
};

namespace testing {

inline constexpr char kCoreVersion[] = "v0.5.21";
inline constexpr char kGateway[] = "192.168.1.1";

// The generation is derived from the PID alone: 100 gives "darwin:100:0". Two calls with one PID
// therefore describe the same process, and a different PID also means a different generation. Exit
// stays unset until the runner's Watch fills it in.
inline Process CoreProcess(std::int64_t pid) {
  return {.PID = pid, .Executable = "/usr/local/bin/trelm", .UID = 0, .Generation = fmt::format("darwin:{}:0", pid)};
}

// Every health flag is true, so a test for an unhealthy Core clears the one it needs on the
// returned copy. The tunnel name matches the device FakeRunner hands over by default; change both
// together.
inline coreapi::RuntimeState HealthyState(std::int64_t pid, std::string version = kCoreVersion) {
  coreapi::RuntimeState state;
  state.Version = std::move(version);
  state.PID = pid;
  state.TunName = "utun7";
  state.SocksAddr = "127.0.0.1:1080";
  state.ServerBypass = {"203.0.113.10/32"};
  state.TunnelHealthy = state.DNSListening = state.RoutesInstalled = true;
  state.ServerHost = "proxy.example";
  state.TransportDigest = "digest-a";
  return state;
}

// One ordered record of the calls every fake saw.
class CallLog {
 public:
  // Fakes call this while holding their own mutex, so the log's lock is the inner one. Nothing
  // here may call back into a fake, or the two locks could be taken in opposite orders.
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can walk it while other threads keep adding
  // calls.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches by prefix, so "runner.Stop 10" also counts "runner.Stop 100". "runner.Stop" doesn't
  // count "runner.ForceStop 100", because the match starts at the first character. Each comparison
  // adds 0 or 1.
  std::size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix);
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A device whose hold and drop go to the call log.
class FakeDevice final : public CoreDevice {
 public:
  FakeDevice(CallLog& log, std::int64_t pid, std::string name) : log_(log), pid_(pid), name_(std::move(name)) {}
  // Logging in the destructor puts the moment of the drop in order with the other calls, such as
  // before or after a barrier release. The log is held by reference and must still exist when the
  // last holder lets go.
  ~FakeDevice() override { log_.Add(fmt::format("device.Drop {} {}", pid_, name_)); }
  const std::string& Name() const override { return name_; }

 private:
  CallLog& log_;
  std::int64_t pid_;
  std::string name_;
};

// Answers come from queues and fields that a test fills in beforehand. Most empty queues fall back
// to success, but an empty starts queue makes Start fail. Every override that touches this state
// locks mu, which isn't recursive, so a test must not call one while holding it.
class FakeRunner final : public CoreRunner {
 public:
  explicit FakeRunner(CallLog& log) : log_(log) {}
  std::string Executable() const override { return "/usr/local/bin/trelm"; }
  // By default this succeeds with a default-constructed Process rather than failing. The answer
  // isn't consumed, so it repeats until the test changes it.
  base::Result<Process> Existing(const base::Context&) override {
    std::lock_guard lock(mu);
    log_.Add("runner.Existing");
    return existing;
  }
  // Shares stop_deadlines with Stop, so the list mixes both kinds in call order. Unlike Stop, it
  // ignores stop_results and delivers no exit; a test that needs the watcher to see one calls
  // Crash.
  base::Status ForceStop(const base::Context& ctx, const Process& p) override {
    std::lock_guard lock(mu);
    log_.Add(fmt::format("runner.ForceStop {}", p.PID));
    stop_deadlines.push_back(ctx.Deadline());
    return force_stop_result;
  }
  // Records the path but leaves Executable() answering the same constant. The queued results let
  // one switch fail and the next succeed.
  base::Status SetExecutable(std::string_view path) override {
    std::lock_guard lock(mu);
    log_.Add(fmt::format("runner.SetExecutable {}", path));
    if (set_executable_results.empty()) return base::Ok();
    auto next = set_executable_results.front();
    set_executable_results.pop_front();
    return next;
  }
  base::Result<Process> Start(const base::Context&, const CoreStartOptions& options) override {
    std::lock_guard lock(mu);
    log_.Add(fmt::format("runner.Start [{}]", fmt::join(options.GuardianBypassHandoff, ",")));
    handoffs.push_back(options.GuardianBypassHandoff);
    // A start nobody prepared is an error, so an unexpected restart shows up as a failure. The
    // call has already been logged and its hand-off stored by then.
    if (starts.empty()) return base::Fail(base::Error("no start prepared"));
    auto next = starts.front();
    starts.pop_front();
    return next;
  }
  std::string StartFailureCode(const base::Context&, const Process&, base::TimePoint) override {
    std::lock_guard lock(mu);
    return start_failure_code;
  }
  base::Status Stop(const base::Context& ctx, const Process& p) override {
    std::lock_guard lock(mu);
    log_.Add(fmt::format("runner.Stop {}", p.PID));
    stop_deadlines.push_back(ctx.Deadline());
    base::Status result = stop_result;
    // A queued answer wins over stop_result and is used once. With one failure queued and
    // stop_result at Ok, the first Stop fails and the second succeeds.
    if (!stop_results.empty()) {
      result = stop_results.front();
      stop_results.pop_front();
    }
    // Only a successful stop of a process that went through Watch ends it; after a failed stop the
    // Core counts as still running. The exit is delivered as an error, as for a process ended by a
    // signal.
    if (result && p.Exit) exits[p.PID].Deliver(base::Fail(base::Error("signal: terminated")));
    return result;
  }
  base::Status Verify(const Process& p) override {
    std::lock_guard lock(mu);
    log_.Add(fmt::format("runner.Verify {}", p.PID));
    return verify_result;
  }
  Process Watch(Process p) override {
    std::lock_guard lock(mu);
    log_.Add(fmt::format("runner.Watch {}", p.PID));
    // try_emplace keeps an entry that is already there, so watching a PID again, or after Crash
    // has made its entry, uses that same queue instead of a new one.
    auto [it, fresh] = exits.try_emplace(p.PID);
    p.Exit = it->second;
    return p;
  }
  // The next prepared hand-over, or the device of HealthyState.
  base::Result<CoreDeviceHold> HoldDevice(const base::Context&, const Process& p) override {
    std::lock_guard lock(mu);
    log_.Add(fmt::format("runner.HoldDevice {}", p.PID));
    base::Result<std::string> next = std::string("utun7");
    if (!devices.empty()) {
      next = devices.front();
      devices.pop_front();
    }
    // A prepared failure returns before any FakeDevice is made, so no "device.Drop" line follows
    // it.
    if (!next) return base::Fail(next.error());
    // Ownership passes to the caller. The drop is logged when the caller destroys or replaces the
    // hold.
    return CoreDeviceHold(std::make_unique<FakeDevice>(log_, p.PID, *next));
  }
  // Ends a watched Core as a crash would.
  void Crash(std::int64_t pid) {
    std::lock_guard lock(mu);
    // Adds nothing to the call log or the stop deadlines, so a crash can be told apart from a stop
    // the manager asked for.
    exits[pid].Deliver(base::Fail(base::Error("signal: killed")));
  }

  // Public so that a test can lock it while changing or reading the fields below as manager
  // threads run.
  std::mutex mu;
  base::Result<Process> existing = Process{};
  std::deque<base::Result<Process>> starts;
  // One entry for each Start, failed ones included, so the index matches the order of the
  // "runner.Start" log lines.
  std::vector<std::vector<std::string>> handoffs;
  base::Status verify_result = base::Ok();
  base::Status stop_result = base::Ok();
  // Answers of the next stops, before stop_result.
  std::deque<base::Status> stop_results;
  base::Status force_stop_result = base::Ok();
  std::deque<base::Status> set_executable_results;
  // The deadline of every stop's context, in order.
  std::vector<std::optional<base::TimePoint>> stop_deadlines;
  std::string start_failure_code;
  // Keyed by PID, and the fake erases nothing. A test that starts two Cores under one PID makes
  // them share an exit queue, so give a replacement its own PID.
  std::map<std::int64_t, OnceQueue> exits;
  // Device names (or failures) the next hand-overs give.
  std::deque<base::Result<std::string>> devices;

 private:
  CallLog& log_;
};

// Both scan variants draw from one queue and one counter, so results must be queued in the order
// of the scans, whichever variant is called. With nothing queued, a scan succeeds and finds no
// Core.
class FakeScanner final : public CoreScanner {
 public:
  base::Result<std::vector<Process>> ScanRunning() override { return Next(); }
  base::Result<std::vector<Process>> ScanRunningObserved() override { return Next(); }
  base::Result<std::vector<Process>> Next() {
    std::lock_guard lock(mu);
    ++scans;
    if (results.empty()) return std::vector<Process>{};
    auto next = results.front();
    results.pop_front();
    return next;
  }
  std::mutex mu;
  std::deque<base::Result<std::vector<Process>>> results;
  int scans = 0;
};

// Healthy for any PID unless told otherwise.
class FakeHealth final : public HealthGate {
 public:
  std::pair<coreapi::RuntimeState, base::Status> Wait(const base::Context& ctx,
                                                      const HealthTarget& target) const override {
    std::unique_lock lock(mu);
    targets.push_back(target);
    deadlines.push_back(ctx.Deadline());
    // The hook is copied and run with the mutex released, so it may lock mu itself, for example to
    // queue a result. The queue is read only afterwards, so what the hook prepares answers this
    // very wait.
    if (during_wait) {
      auto hook = during_wait;
      lock.unlock();
      hook();
      lock.lock();
    }
    if (!results.empty()) {
      auto next = results.front();
      results.pop_front();
      return next;
    }
    // Echoes the version asked for unless running_version is set. With a target of v0.5.21 and
    // running_version v0.5.20, the state reports v0.5.20, as when another build is running than
    // the one expected.
    return {HealthyState(target.PID, running_version.empty() ? target.Version : running_version), base::Ok()};
  }
  mutable std::mutex mu;
  // Mutable, like the fields around it, because Wait is const in the interface yet has to consume
  // answers and record its calls.
  mutable std::deque<std::pair<coreapi::RuntimeState, base::Status>> results;
  mutable std::vector<HealthTarget> targets;
  mutable std::vector<std::optional<base::TimePoint>> deadlines;
  // Runs inside every wait, as time passing while the Core comes up.
  std::function<void()> during_wait;
  std::string running_version;
};

// Each recorded call goes to both contexts and the shared log, then takes its queued answer.
// Whether the routes stand is tracked apart from that and changes only on success, so a failed
// Install or Remove leaves the earlier state.
class FakeBarrier final : public Barrier {
 public:
  explicit FakeBarrier(CallLog& log) : log_(log) {}
  base::Status Install(const base::Context&, const BarrierContext& c) override {
    return Stand(Record("barrier.Install", c, install_results), true);
  }
  // Doesn't go through Stand: reasserting the bypass neither puts up nor takes away the reject
  // routes.
  base::Status ReassertBypass(const base::Context&, const BarrierContext& c) override {
    return Record("barrier.Reassert", c, reassert_results);
  }
  base::Status Release(const base::Context&, const BarrierContext& c, const std::vector<std::string>& kept) override {
    std::unique_lock lock(mu);
    released_kept = kept;
    base::Status released = RecordLocked("barrier.Release", c, release_results);
    // Must unlock before Stand, which locks the same non-recursive mutex through SetStanding;
    // holding it here would deadlock. The kept list is stored even when the release fails.
    lock.unlock();
    return Stand(std::move(released), false);
  }
  base::Status Remove(const base::Context&, const BarrierContext& c) override {
    return Stand(Record("barrier.Remove", c, remove_results), false);
  }
  // Kept apart from contexts and the call log, so remembering routes doesn't disturb tests that
  // compare the sequence of barrier calls.
  void RememberServerRoutes(const base::Context&, const BarrierContext& c) override {
    std::lock_guard lock(mu);
    remembered.push_back(c);
  }
  std::vector<BarrierContext> remembered;
  // Whether its reject routes stand in the table: put there by a successful Install (or by
  // the test, as a killed Guardian's), taken away by a successful Release or Remove.
  bool Standing() {
    std::lock_guard lock(mu);
    return standing;
  }
  void SetStanding(bool value) {
    std::lock_guard lock(mu);
    standing = value;
  }
  std::vector<BarrierContext> contexts;
  std::vector<std::string> released_kept;
  std::deque<base::Status> install_results, reassert_results, release_results, remove_results;
  std::mutex mu;

 private:
  // Called with mu free, since SetStanding takes it. The argument after is the state a success
  // leads to: true for Install, false for Release and Remove.
  base::Status Stand(base::Status result, bool after) {
    if (result) SetStanding(after);
    return result;
  }
  bool standing = false;
  base::Status Record(const char* what, const BarrierContext& c, std::deque<base::Status>& results) {
    std::lock_guard lock(mu);
    return RecordLocked(what, c, results);
  }
  // The caller must hold mu. Storing the context and logging under one lock keeps contexts in the
  // same order as the "barrier." lines.
  base::Status RecordLocked(const char* what, const BarrierContext& c, std::deque<base::Status>& results) {
    contexts.push_back(c);
    log_.Add(fmt::format("{} gw={} servers=[{}] block_only={} v6={}", what, c.Gateway, fmt::join(c.ServerBypass, ","),
                         c.blockOnly, c.BlockIPv6));
    if (results.empty()) return base::Ok();
    auto next = results.front();
    results.pop_front();
    return next;
  }
  CallLog& log_;
};

// Keeps no state between calls: with empty queues Inspect says "managed" even after a Restore. A
// test that needs otherwise queues the result. There is no lock, so fill the queues before the
// manager can call in.
class FakeDNS final : public DNSManager {
 public:
  explicit FakeDNS(CallLog& log) : log_(log) {}
  // Not logged, and built from the baseline field on each call, so a test can change it before
  // building a manager.
  DNSStatus Baseline() override { return DNSStatus{.State = baseline}; }
  DNSResult EnsureManaged(const base::Context&) override { return Next("dns.Ensure", ensure, "managed"); }
  DNSResult Inspect(const base::Context&) override { return Next("dns.Inspect", inspect, "managed"); }
  DNSResult Restore(const base::Context&) override { return Next("dns.Restore", restore, "unmanaged"); }
  std::string baseline = "unknown";
  std::deque<DNSResult> ensure, inspect, restore;

 private:
  DNSResult Next(const char* what, std::deque<DNSResult>& results, const char* fine) {
    log_.Add(what);
    if (results.empty()) {
      return DNSResult{.status = DNSStatus{.State = fine, .Service = "Wi-Fi", .Servers = {"127.0.0.1"}}};
    }
    auto next = results.front();
    results.pop_front();
    return next;
  }
  CallLog& log_;
};

class FakeStore final : public DesiredStore {
 public:
  // Reports whether a hold was armed and disarms it, so a second call returns false. An error
  // returns first and leaves the hold armed.
  base::Result<bool> ClearMaintenanceHold() override {
    std::lock_guard lock(mu);
    if (!clear_error.empty()) return base::Fail(base::Error(clear_error));
    bool had = hold_armed;
    hold_armed = false;
    return had;
  }
  base::Result<std::string> LoadDesired() override {
    std::lock_guard lock(mu);
    if (!load_error.empty()) return base::Fail(base::Error(load_error));
    return desired;
  }
  base::Result<IntentSnapshot> LoadIntentSnapshot(base::TimePoint) override {
    std::lock_guard lock(mu);
    // An unreadable hold is checked before load_error, so it wins when both are set. It has its
    // own error value, which lets the caller tell it from a failed load of the intent.
    if (hold_unreadable) return base::Fail(ErrMaintenanceHoldUnreadable);
    if (!load_error.empty()) return base::Fail(base::Error(load_error));
    // Intent and hold are read under one lock, so the snapshot can't mix two moments. The time
    // argument is ignored: an armed hold is returned whatever the clock says.
    IntentSnapshot snapshot{.Desired = desired, .Hold = {}, .HoldArmed = hold_armed};
    if (hold_armed) snapshot.Hold = MaintenanceHold{.SchemaVersion = 1, .Reason = "upgrade", .ExpiresAt = {}};
    return snapshot;
  }
  base::Status SaveDesired(std::string_view value) override {
    std::lock_guard lock(mu);
    // A failed save leaves the earlier value in place, so a later load still gives the old intent.
    if (!save_error.empty()) return base::Fail(base::Error(save_error));
    desired = std::string(value);
    return base::Ok();
  }
  std::mutex mu;
  std::string desired = "off";
  bool hold_armed = false;
  bool hold_unreadable = false;
  std::string load_error, save_error, clear_error;
};

class FakeReporter final : public IncidentReporter {
 public:
  void Transition(std::string_view state, std::string_view detail) override {
    std::lock_guard lock(mu);
    transitions.push_back(fmt::format("{}:{}", state, detail));
  }
  // Keeps only the signature; the failure details are dropped, so tests can't check them here.
  void Record(std::string_view signature, const IncidentFailure&) override {
    std::lock_guard lock(mu);
    records.emplace_back(signature);
  }
  std::mutex mu;
  std::vector<std::string> transitions, records;
};

// A manager over the fakes on a manual clock, with the log captured.
class ManagerFixture : public ::testing::Test {
 public:
  // Returns fresh options by value, so a test can alter them and build its own manager. The
  // lambdas capture the fixture and the clock is a raw pointer, so no manager built from them may
  // outlive the fixture.
  ManagerOptions Options() {
    ManagerOptions options;
    options.Reporter = reporter;
    options.Store = store;
    options.Runner = runner;
    options.Health = health;
    options.Barrier = barrier;
    options.DNS = dns;
    options.CoreVersion = kCoreVersion;
    options.BarrierContext = BarrierContext{.BlockIPv6 = true};
    options.GatewayProvider = std::make_shared<GatewayProviderFunc>(
        [this](const base::Context&) -> base::Result<std::string> {
          // Read anew on each call, so a test can empty the gateway under gateway_mu to imitate
          // losing the default route, then set it again.
          std::lock_guard lock(gateway_mu);
          if (gateway.empty()) return base::Fail(base::Error("no default route"));
          return gateway;
        });
    options.ConfiguredServerBypass =
        [this](const base::Context&) -> std::optional<std::vector<std::string>> { return configured_servers; };
    options.Scanner = scanner;
    options.Clock = &clock;
    options.FlushStalePF = [](const base::Context&) { return std::pair<bool, base::Status>{false, base::Ok()}; };
    options.ClearOrphanBarrier = [](const base::Context&) { return base::Ok(); };
    options.BarrierInTable = [this](const base::Context&) {
      // Follows the fake barrier until a test sets barrier_lookup, which then overrides it, for
      // instance to make the table disagree with what was installed.
      return barrier_lookup ? *barrier_lookup : tristate::FromBool(barrier->Standing());
    };
    return options;
  }
  Manager& Build() {
    auto built = Manager::NewManager(Options());
    EXPECT_TRUE(built.has_value());
    manager = *built;
    // Rebinds the probe to the new manager. The fakes stay, so a second Build meets the stored
    // intent and barrier state the first manager left, much like a restarted Guardian.
    probe.emplace(*manager);
    return *manager;
  }
  // Protection on with Core 100, then the log of calls cleared.
  void Protect() {
    Build();
    // Has to be queued before Up, because Start fails on an empty queue.
    runner->starts.push_back(CoreProcess(100));
    ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
    // Empties only the call log. Lists such as runner->handoffs, health->targets and
    // barrier->contexts keep their entries from this first start, so tests must allow for them.
    calls.Clear();
  }
  void TearDown() override {
    // The probe goes first because it refers to the manager. Destroying the manager here, with the
    // fakes and log still present, lets a device it holds log its drop.
    probe.reset();
    manager.reset();
  }
  base::Context Ctx() { return base::Context::Background(clock); }
  // Waits (real time, bounded) until the manager publishes what the predicate wants.
  template <typename Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Sleeps in real time because the manual clock doesn't move by itself. The default limit gives
    // 5000 tries about 1 ms apart; a limit of zero returns false without trying once.
    for (auto i = limit.count(); i > 0; --i) {
      if (pred(manager->Status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  base::ManualClock clock;
  base::LogCapture logs;
  // Declared before the fakes that hold a reference to it. Members are destroyed in reverse order,
  // so the log outlasts them; keep it above them.
  CallLog calls;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>(calls);
  std::shared_ptr<FakeScanner> scanner = std::make_shared<FakeScanner>();
  std::shared_ptr<FakeHealth> health = std::make_shared<FakeHealth>();
  std::shared_ptr<FakeBarrier> barrier = std::make_shared<FakeBarrier>(calls);
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>(calls);
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  std::mutex gateway_mu;
  std::string gateway = kGateway;
  // Unset is a different answer from an empty list: nullopt is passed on to the manager as it
  // stands.
  std::optional<std::vector<std::string>> configured_servers;
  // What the routing table answers for the barrier, when not the fake barrier's own state.
  std::optional<tristate::Tristate> barrier_lookup;
  std::shared_ptr<Manager> manager;
  std::optional<ManagerProbe> probe;
};

}  // namespace testing
}  // namespace trelm::guardian
