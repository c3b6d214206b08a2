/*
 * Creates files and directories relative to an open parent descriptor and returns the identity of
 * what was made. The three creators share one shape: validate the name, create the entry, arm a
 * deferred removal, run the remaining steps, and dismiss the removal last. Writes and copies both
 * push their bytes through writeDarwinFD and end in finishFile, which supplies the identity.
 * Creating, writing, stat and chmod go through darwinCalls(), so a test can replace them.
 */
#include "install/darwin_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/defer.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "install/darwin_open.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_tree.h"

namespace trelm::install {
namespace {

// 65536 bytes per read: a 307200-byte source takes at least five reads with data, then one
// returning 0 that ends the loop.
constexpr std::size_t kCopyChunk = 64 << 10;

std::string quotedName(std::string_view text) { return base::Quote(base::CutForMessage(text)); }

// The exclusive creation every new file starts with.
base::Result<int> createExclusive(int parent_fd, const std::string& name, mode_t mode) {
  // `mode` is still cut by the umask here: 0755 under umask 077 creates the file as 0700, and
  // finishFile widens it once the contents are in place.
  const int fd = darwinCalls().openat(parent_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("openat", name, errno));
  return fd;
}

// Sets the mode the umask may have narrowed and identifies the new file.
base::Result<darwinFileIdentity> finishFile(int fd, const std::string& name, mode_t mode) {
  if (darwinCalls().fchmod(fd, mode) != 0) return base::Fail(base::PathError("fchmod", name, errno));
  // Asks the descriptor, not the name, so the identity belongs to the file that was written even
  // if the name now leads elsewhere.
  struct stat st{};
  if (darwinCalls().fstat(fd, &st) != 0) return base::Fail(base::PathError("fstat", name, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("new file {} is not regular", quotedName(name)));
  return darwinIdentity(st);
}

base::Status closeAll(const std::vector<std::pair<int, std::string>>& fds) {
  std::vector<base::Error> failures;
  for (const auto& [fd, name] : fds) {
    // A failed close does not stop the loop, so the remaining descriptors are still closed and all
    // failures are reported together.
    if (::close(fd) != 0) failures.push_back(base::PathError("close", name, errno));
  }
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(failures)));
}

base::Status copyBytes(int from, int to) {
  std::vector<char> chunk(kCopyChunk);
  while (true) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", "source", errno));
    if (n == 0) return base::Ok();
    if (auto written = writeDarwinFD(to, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
  }
}

// Copies through duplicates of both descriptors, closing them whatever happens; the copy's
// failure wins over failures to close.
base::Status copyThroughDuplicates(int source_fd, int destination_fd, const std::string& name) {
  // A duplicate shares its file offset with the original, so reading starts where the caller's
  // descriptor stands and moves that position along too.
  const int from = ::dup(source_fd);
  if (from < 0) return base::Fail(base::PathError("dup", "source", errno));
  const int to = ::dup(destination_fd);
  if (to < 0) {
    // close may overwrite errno, so the dup failure is kept first.
    const int err = errno;
    ::close(from);
    return base::Fail(base::PathError("dup", name, err));
  }
  auto copied = copyBytes(from, to);
  auto closed = closeAll({{from, "source"}, {to, name}});
  if (!copied) return copied;
  return closed;
}

}  // namespace

base::Result<darwinCreatedDir> createDarwinDirAt(int parent_fd, std::string_view name, mode_t mode) {
  if (auto valid = validateDarwinName(name); !valid) return base::Fail(valid.error());
  const std::string entry(name);
  if (darwinCalls().mkdirat(parent_fd, entry.c_str(), mode) != 0) {
    return base::Fail(base::PathError("mkdirat", entry, errno));
  }
  // Armed only after mkdirat succeeded: an entry that already held the name makes that call fail
  // earlier and is not removed.
  base::Defer remove_new([&] { (void)removeDarwinEntryAt(parent_fd, entry); });
  struct stat st{};
  if (darwinCalls().fstatat(parent_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("fstatat", entry, errno));
  }
  // The stat does not follow links, so a link put in the directory's place fails the S_ISDIR test;
  // a directory owned by another user fails the uid test.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("new directory {} was substituted", quotedName(name)));
  }
  auto opened = openDarwinDirAt(parent_fd, entry);
  if (!opened) return base::Fail(opened.error());
  base::Defer close_fd([&] { ::close(opened->fd); });
  const darwinFileIdentity identity = darwinIdentity(opened->st);
  // Another directory of the same owner passes the check above, so the opened one must also match
  // the identity seen by fstatat.
  if (!identity.same(darwinIdentity(st))) {
    return base::Fail(base::Errorf("new directory {} changed during open", quotedName(name)));
  }
  // Applied through the descriptor after both checks, so an entry that failed them does not get
  // its mode changed.
  if (darwinCalls().fchmod(opened->fd, mode) != 0) return base::Fail(base::PathError("fchmod", entry, errno));
  close_fd.Dismiss();
  remove_new.Dismiss();
  return darwinCreatedDir{.fd = opened->fd, .identity = identity};
}

base::Result<darwinFileIdentity> writeDarwinFileAt(int parent_fd, std::string_view name,
                                                   std::string_view data, mode_t mode,
                                                   const std::function<base::Status()>& created) {
  if (auto valid = validateDarwinName(name); !valid) return base::Fail(valid.error());
  const std::string entry(name);
  auto fd = createExclusive(parent_fd, entry, mode);
  if (!fd) return base::Fail(fd.error());
  base::Defer close_fd([&] { ::close(*fd); });
  base::Defer unlink_new([&] { (void)darwinCalls().unlinkat(parent_fd, entry.c_str(), 0); });
  if (created) {
    if (auto told = created(); !told) return base::Fail(told.error());
  }
  if (auto written = writeDarwinFD(*fd, data); !written) return base::Fail(written.error());
  auto identity = finishFile(*fd, entry, mode);
  if (identity) unlink_new.Dismiss();
  return identity;
}

base::Status writeDarwinFD(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = darwinCalls().write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    // Without this a descriptor that accepts nothing would keep the loop spinning.
    if (n == 0) return base::Fail(base::Error("short write"));
    // A partial write keeps the rest: if 3 of the 7 bytes of "payload" are taken, the next round
    // writes "load". Empty data makes no call and succeeds.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Result<darwinFileIdentity> copyDarwinFileFDAt(int source_fd, int destination_parent_fd,
                                                    std::string_view destination_name, mode_t mode,
                                                    const std::function<base::Status()>& created) {
  if (auto valid = validateDarwinName(destination_name); !valid) return base::Fail(valid.error());
  const std::string entry(destination_name);
  auto fd = createExclusive(destination_parent_fd, entry, mode);
  if (!fd) return base::Fail(fd.error());
  base::Defer close_fd([&] { ::close(*fd); });
  base::Defer unlink_new([&] { (void)darwinCalls().unlinkat(destination_parent_fd, entry.c_str(), 0); });
  if (created) {
    if (auto told = created(); !told) return base::Fail(told.error());
  }
  if (auto copied = copyThroughDuplicates(source_fd, *fd, entry); !copied) return base::Fail(copied.error());
  auto identity = finishFile(*fd, entry, mode);
  // A failure in finishFile leaves the removal armed, so a fully copied file whose mode could not
  // be set is still unlinked.
  if (identity) unlink_new.Dismiss();
  return identity;
}

}  // namespace trelm::install
