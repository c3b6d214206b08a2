/*
 * Maps socket inodes to process IDs by walking /proc and caches the result. scanSocketOwners
 * passes each numeric directory to AddSocketsOf, which merges that process's sockets into one map;
 * socketOwners::Of answers from the last such map or replaces it, with the cached state guarded by
 * mu_.
 */
#include "platform/linux/socket_owners.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/defer.h"

namespace trelm::platform::detail {
namespace {

// A host with more open sockets than this gets owners for the first ones found only.
constexpr std::size_t kMaxOwners = 1 << 20;

// The whole name must be a positive number: "1234" passes, while "self" and "12a" give nothing.
std::optional<std::int32_t> NumberName(const char* name) {
  std::int32_t value = 0;
  const char* end = name + std::strlen(name);
  auto [ptr, ec] = std::from_chars(name, end, value);
  if (ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return value;
}

void AddSocketsOf(std::int32_t pid, const char* pid_name, socketOwnerMap& owners) {
  const std::string fd_dir = "/proc/" + std::string(pid_name) + "/fd";
  DIR* fds = ::opendir(fd_dir.c_str());
  // A process may have exited or be closed to this user; it is then skipped and the scan goes on.
  if (fds == nullptr) return;
  base::Defer close_fds([fds] { ::closedir(fds); });
  while (const dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    // readlinkat adds no terminator, so one byte of the buffer is kept for it.
    const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::uint32_t inode = 0;
    // A link reading "socket:[4711]" yields 4711; files, pipes and the like do not match.
    if (std::sscanf(target, "socket:[%u]", &inode) != 1) continue;
    auto it = owners.find(inode);
    if (it == owners.end()) {
      if (owners.size() < kMaxOwners) owners.emplace(inode, pid);
    } else if (pid < it->second) {
      // Directory order does not matter: if 300 and then 120 hold one inode, 120 replaces 300. The
      // size cap stops new inodes only, not this update.
      it->second = pid;
    }
  }
}

}  // namespace

std::map<std::uint32_t, std::int32_t> socketOwners::Of(const std::set<std::uint32_t>& wanted) {
  std::map<std::uint32_t, std::int32_t> found;
  if (wanted.empty()) return found;
  std::lock_guard lock(mu_);
  const auto known = [&](std::uint32_t inode) {
    return owners_.contains(inode) || ownerless_.contains(inode);
  };
  // The comparison is strict, so a scan exactly kShareWindow old is not reused.
  const bool shared = scanned_at_ && clock_.Now() - *scanned_at_ < kShareWindow &&
                      std::ranges::all_of(wanted, known);
  if (!shared) {
    // Taken before the scan, so the time spent scanning counts towards the window.
    scanned_at_ = clock_.Now();
    owners_ = scan_();
    ownerless_.clear();
  }
  for (const std::uint32_t inode : wanted) {
    if (const auto it = owners_.find(inode); it != owners_.end()) {
      found.emplace(inode, it->second);
    } else if (!shared && ownerless_.size() < kMaxOwners) {
      // The list was read before this scan began, so the socket was there to be found.
      ownerless_.insert(inode);
    }
  }
  return found;
}

socketOwnerMap scanSocketOwners() {
  socketOwnerMap owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  base::Defer close_proc([proc] { ::closedir(proc); });
  while (const dirent* entry = ::readdir(proc)) {
    if (const auto pid = NumberName(entry->d_name)) AddSocketsOf(*pid, entry->d_name, owners);
  }
  return owners;
}

socketOwners& liveSocketOwners() {
  static socketOwners owners(base::RealClock(), scanSocketOwners);
  return owners;
}

}  // namespace trelm::platform::detail
