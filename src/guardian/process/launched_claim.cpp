// A Guardian killed between its launch marker and the owned record leaves a Core that only the
// marker tells of. Such a Core is claimed as the one that Guardian launched when the record
// and the Core's start time agree: the marker is written only after a scan found no Core
// running, so a single installed Core that started after it is that launch; a "spawned"
// record names the child's PID itself, so the installed Core that already ran when it was
// written is that child. Once claimed it is adopted, stopped and watched like any owned Core.
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "guardian/process/identity.h"
#include "guardian/process/runner.h"

namespace trelm::guardian {
namespace {

// Start times are read in whole seconds from the kernel's boot time and clock ticks, so they
// may lie about a second off the file times they are compared with.
constexpr std::chrono::seconds kStartTimeSlack{2};

std::optional<std::chrono::seconds> GenerationStart(std::string_view generation) {
  auto parts = base::Split(generation, ":");
  if (parts.size() != 3 || parts[0] != "darwin") return std::nullopt;
  std::int64_t seconds = 0;
  const std::string_view text = parts[1];
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::optional<std::chrono::seconds> WrittenAt(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::seconds(st.st_mtim.tv_sec);
}

}  // namespace

std::optional<Process> ExecCoreRunner::launchedCoreOf(const ProcessRecord& record) {
  std::optional<Process> candidate;
  if (record.EffectiveState() == kRecordLaunching) {
    auto cores = scanCores("lifecycle");
    if (!cores || cores->size() != 1) return std::nullopt;
    auto inspected = operations().Inspect(cores->front().PID);
    if (!inspected) return std::nullopt;
    candidate = *inspected;
  } else if (record.EffectiveState() == kRecordSpawned) {
    auto inspected = operations().Inspect(record.pid);
    if (!inspected || inspected->PID != record.pid) return std::nullopt;
    candidate = *inspected;
  } else {
    return std::nullopt;
  }
  if (!VerifyInstalledProcess(*candidate, Executable())) return std::nullopt;
  auto started = GenerationStart(candidate->Generation);
  auto written = WrittenAt(statePath());
  if (!started || !written) return std::nullopt;
  const bool launching = record.EffectiveState() == kRecordLaunching;
  if (launching ? *started + kStartTimeSlack < *written : *started > *written + kStartTimeSlack) return std::nullopt;
  return candidate;
}

base::Result<std::optional<Process>> ExecCoreRunner::claimLaunchedCore(const ProcessRecord& record) {
  auto core = launchedCoreOf(record);
  if (!core) return std::optional<Process>();
  std::lock_guard lock(mu_);
  // Only the record that was judged is replaced: a Guardian that moved on meanwhile wins.
  auto now = LoadProcessRecord(statePath());
  if (!now || *now != record) return std::optional<Process>();
  if (auto owned = saveRecord({.pid = core->PID,
                               .executable = core->Executable,
                               .generation = core->Generation,
                               .state = std::string(kRecordOwned)});
      !owned) {
    return base::Fail(OwnershipUncertain(*core, base::Errorf("record the launched Core: {}", owned.error())));
  }
  base::Log("guardian_launched_core_claimed pid={} generation={} marker_state={}", core->PID, core->Generation,
            record.EffectiveState());
  return std::optional<Process>(*core);
}

}  // namespace trelm::guardian
