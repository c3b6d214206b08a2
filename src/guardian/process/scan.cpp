/*
 * Answers whether a Core is running by walking the process table. ScanRunningCores lists the
 * processes, reads and parses each argument area and keeps those that LooksLikeCore accepts,
 * counting how many areas it could read. DecideCoreScan then turns that count and the matches into
 * a list or an error. An empty list therefore means that at least half the table was read and
 * nothing matched, while too little sight of the table is a failure.
 */
#include "guardian/process/scan.h"

#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "base/strings.h"

namespace trelm::guardian {

base::Result<ProcArgs> ParseProcArgs(std::string_view area) {
  if (area.size() < 4) return base::Fail(base::Error("procargs2 too short"));
  std::uint32_t argc = 0;
  // Copied rather than cast, since the view's data need not be aligned for a 32-bit read; the
  // count is taken in the host's byte order.
  std::memcpy(&argc, area.data(), 4);
  if (argc == 0) return base::Fail(base::Error("procargs2 has argc=0"));
  std::string_view rest = area.substr(4);
  const auto end = rest.find('\0');
  if (end == std::string_view::npos || end == 0) {
    return base::Fail(base::Error("procargs2 has no executable path"));
  }
  ProcArgs out{.executable = std::string(rest.substr(0, end))};
  // Still starts at the path's own NUL, which the loop below strips together with the padding.
  rest = rest.substr(end);
  while (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
  // Each pass consumes at least one byte, so a huge count ends in the error below once the buffer
  // runs out. Whatever follows the counted arguments, such as environment strings, is left unread.
  for (std::uint32_t i = 0; i < argc; ++i) {
    if (rest.empty()) {
      return base::Fail(base::Error("procargs2 incomplete: buffer exhausted before reading all argv"));
    }
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos) {
      return base::Fail(base::Error("procargs2 incomplete: final argv item missing NUL terminator"));
    }
    out.args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  return out;
}

bool IsTrelmExecutableName(std::string_view base_name) {
  if (base_name == "trelm") return true;
  const std::string lower = base::ToLower(base_name);
  return lower == "trelm.exe" || lower.starts_with("trelm.exe.old-");
}

namespace {

// Trailing slashes are dropped first, so "/opt/trelm/" gives "trelm", while "/" gives an empty
// name. The result points into the caller's string.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool LooksLikeCore(std::string_view executable, const std::vector<std::string>& args,
                   std::uint32_t uid) {
  // The size test comes before args[1] here and args[0] below are touched.
  if (uid != 0 || args.size() < 2 || args[1] != "run") return false;
  return IsTrelmExecutableName(BaseName(executable)) || IsTrelmExecutableName(BaseName(args[0]));
}

base::Result<std::vector<Process>> DecideCoreScan(std::size_t enumerated, std::size_t readable,
                                                  std::vector<Process> cores) {
  if (readable == 0) {
    return base::Fail(base::Errorf(
        "read process arguments from 0 of {} enumerated processes: cannot rule out a running Core",
        enumerated));
  }
  // One match settles the question however little was read, so this precedes the share test.
  if (!cores.empty()) return cores;
  // Exactly half is enough: of 300 processes, 150 readable pass and 149 fail.
  if (static_cast<double>(enumerated) * 0.5 > static_cast<double>(readable)) {
    return base::Fail(base::Errorf(
        "read process arguments from only {} of {} enumerated processes: cannot rule out a "
        "running Core",
        readable, enumerated));
  }
  return std::vector<Process>{};
}

ScanSources SystemScanSources() {
  return {.table = &SystemProcessTable(),
          .effective_uid = static_cast<std::uint32_t>(::geteuid()),
          .own_pid = static_cast<std::int32_t>(::getpid())};
}

base::Result<std::vector<Process>> ScanRunningCores(std::string_view reason,
                                                    const ScanSources& sources) {
  if (sources.effective_uid != 0) {
    return base::Fail(base::Error(
        "scan for running Core processes requires root privileges (non-root cannot see a "
        "root-owned Core)"));
  }
  auto records = sources.table->all();
  if (!records) return base::Fail(base::Errorf("enumerate processes: {}", records.error()));
  std::size_t readable = 0;
  std::vector<Process> cores;
  for (const auto& record : *records) {
    // Skipped entries still count as enumerated, so they lower the readable share.
    if (record.pid <= 0 || record.state == platform::kProcStateZombie) continue;
    auto area = sources.table->arguments(record.pid);
    if (!area) continue;
    auto parsed = ParseProcArgs(*area);
    if (!parsed) continue;
    ++readable;
    // The scanner counts as readable but is not reported as a Core.
    if (record.pid == sources.own_pid) continue;
    if (LooksLikeCore(parsed->executable, parsed->args, record.effective_uid)) {
      cores.push_back(
          {.PID = record.pid, .Executable = parsed->executable, .UID = record.effective_uid});
    }
  }
  base::Log("guardian_core_scan reason={} enumerated={} readable={} cores={}", reason,
            records->size(), readable, cores.size());
  return DecideCoreScan(records->size(), readable, std::move(cores));
}

std::string ScannedCorePIDs(const std::vector<Process>& cores) {
  std::vector<std::string> pids;
  for (const auto& core : cores) pids.push_back(std::to_string(core.PID));
  return base::JoinStrings(pids, ", ");
}

}  // namespace trelm::guardian
