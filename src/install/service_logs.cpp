/*
 * Answers questions about a service's logs and state by its name: kClientService is looked up in
 * log files, launchd and property lists, another name is passed on to journalctl or systemctl. The
 * functions ending in With take the command runner and the other sources as arguments, and
 * TailLogs and ServiceState supply the real ones. A log request returns text and status side by
 * side, while a state request has no error path and falls back to a word. The Guardian's log tail
 * is separate and reads one file directly, bounded to a window at its end.
 */
#include "install/service_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/context.h"
#include "base/defer.h"
#include "base/strings.h"
#include "install/guardian_unit.h"
#include "install/legacy_exec_start.h"
#include "install/legacy_unit.h"

namespace trelm::install {
namespace {

int lineCount(int lines) { return lines > 0 ? lines : kDefaultLogLines; }

// A label whose query fails counts as not loaded and the search goes on, so failures on all labels
// end as "inactive".
bool anyLoaded(guardianLaunchdControl& launchd, const std::vector<std::string>& labels) {
  for (const auto& label : labels) {
    auto loaded = launchd.Loaded(base::Context::Background(), label);
    if (loaded && *loaded) return true;
  }
  return false;
}

// "enabled" means only that one of the property lists is on disk, whether or not launchd has
// loaded it.
std::string clientState(std::string_view action, const serviceStateDeps& deps) {
  if (action == "is-active") return anyLoaded(deps.Launchd, deps.Labels) ? "active" : "inactive";
  if (action == "is-enabled") return firstExistingPath(deps.Plists) ? "enabled" : "disabled";
  return "unknown";
}

// Printed output wins over the exit code, because systemctl exits non-zero for ordinary answers
// such as "inactive". "unknown" is left for a command that could not be run or that failed without
// printing; success with blank output gives an empty string.
std::string systemdState(std::string_view action, std::string_view service,
                         const commandRunner& run) {
  auto ran = run("systemctl", {std::string(action), std::string(service)});
  if (!ran) return "unknown";
  const std::string output(base::TrimSpace(ran->output));
  if (ran->Success() || !output.empty()) return output;
  return "unknown";
}

// The Guardian's unit first: a current install runs the Guardian, not the older daemon.
std::vector<std::string> clientLabels() {
  std::vector<std::string> labels = {std::string(kGuardianLabel)};
  labels.insert(labels.end(), kLegacyCoreLabels.begin(), kLegacyCoreLabels.end());
  return labels;
}

std::vector<std::string> clientPlists() {
  std::vector<std::string> plists = {std::string(kGuardianPlistPath)};
  plists.insert(plists.end(), kLegacyCorePlists.begin(), kLegacyCorePlists.end());
  return plists;
}

std::string readLastBytes(const std::string& path, std::size_t window) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the S_ISREG check
  // below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  base::Defer close_fd([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  // The size is taken once, so the read covers a fixed range even if the log grows: a file of
  // 100000 bytes with a window of 65536 is read from offset 34464.
  const std::size_t length = std::min(size, window);
  std::string data(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, data.data() + done, length - done,
                              static_cast<off_t>(size - length + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    // The file became shorter after fstat. What was read is kept, and the resize below cuts off
    // the unfilled zero bytes.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

}  // namespace

base::Result<base::ProcessResult> runCombined(std::string_view program,
                                              const std::vector<std::string>& args) {
  base::ProcessSpec spec{.path = std::string(program), .args = args};
  return base::RunProcess(base::Context::Background(), std::move(spec.Combined()));
}

logText tailLogsWith(std::string_view service, int lines, const commandRunner& run,
                     const statFunc& stat, const clockFunc& clock) {
  if (service == kClientService) {
    auto text = tailClientLogFiles(lineCount(lines), stat, clock);
    if (!text) return {.Text = {}, .Status = base::Fail(text.error())};
    return {.Text = std::move(*text), .Status = base::Ok()};
  }
  auto ran = run("journalctl", {"-u", std::string(service), "--no-pager", "-n",
                                std::to_string(lineCount(lines))});
  if (!ran) return {.Text = {}, .Status = base::Fail(base::Wrap(ran.error(), "journalctl"))};
  // The text is kept when journalctl exits non-zero, so the caller can show it together with the
  // failure.
  logText out{.Text = ran->output, .Status = base::Ok()};
  if (auto exited = ran->Exit(); !exited) {
    out.Status = base::Fail(base::Wrap(exited.error(), "journalctl"));
  }
  return out;
}

logText TailLogs(std::string_view service, int lines) {
  return tailLogsWith(service, lines, runCombined, statLogFile,
                      [] { return std::chrono::system_clock::now(); });
}

std::string serviceStateWith(std::string_view action, std::string_view service,
                             const serviceStateDeps& deps) {
  if (service == kClientService) return clientState(action, deps);
  return systemdState(action, service, deps.Run);
}

std::string ServiceState(std::string_view action, std::string_view service) {
  // The deps hold a reference to this object, so it has to live until serviceStateWith returns.
  execGuardianLaunchdControl launchd;
  return serviceStateWith(action, service,
                          {.Launchd = launchd, .Labels = clientLabels(), .Plists = clientPlists(),
                           .Run = runCombined});
}

std::string guardianLogTailAt(const std::string& path, int lines) {
  // Here zero lines means none, not the default count. The check also keeps a negative number from
  // becoming a huge one in the cast to size_t below.
  if (lines <= 0) return {};
  const std::string window = readLastBytes(path, kGuardianTailWindow);
  // data and parts are views into window, which must outlive them; the lines are copied into last
  // before joining.
  std::string_view data = window;
  while (data.ends_with('\n')) data.remove_suffix(1);
  if (data.empty()) return {};
  std::vector<std::string_view> parts = base::Split(data, "\n");
  // For "one\ntwo\nthree\n\n\n" and 2 lines, the line feeds at the end are trimmed first, three
  // parts remain and the last two give "two\nthree".
  const std::size_t keep = std::min(parts.size(), static_cast<std::size_t>(lines));
  std::vector<std::string> last(parts.end() - static_cast<std::ptrdiff_t>(keep), parts.end());
  return base::JoinStrings(last, "\n");
}

std::string GuardianLogTail(int lines) {
  return guardianLogTailAt("/var/log/trelm-guard.err.log", lines);
}

}  // namespace trelm::install
