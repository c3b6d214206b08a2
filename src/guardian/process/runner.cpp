/*
 * Starts the Core child so that the record on disk accounts for whatever may be running.
 * StartWithCleanupContext settles an earlier record, or scans when there is none, then writes the
 * states launching, spawned and owned as the child is created, inspected and verified. A
 * successful start hands the child to a detached watchStarted thread; a failure after the child
 * exists goes through cleanupFailedStart. mu_ guards the executable path, the lazy creation of the
 * operations and the compare-and-remove steps on the record, while started_mu_ guards the map of
 * started children.
 */
#include "guardian/process/runner.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/ip_addr.h"
#include "base/log.h"
#include "base/strings.h"
#include "coreapi/client.h"
#include "coreapi/device_socket.h"
#include "guardian/process/identity.h"
#include "guardian/process/os_operations.h"
#include "guardian/process/scan.h"

extern char** environ;

namespace trelm::guardian {
namespace {

constexpr std::string_view kRefusalHint =
    "trelm up re-verifies this on every attempt; if it still refuses, a Core really is running "
    "(or the scan cannot answer) — see guardian_core_scan / guardian_core_still_running_on_release "
    "in /var/log/trelm-guard.err.log";

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  // A null environ gives an empty list instead of a crash.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

// Carries over only what the record claims, without checking it against a live process; a
// launching marker gives PID 0 and empty texts.
Process RecordProcess(const ProcessRecord& record) {
  return {.PID = record.pid, .Executable = record.executable, .Generation = record.generation};
}

}  // namespace

base::Result<std::vector<std::string>> CoreStartEnvironment(const std::vector<std::string>& environment,
                                                            const CoreStartOptions& options) {
  // The "=" belongs to the match, so a longer variable name that merely begins the same way is
  // kept.
  const std::string prefix = std::string(kBypassHandoffVariable) + "=";
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    if (!entry.starts_with(prefix)) out.push_back(entry);
  }
  // Without routes the variable is left out altogether, not set to an empty value.
  if (options.GuardianBypassHandoff.empty()) return out;
  std::set<std::string> canonical;
  for (const auto& text : options.GuardianBypassHandoff) {
    auto prefix_value = base::ParsePrefix(base::TrimSpace(text));
    if (!prefix_value || !prefix_value->Addr().Is4() || prefix_value->Bits() != 32) {
      return base::Fail(base::Error("invalid Guardian bypass handoff"));
    }
    canonical.insert(prefix_value->String());
  }
  std::vector<std::string> sorted(canonical.begin(), canonical.end());
  out.push_back(prefix + base::JoinStrings(sorted, ","));
  return out;
}

base::Status DefaultShutdownCore(const base::Context& ctx, const std::string& socket, std::int64_t pid) {
  return coreapi::ShutdownControl(ctx, socket, pid);
}

ExecCoreRunner::ExecCoreRunner(std::string executable, std::string config_path, std::string dns_listen)
    : ConfigPath(std::move(config_path)),
      DNSListen(std::move(dns_listen)),
      executable_path_(std::move(executable)) {}

std::shared_ptr<ExecCoreRunner> NewExecCoreRunner(std::string executable, std::string config_path,
                                                  std::string dns_listen) {
  // The runner must be held by a shared_ptr, because the start path calls shared_from_this, which
  // throws std::bad_weak_ptr on an object that is not.
  auto runner = std::make_shared<ExecCoreRunner>(std::move(executable), std::move(config_path),
                                                 std::move(dns_listen));
  runner->StatePath = std::string(kDefaultProcessStatePath);
  runner->StartFailurePath = std::string(kDefaultStartFailurePath);
  return runner;
}

// Returns a copy because SetExecutable may replace the path at any time. It must not be called
// with mu_ held, as std::mutex is not recursive.
std::string ExecCoreRunner::Executable() const {
  std::lock_guard lock(mu_);
  return executable_path_;
}

base::Status ExecCoreRunner::SetExecutable(std::string_view path) {
  // Checked before the assignment, so a refused path leaves the previous one in force.
  if (!path.starts_with("/")) return base::Fail(base::Error("installed Core executable must be absolute"));
  std::lock_guard lock(mu_);
  executable_path_ = std::string(path);
  return base::Ok();
}

// An empty DNS address is a Core that answers DNS inside its TUN only, so it is valid.
base::Status ExecCoreRunner::validate() const {
  if (!Executable().starts_with("/")) {
    return base::Fail(base::Error("installed Core executable must be absolute"));
  }
  if (!ConfigPath.starts_with("/")) return base::Fail(base::Error("Core config path must be absolute"));
  return base::Ok();
}

// The public override fields are read without a lock, so they have to be set before several
// threads use the runner.
std::string ExecCoreRunner::statePath() const {
  return StatePath.empty() ? std::string(kDefaultProcessStatePath) : StatePath;
}
std::string ExecCoreRunner::startFailurePath() const {
  return StartFailurePath.empty() ? std::string(kDefaultStartFailurePath) : StartFailurePath;
}
std::string ExecCoreRunner::controlSocket() const {
  return ControlSocket.empty() ? std::string(kDefaultControlSocket) : ControlSocket;
}
CorePathResult ExecCoreRunner::RecoverPath(const base::Context& ctx, const guardianapi::RecoveryRequest& request) {
  return RecoverPathOnSocket(ctx, controlSocket(), request);
}

CorePathResult ExecCoreRunner::RecoverPathObserved(const base::Context& ctx,
                                                   const guardianapi::RecoveryRequest& request,
                                                   const CorePathObserver& observer) {
  return RecoverPathObservedOnSocket(ctx, controlSocket(), request, observer);
}

std::string ExecCoreRunner::deviceSocket() const {
  return DeviceSocket.empty() ? std::string(coreapi::kCoreDeviceSocketPath) : DeviceSocket;
}
// Zero or a negative value selects the default, here 20 seconds; the other duration getters treat
// their fields alike.
std::chrono::nanoseconds ExecCoreRunner::stopTimeout() const {
  return StopTimeout > std::chrono::nanoseconds::zero() ? StopTimeout : kDefaultCoreStopWait;
}
std::chrono::nanoseconds ExecCoreRunner::inspectInterval(std::chrono::nanoseconds fallback) const {
  return InspectInterval > std::chrono::nanoseconds::zero() ? InspectInterval : fallback;
}
std::chrono::nanoseconds ExecCoreRunner::launchCleanupTimeout() const {
  return LaunchCleanupTimeout > std::chrono::nanoseconds::zero() ? LaunchCleanupTimeout
                                                                 : kDefaultLaunchCleanupTimeout;
}

// The lock covers only the creation. The returned reference outlives it and stays valid as long as
// Operations is not replaced.
ProcessOperations& ExecCoreRunner::operations() {
  std::lock_guard lock(mu_);
  if (!Operations) Operations = std::make_shared<OSProcessOperations>();
  return *Operations;
}

base::Status ExecCoreRunner::saveRecord(const ProcessRecord& record) {
  if (SaveProcessRecord) return SaveProcessRecord(statePath(), record);
  // The qualifier is needed: inside the class the plain name finds the member hook, which is empty
  // at this point.
  return guardian::SaveProcessRecord(statePath(), record);
}

// The callers below hold mu_, so a RemoveProcessRecord hook must not call anything that locks it
// again, such as Executable().
base::Status ExecCoreRunner::removeRecord() {
  if (RemoveProcessRecord) return RemoveProcessRecord(statePath());
  return RemoveProcessRecordFile(statePath());
}

// Removes the record only while it is still a launching marker; a missing file counts as cleared.
// Loading and removing under one lock keeps the other removals here from slipping in between. A
// spawned or owned record names a PID and is left alone.
base::Status ExecCoreRunner::clearLaunchMarker() {
  std::lock_guard lock(mu_);
  auto record = LoadProcessRecord(statePath());
  if (!record) return RecordNotFound(record.error()) ? base::Ok() : base::Status(base::Fail(record.error()));
  if (record->EffectiveState() != kRecordLaunching) return base::Ok();
  return removeRecord();
}

base::Status ExecCoreRunner::removeRecordIfGeneration(std::int64_t pid, const std::string& generation) {
  std::lock_guard lock(mu_);
  return removeRecordIfGenerationLocked(pid, generation);
}

// Expects mu_ to be held. The generation guards against a reused PID: when the watch of PID 812
// started at "darwin:100:5" ends, a record of PID 812 with "darwin:200:7" belongs to another Core
// and stays.
base::Status ExecCoreRunner::removeRecordIfGenerationLocked(std::int64_t pid,
                                                            const std::string& generation) {
  auto record = LoadProcessRecord(statePath());
  if (!record) return RecordNotFound(record.error()) ? base::Ok() : base::Status(base::Fail(record.error()));
  if (record->EffectiveState() != kRecordOwned || record->pid != pid || record->generation != generation) {
    return base::Ok();
  }
  return removeRecord();
}

// Loads the record again because it may have changed since `judged` was read, and removes it only
// if it is still the same one.
base::Status ExecCoreRunner::removeStaleRecord(const ProcessRecord& judged) {
  std::lock_guard lock(mu_);
  auto record = LoadProcessRecord(statePath());
  if (!record) return RecordNotFound(record.error()) ? base::Ok() : base::Status(base::Fail(record.error()));
  const bool same = record->EffectiveState() == judged.EffectiveState() && record->pid == judged.pid &&
                    (record->EffectiveState() != kRecordOwned || record->generation == judged.generation);
  if (!same) return base::Ok();
  return removeRecord();
}

base::Result<std::vector<Process>> ExecCoreRunner::scanCores(std::string_view reason) {
  // The hook replaces the scan entirely and does not receive the reason.
  if (ScanRunningCores) return ScanRunningCores();
  return guardian::ScanRunningCores(reason);
}

base::Result<std::vector<Process>> ExecCoreRunner::ScanRunning() { return scanCores("lifecycle"); }
base::Result<std::vector<Process>> ExecCoreRunner::ScanRunningObserved() { return scanCores("observe"); }

base::Result<CoreDeviceHold> ExecCoreRunner::HoldDevice(const base::Context& ctx, const Process& process) {
  return ReceiveCoreDevice(ctx, deviceSocket(), process);
}

void ExecCoreRunner::rememberStartedCore(const Process& process, StartedCore core) {
  std::lock_guard lock(started_mu_);
  // Keyed by PID and generation, so a later process that gets the same PID cannot find this
  // handle.
  started_cores_[{process.PID, process.Generation}] = std::move(core);
}

void ExecCoreRunner::forgetStartedCore(const Process& process) {
  std::lock_guard lock(started_mu_);
  started_cores_.erase({process.PID, process.Generation});
}

std::optional<ExecCoreRunner::StartedCore> ExecCoreRunner::startedCoreHandle(const Process& process) const {
  std::lock_guard lock(started_mu_);
  auto found = started_cores_.find({process.PID, process.Generation});
  if (found == started_cores_.end()) return std::nullopt;
  // A copy, so the shared handle stays usable after forgetStartedCore erases the entry.
  return found->second;
}

bool ExecCoreRunner::Tracks(const Process& process) const { return startedCoreHandle(process).has_value(); }

// With no record, only a scan that succeeds and finds nothing permits a start. A failed scan
// refuses just like a found Core, and the error carries an empty Process because there is no
// recorded identity to report.
base::Status ExecCoreRunner::refuseUnrecordedRunningCore() {
  auto cores = scanCores("lifecycle");
  if (!cores) {
    return base::Fail(OwnershipUncertain(
        {}, base::Errorf("no Core process record on disk, and scanning for running Cores failed: {}; {}",
                         cores.error(), kRefusalHint)));
  }
  if (!cores->empty()) {
    return base::Fail(OwnershipUncertain(
        {}, base::Errorf("no Core process record on disk, but Core appears to be running (PID {}); {}",
                         ScannedCorePIDs(*cores), kRefusalHint)));
  }
  base::Log(
      "guardian_no_core_record hop=start state_path={} cores_found=0 no_core_running=true "
      "(proceeding to fork)",
      statePath());
  return base::Ok();
}

// A marker without a PID leaves open whether its writer got as far as creating a child, so the
// scan has to decide. On success the marker is still on disk; the start then overwrites it with
// its own. `hop` only labels the log line.
base::Status ExecCoreRunner::resolveOrphanLaunchMarker(const ProcessRecord& record, std::string_view hop) {
  auto cores = scanCores("lifecycle");
  if (!cores) {
    return base::Fail(OwnershipUncertain(
        RecordProcess(record),
        base::Errorf("durable launch marker with no PID, and scanning for running Cores failed: {}; {}",
                     cores.error(), kRefusalHint)));
  }
  if (!cores->empty()) {
    return base::Fail(OwnershipUncertain(
        RecordProcess(record),
        base::Errorf("durable launch marker with no PID, and Core appears to be running (PID {}); {}",
                     ScannedCorePIDs(*cores), kRefusalHint)));
  }
  base::Log(
      "guardian_orphan_launch_marker hop={} state_path={} marker_state={} marker_pid={} cores_found=0 "
      "no_core_running=true (self-healing)",
      hop, statePath(), record.state, record.pid);
  return base::Ok();
}

// Handles a record in whatever state it was loaded, not just launching. Any process found under
// the recorded PID blocks the start, without a comparison of generations.
base::Status ExecCoreRunner::refuseLiveLaunchMarker(const ProcessRecord& record) {
  if (record.pid <= 0) return resolveOrphanLaunchMarker(record, "start");
  auto inspected = operations().Inspect(record.pid);
  if (!inspected) {
    // Only a definite "not running" lets the start go on. Other inspection errors prove nothing
    // about the process and therefore refuse.
    if (base::Is(inspected.error(), ErrProcessNotRunning)) {
      base::Log("guardian_stale_launch_marker pid={} generation={}", record.pid, record.generation);
      return base::Ok();
    }
    return base::Fail(OwnershipUncertain(
        RecordProcess(record),
        base::Errorf("durable launch marker already exists: inspect recorded Core PID {}: {}; {}",
                     record.pid, inspected.error(), kRefusalHint)));
  }
  return base::Fail(OwnershipUncertain(
      RecordProcess(record), base::Errorf("durable launch marker already exists; {}", kRefusalHint)));
}

// The start context doubles as the clean-up context, so cancelling the start also cuts short the
// wait for its clean-up.
base::Result<Process> ExecCoreRunner::Start(const base::Context& ctx, const CoreStartOptions& options) {
  return StartWithCleanupContext(ctx, options, ctx);
}

base::Result<Process> ExecCoreRunner::StartWithCleanupContext(const base::Context& ctx,
                                                              const CoreStartOptions& options,
                                                              const base::Context& cleanup) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto valid = validate(); !valid) return base::Fail(valid.error());

  auto record = LoadProcessRecord(statePath());
  // An unreadable or invalid record is not the same as a missing one: it may describe a live Core,
  // so the start stops here.
  if (!record && !RecordNotFound(record.error())) {
    return base::Fail(OwnershipUncertain({}, base::Errorf("read durable launch marker: {}", record.error())));
  }
  auto refused = record ? refuseLiveLaunchMarker(*record) : refuseUnrecordedRunningCore();
  if (!refused) return base::Fail(refused.error());

  // Has to be on disk before the child is created. If this process dies before the PID is saved,
  // the marker makes the next start scan for a leftover Core.
  if (auto marked = saveRecord({.state = std::string(kRecordLaunching)}); !marked) {
    return base::Fail(base::Errorf("persist launch marker before starting Core: {}", marked.error()));
  }
  auto env = CoreStartEnvironment(Environment ? Environment() : OwnEnvironment(), options);
  if (!env) {
    // The marker is already written, so an early return must take it back. If that fails, the
    // error becomes ownership-uncertain and joins both causes.
    if (auto cleared = clearLaunchMarker(); !cleared) {
      return base::Fail(OwnershipUncertain({}, base::Join({env.error(), cleared.error()})));
    }
    return base::Fail(env.error());
  }
  // Done before the child exists, so it cannot discard a record the new Core writes to the path it
  // is given below.
  discardStaleStartFailureRecord();

  // One copy serves both the launch and the later verification; a SetExecutable in between would
  // otherwise make the right child look wrong.
  const std::string executable = Executable();
  auto handle = operations().Start(executable,
                                   {"run", "-c", ConfigPath, "--listen-dns", DNSListen,
                                    "--start-failure-file", startFailurePath()},
                                   *env);
  if (!handle) {
    base::Error started = base::Errorf("start installed Core: {}", handle.error());
    if (auto cleared = clearLaunchMarker(); !cleared) {
      return base::Fail(OwnershipUncertain({}, base::Join({started, cleared.error()})));
    }
    return base::Fail(started);
  }
  const std::int64_t pid = (*handle)->PID();
  // From here on a child exists, so every failure goes through cleanupFailedStart. Saving the PID
  // before the inspection leaves a later Guardian something to inspect if this one dies in
  // between.
  if (auto spawned = saveRecord({.pid = pid, .state = std::string(kRecordSpawned)}); !spawned) {
    return base::Fail(cleanupFailedStart(cleanup, *handle,
                                         base::Errorf("persist spawned Core PID {}: {}", pid, spawned.error()), {}));
  }
  auto inspected = operations().Inspect(pid);
  if (!inspected) {
    // The empty Process is deliberate: the inspection gave no identity to report.
    return base::Fail(cleanupFailedStart(
        cleanup, *handle, base::Errorf("inspect started Core PID {}: {}", pid, inspected.error()), {}));
  }
  if (inspected->PID != pid) {
    return base::Fail(cleanupFailedStart(
        cleanup, *handle, base::Errorf("started Core PID {} inspected as PID {}", pid, inspected->PID),
        *inspected));
  }
  if (auto verified = VerifyInstalledProcess(*inspected, executable); !verified) {
    return base::Fail(cleanupFailedStart(
        cleanup, *handle, base::Errorf("verify started Core PID {}: {}", pid, verified.error()), *inspected));
  }
  // The last look at the context. Once the owned record is saved, the start succeeds even if the
  // context ends.
  if (auto err = ctx.Err()) return base::Fail(cleanupFailedStart(cleanup, *handle, *err, *inspected));
  if (auto owned = saveRecord({.pid = pid,
                               .executable = inspected->Executable,
                               .generation = inspected->Generation,
                               .state = std::string(kRecordOwned)});
      !owned) {
    return base::Fail(
        cleanupFailedStart(cleanup, *handle, base::Errorf("persist Core process: {}", owned.error()), *inspected));
  }
  Process process = *inspected;
  // Two queues because each delivers once: `exited` serves the runner's own StartedCore entry,
  // `exit` the caller through process.Exit. This relies on copies of a queue sharing one result,
  // as the watch thread delivers into copies.
  OnceQueue exited;
  OnceQueue exit;
  process.Exit = exit;
  // Must come before the thread starts. A child that ends at once could otherwise be forgotten
  // before it is remembered, and its entry would stay in the map for good.
  rememberStartedCore(process, {.handle = *handle, .exited = exited});
  // `self` keeps the runner alive until the child has been reaped.
  std::thread([self = shared_from_this(), process, handle = *handle, exited, exit] {
    self->watchStarted(process, handle, exited, exit);
  }).detach();
  return process;
}

// The exit watch of a started Core: the record is gone and the handle forgotten before
// anybody sees the exit. It ends with the child, or with this process.
void ExecCoreRunner::watchStarted(Process process, std::shared_ptr<StartedProcess> handle,
                                  OnceQueue exited, OnceQueue exit) {
  base::Status result = handle->Wait();
  // A failure here is only logged: the exit is still delivered, and the leftover record names a
  // process that has ended.
  if (auto cleared = removeRecordIfGeneration(process.PID, process.Generation); !cleared) {
    base::Log("guardian_stale_core_record_after_exit pid={} generation={} clear_failed={}", process.PID,
              process.Generation, cleared.error());
  }
  forgetStartedCore(process);
  // Carries no result, only the fact that the child is gone; the status from Wait goes to `exit`
  // alone.
  exited.Deliver(base::Ok());
  exit.Deliver(std::move(result));
}

// Kills the child and waits a limited time for it to be reaped. Returns the plain cause when that
// and the marker clean-up succeed in time; otherwise the error is ownership-uncertain and carries
// `process`.
base::Error ExecCoreRunner::cleanupFailedStart(const base::Context& cleanup,
                                               const std::shared_ptr<StartedProcess>& handle,
                                               base::Error cause, Process process) {
  (void)handle->Terminate();
  OnceQueue resolution;
  // Wait takes no time limit, so it runs on its own thread. That thread goes on after the budget
  // is spent and still reaps the child.
  std::thread([self = shared_from_this(), handle, resolution]() mutable {
    (void)handle->Wait();
    // Clears a marker still in the launching state. A record already saved as spawned stays, and
    // the next start settles it by inspecting its PID.
    resolution.Deliver(self->clearLaunchMarker());
  }).detach();
  // The budget ends with the clean-up context or after the timeout, whichever comes first.
  auto [budget, cancel] = base::WithTimeout(cleanup, launchCleanupTimeout());
  auto resolved = resolution.Receive(budget);
  cancel();
  if (resolved && *resolved) return cause;
  // The child is gone, but its marker could not be cleared, so both errors are reported together.
  if (resolved) return OwnershipUncertain(std::move(process), base::Join({cause, resolved->error()}));
  // Nothing arrived within the budget. With the default 5 seconds and a child that takes 7 to end,
  // the caller gets this error at 5 and can read the outcome from Resolution at 7.
  process.Resolution = resolution;
  return OwnershipUncertain(std::move(process), cause);
}

}  // namespace trelm::guardian
