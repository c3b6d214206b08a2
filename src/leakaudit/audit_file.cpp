/*
 * Writes an audit report to a new file of its own and names the folder for it. Creating that
 * folder is a separate step that saving does not perform, so callers need the folder in place
 * first. Saving either returns the path of a completely written file or gathers the errors it met
 * and removes the file.
 */
#include "leakaudit/audit_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/system_error.h"

namespace trelm::leakaudit {
namespace {

std::string localStamp(base::TimePoint t) {
  // to_time_t takes only the system clock's own resolution, so the time is cast to it first.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  // write may accept only part of the data, so the loop drops what was taken and goes on. A return
  // of 0 sets no errno and is reported as EIO instead of looping forever.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::PathError("write", path, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace

std::string auditDirectory(const std::string& home) {
  return (std::filesystem::path(home) / "Library" / "Logs" / "trelm" / "leak-audits").string();
}

base::Status makeAuditDirectory(const std::string& dir) {
  std::filesystem::path partial;
  for (const auto& element : std::filesystem::path(dir)) {
    partial /= element;
    // Each prefix is tried in turn, parents first. EEXIST lets repeated runs pass, and a folder
    // that already exists keeps its mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", partial.string(), errno));
    }
  }
  return base::Ok();
}

base::Result<std::string> saveMaintenanceAudit(const std::string& dir, const upgradeLeakAuditReport& report) {
  const base::TimePoint started = report.Maintenance ? report.Maintenance->Started : report.Started;
  std::string name =
      (std::filesystem::path(dir) / fmt::format("{}-{}-XXXXXX.json", report.Operation, localStamp(started))).string();
  // mkstemps replaces the X characters in place, so it needs a writable, null-terminated copy; the
  // 5 is the length of ".json".
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return base::Fail(base::PathError("create", name, errno));
  const std::string path(pattern.data());
  std::vector<base::Error> errors;
  auto text = base::json::Encode(ToJson(report), {.indent = "  ", .escape_html = false, .trailing_newline = true});
  if (!text) {
    errors.push_back(text.error());
  } else if (auto written = writeAll(fd, *text, path); !written) {
    errors.push_back(written.error());
  }
  // Closed after a failed write too, and checked because a delayed write error may surface only
  // here.
  if (::close(fd) != 0) errors.push_back(base::PathError("close", path, errno));
  if (!errors.empty()) {
    ::unlink(path.c_str());
    return base::Fail(base::Join(std::move(errors)));
  }
  return path;
}

}  // namespace trelm::leakaudit
