// The Core process runner: starts the Core as a root child of the installed executable, keeps
// the process record through which a later Guardian finds it, adopts, watches and stops it,
// and refuses a start whenever a Core it cannot account for might be running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "corestartfailure/corestartfailure.h"
#include "guardian/process/device_hold.h"
#include "guardian/process/process.h"
#include "guardian/process/record.h"
#include "guardian/recovery/core_path.h"

namespace trelm::guardian {

inline constexpr std::string_view kDefaultStartFailurePath = "/var/lib/trelm/core-start-failure.json";
inline constexpr std::string_view kDefaultControlSocket = "/var/run/trelm/core.sock";
inline constexpr std::string_view kBypassHandoffVariable = "TRELM_GUARDIAN_BYPASS_HANDOFF";
inline constexpr std::chrono::seconds kDefaultCoreStopWait{20};
inline constexpr std::chrono::milliseconds kStopInspectInterval{50};
inline constexpr std::chrono::seconds kDefaultLaunchCleanupTimeout{5};
inline constexpr std::chrono::seconds kKillWait{5};

struct CoreStartOptions {
  // The server bypass routes (IPv4 /32) the Guardian has already installed.
  std::vector<std::string> GuardianBypassHandoff;
};

// The outcome of stopping an orphaned Core: stopped once the recorded Core is gone, with an
// error still possible (its record could not be cleared).
struct OrphanStop {
  bool stopped = false;
  base::Status error;
};

// The operations on the Core child that the protection manager uses.
class CoreRunner {
 public:
  virtual ~CoreRunner() = default;
  virtual std::string Executable() const = 0;
  virtual base::Result<Process> Existing(const base::Context& ctx) = 0;
  virtual base::Status ForceStop(const base::Context& ctx, const Process& process) = 0;
  virtual base::Status SetExecutable(std::string_view path) = 0;
  virtual base::Result<Process> Start(const base::Context& ctx, const CoreStartOptions& options) = 0;
  virtual std::string StartFailureCode(const base::Context& ctx, const Process& process,
                                       base::TimePoint since) = 0;
  virtual base::Status Stop(const base::Context& ctx, const Process& process) = 0;
  virtual base::Status Verify(const Process& process) = 0;
  // Delivers on the process's Exit the moment it ends.
  virtual Process Watch(Process process) = 0;
  // A reference to the Core's utun device, handed over by that Core itself.
  virtual base::Result<CoreDeviceHold> HoldDevice(const base::Context& ctx, const Process& process) = 0;
};

// The Guardian's environment without an inherited hand-off, plus the hand-off of the options:
// the /32 routes in canonical text, sorted and joined by ",".
base::Result<std::vector<std::string>> CoreStartEnvironment(const std::vector<std::string>& environment,
                                                            const CoreStartOptions& options);

// The cooperative shutdown over the Core's control socket.
base::Status DefaultShutdownCore(const base::Context& ctx, const std::string& socket, std::int64_t pid);

// Build it with NewExecCoreRunner: its watch tasks share its ownership, so it lives in a
// shared_ptr and outlives the Guardian's own references while a task still runs.
class ExecCoreRunner final : public CoreRunner,
                             public corePathProgressClient,
                             public std::enable_shared_from_this<ExecCoreRunner> {
 public:
  using ShutdownFunc = std::function<base::Status(const base::Context&, const std::string&, std::int64_t)>;

  ExecCoreRunner(std::string executable, std::string config_path, std::string dns_listen);

  std::string ConfigPath;
  std::string DNSListen;
  std::string StatePath;
  std::string StartFailurePath;
  std::string ControlSocket;
  std::string DeviceSocket;
  std::chrono::nanoseconds StopTimeout{0};
  std::chrono::nanoseconds InspectInterval{0};
  std::shared_ptr<ProcessOperations> Operations;
  ShutdownFunc ShutdownCore;
  std::function<base::Status(std::int64_t, int)> SignalProcess;
  std::chrono::nanoseconds LaunchCleanupTimeout{0};
  std::function<base::Status(const std::string&, const ProcessRecord&)> SaveProcessRecord;
  std::function<base::Status(const std::string&)> RemoveProcessRecord;
  std::function<base::Result<std::vector<Process>>()> ScanRunningCores;
  // The environment the Core inherits; this process's own when empty.
  std::function<std::vector<std::string>()> Environment;
  // Runs after each handle check while waiting for a start-failure record.
  std::function<void()> afterLivenessProbe;

  std::string Executable() const override;
  base::Result<Process> Existing(const base::Context& ctx) override;
  base::Status ForceStop(const base::Context& ctx, const Process& process) override;
  base::Status SetExecutable(std::string_view path) override;
  base::Result<Process> Start(const base::Context& ctx, const CoreStartOptions& options) override;
  // As Start; a failed start's clean-up runs under `cleanup` (a context that outlives the
  // start's own) instead of the start context.
  base::Result<Process> StartWithCleanupContext(const base::Context& ctx,
                                                const CoreStartOptions& options,
                                                const base::Context& cleanup);
  std::string StartFailureCode(const base::Context& ctx, const Process& process,
                               base::TimePoint since) override;
  base::Status Stop(const base::Context& ctx, const Process& process) override;
  base::Status Verify(const Process& process) override;
  Process Watch(Process process) override;
  // The Core's path recovery on its control socket, without and with its progress.
  CorePathResult RecoverPath(const base::Context& ctx, const guardianapi::RecoveryRequest& request) override;
  CorePathResult RecoverPathObserved(const base::Context& ctx, const guardianapi::RecoveryRequest& request,
                                     const CorePathObserver& observer) override;
  base::Result<CoreDeviceHold> HoldDevice(const base::Context& ctx, const Process& process) override;

  base::Result<std::vector<Process>> ScanRunning();
  base::Result<std::vector<Process>> ScanRunningObserved();

  // Stops the Core the record names when it is still that Core: the control socket, then
  // SIGTERM, then SIGKILL, proving after each whether it is gone. True once it is.
  OrphanStop StopOrphanedCore(const base::Context& ctx);

  // Whether this runner started the process and has not reaped it yet.
  bool Tracks(const Process& process) const;

 private:
  struct StartedCore {
    std::shared_ptr<StartedProcess> handle;
    OnceQueue exited;
  };
  using StartedKey = std::pair<std::int64_t, std::string>;

  base::Status validate() const;
  std::string statePath() const;
  std::string startFailurePath() const;
  std::string controlSocket() const;
  std::string deviceSocket() const;
  std::chrono::nanoseconds stopTimeout() const;
  std::chrono::nanoseconds inspectInterval(std::chrono::nanoseconds fallback) const;
  std::chrono::nanoseconds launchCleanupTimeout() const;
  ProcessOperations& operations();

  base::Status saveRecord(const ProcessRecord& record);
  base::Status removeRecord();
  base::Status clearLaunchMarker();
  base::Status removeRecordIfGeneration(std::int64_t pid, const std::string& generation);
  base::Status removeRecordIfGenerationLocked(std::int64_t pid, const std::string& generation);
  base::Status removeStaleRecord(const ProcessRecord& judged);
  base::Result<std::vector<Process>> scanCores(std::string_view reason);

  base::Status refuseUnrecordedRunningCore();
  base::Status refuseLiveLaunchMarker(const ProcessRecord& record);
  base::Status resolveOrphanLaunchMarker(const ProcessRecord& record, std::string_view hop);
  // The Core a "launching" or "spawned" record's Guardian started, when it can be proven.
  std::optional<Process> launchedCoreOf(const ProcessRecord& record);
  // Records that Core as owned and returns it; none when it cannot be proven.
  base::Result<std::optional<Process>> claimLaunchedCore(const ProcessRecord& record);
  base::Error cleanupFailedStart(const base::Context& cleanup,
                                 const std::shared_ptr<StartedProcess>& handle, base::Error cause,
                                 Process process);
  void watchStarted(Process process, std::shared_ptr<StartedProcess> handle, OnceQueue exited,
                    OnceQueue exit);
  void discardStaleStartFailureRecord();
  std::optional<corestartfailure::Record> awaitStartFailureRecord(const base::Context& ctx,
                                                                 const std::string& path,
                                                                 const Process& process);

  void rememberStartedCore(const Process& process, StartedCore core);
  void forgetStartedCore(const Process& process);
  std::optional<StartedCore> startedCoreHandle(const Process& process) const;

  // Removes the record of a process that is gone or replaced; ownership uncertain when that
  // fails, with `what` ("exited" or "replaced") in the cause.
  base::Status clearGoneRecord(const Process& process, std::string_view what);
  // Stops a proven adopted Core that did not go on request: SIGTERM, then SIGKILL.
  base::Status escalateProvenCore(const base::Context& ctx, const Process& process);
  base::Result<bool> orphanGone(const Process& process);
  base::Result<bool> waitOrphanGone(const base::Context& ctx, const Process& process,
                                    std::chrono::nanoseconds duration);
  base::Status signalProcess(std::int64_t pid, int signal);
  // The steps of a stop after the shutdown request, from `first_step` (0: the wait for the
  // request, 1: SIGTERM, 2: SIGKILL): true once the process is gone.
  base::Result<bool> escalate(const base::Context& ctx, const Process& process, std::string_view who,
                              std::size_t first_step);

  mutable std::mutex mu_;
  std::string executable_path_;
  mutable std::mutex started_mu_;
  std::map<StartedKey, StartedCore> started_cores_;
};

// A runner over the default paths, as the daemon and the command line build it.
std::shared_ptr<ExecCoreRunner> NewExecCoreRunner(std::string executable, std::string config_path,
                                                  std::string dns_listen);

// The bounded time the start-failure record is read in after a failed health wait.
base::CancelableContext StartFailureReadContext(const base::Context& ctx,
                                                const base::Context& operation);

}  // namespace trelm::guardian
