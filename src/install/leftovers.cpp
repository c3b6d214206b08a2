/*
 * Names temporary entries after the process that makes them and later removes those whose maker
 * has ended. The sweep lists the folder once and drops a name at the first test it fails: a
 * readable process ID, not this process, process gone, owned by root. It must be given the same
 * bare prefix the entries were named with. Trouble never reaches the caller as an error: an
 * unreadable folder counts as 0, and an entry that cannot be removed is logged and passed over.
 */
#include "install/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/log.h"
#include "install/darwin_open.h"
#include "install/darwin_tree.h"

namespace trelm::install {
namespace {

// The maker's process ID of a leftover's name, 0 when the name is not one.
pid_t makerOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  std::string_view rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  pid_t pid = 0;
  const auto [end, failed] = std::from_chars(rest.data(), rest.data() + dash, pid);
  // The digits must reach right up to the dash, so "12x-a" is refused, as is a number too large
  // for pid_t. Zero is refused because kill would take it as the caller's process group.
  if (failed != std::errc() || end != rest.data() + dash || pid <= 0) return 0;
  return pid;
}

// Signal 0 only asks whether the process exists. A refusal for lack of permission means it does,
// so only ESRCH counts as gone; a reused ID keeps the entry for a later sweep.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::string LeftoverPrefix(std::string_view prefix) { return fmt::format("{}{}-", prefix, ::getpid()); }

std::string LeftoverPattern(std::string_view folder, std::string_view prefix) {
  return fmt::format("{}/{}XXXXXX", folder, LeftoverPrefix(prefix));
}

int SweepLeftovers(std::string_view folder, std::string_view prefix) {
  auto dir = openDarwinAbsoluteDir(folder);
  if (!dir) return 0;
  base::Defer close_dir([&] { ::close(dir->fd); });
  auto names = readDarwinDir(dir->fd);
  if (!names) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    const pid_t maker = makerOf(name, prefix);
    if (maker == 0 || maker == ::getpid() || !gone(maker)) continue;
    struct stat st{};
    // For a link, this checks the owner of the link itself, not of its target.
    if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != 0) continue;
    if (auto gone_now = removeDarwinEntryAt(dir->fd, name); !gone_now) {
      base::Log("install_leftover_remove_failed path={}/{} err={}", folder, name, gone_now.error().message());
      continue;
    }
    base::Log("install_leftover_removed path={}/{} maker={}", folder, name, maker);
    ++removed;
  }
  return removed;
}

}  // namespace trelm::install
