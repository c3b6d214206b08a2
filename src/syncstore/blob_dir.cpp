/*
 * Keeps blobs as files in one folder and holds new ones to a quota. A write checks the room, fills
 * a temporary file and renames it over the final name, so a reader opening that name gets either
 * the old blob or the new one whole. The quota works from a tally that is counted from the folder
 * once and then adjusted by writes and removals under usage_mu_. Reading and listing go straight
 * to the file system and take no lock.
 */
#include "syncstore/blob_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/encoding.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "syncstore/ids.h"

namespace trelm::syncstore {
namespace {

// The most a read takes from a blob file; the store itself writes none larger than MaxBlob.
constexpr std::size_t kMaxReadBytes = std::size_t{1} << 20;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};


// One write call may accept only part of the data, so the loop drops what was taken and goes on
// with the rest. An interrupted call is repeated.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

// The result is cut to what was really read, so a file that shrank after its size was taken gives
// a shorter string, not one padded with zeros. Bytes beyond `size` are not read.
base::Result<std::string> ReadAll(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, out.data() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

struct Listed {
  struct timespec modified;
  std::string id;
};

// Names are unique within a folder, so the final comparison settles every tie and the order is the
// same on each run.
bool NewerFirst(const Listed& a, const Listed& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  return a.id < b.id;
}

// Every regular file of the folder named by a valid identifier beginning with `prefix`.
base::Result<std::vector<Listed>> ScanBlobs(const std::string& dir, std::string_view prefix) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    if (errno == ENOENT) return std::vector<Listed>{};
    return base::Fail(base::PathError("open", dir, errno));
  }
  std::vector<Listed> found;
  // The descriptor belongs to the directory handle and is closed with it, so it must not be closed
  // separately.
  const int dir_fd = ::dirfd(handle.get());
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (!ValidID(name) || !name.starts_with(prefix)) continue;
    struct stat st {};
    // A file that vanished since its name was read is skipped instead of failing the scan. Links
    // are examined as links, so the next check drops them.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    found.push_back({st.st_mtim, std::string(name)});
  }
  return found;
}

}  // namespace

BlobDir::BlobDir(std::string dir, Quota quota) : dir_(std::move(dir)), quota_(quota) {}

std::string BlobDir::PathOf(std::string_view name) const { return dir_ + "/" + std::string(name); }

base::Result<std::string> BlobDir::Read(const std::string& id) const {
  // Non-blocking, so a planted pipe does not hold the request; a link is never followed.
  base::UniqueFd fd(::open(PathOf(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, opening a link fails with ELOOP, which is reported like a missing blob.
    if (errno == ENOENT || errno == ELOOP) return base::Fail(ErrNotFound);
    return base::Fail(base::PathError("open", PathOf(id), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", PathOf(id), errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrNotFound);
  // Checked before ReadAll allocates the whole size at once. The limit is 1048576 bytes, four
  // times MaxBlob.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) {
    return base::Fail(base::Error(PathOf(id) + ": larger than any blob the store keeps"));
  }
  return ReadAll(fd.get(), static_cast<std::size_t>(st.st_size));
}

std::optional<std::uint64_t> BlobDir::StoredSize(const std::string& id) const {
  struct stat st {};
  if (::lstat(PathOf(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The caller must hold usage_mu_, because the first call fills usage_ and the returned reference
// points into it.
BlobDir::Usage& BlobDir::CountedUsage() {
  if (!usage_) {
    Usage usage;
    if (auto blobs = ScanBlobs(dir_, "")) {
      for (const auto& blob : *blobs) {
        usage.blobs += 1;
        usage.bytes += StoredSize(blob.id).value_or(0);
      }
    }
    usage_ = usage;
  }
  return *usage_;
}

base::Status BlobDir::CheckRoomFor(const std::string& id, std::size_t size) {
  if (StoredSize(id)) return base::Ok();
  const Usage& usage = CountedUsage();
  // The new blob is included in the count: with a limit of 20000, a store of 19999 takes one more
  // and a store of 20000 refuses.
  if (usage.blobs + 1 > quota_.max_blobs || usage.bytes + size > quota_.max_bytes) {
    return base::Fail(ErrStoreFull);
  }
  struct statvfs fs {};
  if (::statvfs(dir_.c_str(), &fs) != 0) return base::Fail(base::PathError("statvfs", dir_, errno));
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // The first comparison keeps the unsigned subtraction from wrapping to a huge value when the
  // blob is larger than the free space.
  if (free_bytes < size || free_bytes - size < quota_.min_free_bytes) return base::Fail(ErrStoreFull);
  return base::Ok();
}

base::Result<std::string> BlobDir::WriteTemporary(const std::string& id, std::string_view blob) const {
  // The temporary file lies in the same folder as the blob, since rename cannot move a file
  // between file systems.
  const std::string temp = PathOf("." + id + "." + base::HexEncode(base::RandomBytes(8)));
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Fail(base::PathError("open", temp, errno));
  // The umask may strip bits from the mode given to open, so the mode is set again explicitly.
  auto written = ::fchmod(fd.get(), 0600) == 0 ? WriteAll(fd.get(), blob)
                                               : base::Status(base::Fail(base::ErrnoError(errno)));
  // Release gives up ownership so that the result of close can be checked and the destructor does
  // not close the descriptor again. A write error may surface only at close.
  const int closed = ::close(fd.Release());
  if (written && closed != 0) written = base::Fail(base::ErrnoError(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return base::Fail(base::Wrap(written.error(), "write " + temp));
  }
  return temp;
}

base::Status BlobDir::Write(const std::string& id, std::string_view blob) {
  if (auto made = base::MkdirAll(dir_, 0700); !made) return base::Fail(made.error());
  std::lock_guard lock(usage_mu_);
  // Counted before this write's file exists, so it is not counted twice.
  Usage& usage = CountedUsage();
  if (auto room = CheckRoomFor(id, blob.size()); !room) return room;
  // Taken before the rename, after which the old file and its size are gone.
  const std::optional<std::uint64_t> replaced = StoredSize(id);
  auto temp = WriteTemporary(id, blob);
  if (!temp) return base::Fail(temp.error());
  if (::rename(temp->c_str(), PathOf(id).c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp->c_str());
    return base::Fail(base::PathError("rename", *temp, err));
  }
  // The tally changes only once the rename has succeeded, so a failed write leaves it as it was.
  // Replacing 300 bytes with 500 in a store of 1000 gives 1200 bytes and the same number of blobs.
  // The clamp keeps the unsigned total from wrapping below zero.
  if (replaced) {
    usage.bytes -= std::min(usage.bytes, *replaced);
  } else {
    usage.blobs += 1;
  }
  usage.bytes += blob.size();
  return base::Ok();
}

base::Status BlobDir::Remove(const std::string& id) {
  std::lock_guard lock(usage_mu_);
  const std::optional<std::uint64_t> size = StoredSize(id);
  if (::unlink(PathOf(id).c_str()) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::PathError("remove", PathOf(id), errno));
  }
  // Without a tally there is nothing to adjust, since a later count will not see the removed file.
  // A name that was not a regular file has no size here and was never counted.
  if (size && usage_) {
    usage_->blobs -= std::min<std::size_t>(usage_->blobs, 1);
    usage_->bytes -= std::min(usage_->bytes, *size);
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> BlobDir::List(std::string_view prefix) const {
  auto found = ScanBlobs(dir_, prefix);
  if (!found) return base::Fail(found.error());
  const std::size_t kept = std::min(found->size(), maxList);
  // Only the first `kept` entries are put in order: of 5000 found, the newest 1000 are sorted and
  // the rest are left as they fall.
  std::partial_sort(found->begin(), found->begin() + static_cast<std::ptrdiff_t>(kept), found->end(),
                    NewerFirst);
  std::vector<std::string> ids;
  ids.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) ids.push_back(std::move((*found)[i].id));
  return ids;
}

}  // namespace trelm::syncstore
