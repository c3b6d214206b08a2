/*
 * Replaces a JSON file so that a reader finds either the old content or the new, never a part. The
 * value is encoded, written to a private temporary file in the target's folder, synced, renamed
 * over the target, and the folder is synced last. A second helper makes the state folder and
 * restricts it to its owner.
 */
#include "guardian/store/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "base/json_writer.h"
#include "base/system_error.h"
#include "dirsync/dirsync.h"

namespace trelm::guardian {

namespace detail {
// A variable rather than a direct call, so the folder sync can be replaced.
std::function<base::Status(std::string_view)> sync_folder = dirsync::Sync;
}  // namespace detail

// "a/b.json" gives "a", "/b.json" gives "/", and a bare "b.json" gives ".".
std::string ParentDirectory(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

std::string RandomSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 12; ++i) out += kLetters[random() % (sizeof kLetters - 1)];
  return out;
}

struct TempFile {
  std::string path;
  int fd = -1;
};

// O_EXCL refuses a name that exists, so no other file is opened by mistake. Only that case tries a
// new name, up to 100 times; other errors end the search at once.
base::Result<TempFile> CreateTemp(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = folder + "/.guardian-" + RandomSuffix();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{std::move(path), fd};
    if (errno != EEXIST) return base::Fail(base::PathError("open", path, errno));
  }
  return base::Fail(base::PathError("open", folder + "/.guardian-*", EEXIST));
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path, errno));
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace

base::Status WriteJSONAtomically(std::string_view path, const base::json::Value& value) {
  auto encoded = base::json::Encode(value);
  if (!encoded) return base::Fail(encoded.error());
  // The same folder as the target, because a rename cannot cross file systems.
  auto temp = CreateTemp(ParentDirectory(path));
  if (!temp) return base::Fail(temp.error());
  // Every way out removes the temporary name; after the rename nothing is left to remove.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{temp->path};
  auto fail_open = [&](const char* op) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(temp->fd);
    return base::Fail(base::PathError(op, temp->path, err));
  };
  if (::fchmod(temp->fd, 0600) != 0) return fail_open("chmod");
  if (auto written = WriteAll(temp->fd, *encoded, temp->path); !written) {
    ::close(temp->fd);
    return written;
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(temp->fd) != 0) return fail_open("sync");
  if (::close(temp->fd) != 0) return base::Fail(base::PathError("close", temp->path, errno));
  const std::string target(path);
  if (::rename(temp->path.c_str(), target.c_str()) != 0) {
    return base::Fail(base::PathError("rename", temp->path, errno));
  }
  // A failure here is reported although the new file is already in place.
  return detail::sync_folder(ParentDirectory(path));
}

base::Status EnsurePrivateDirectory(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path folder(path);
  if (!std::filesystem::is_directory(folder, ec)) {
    // Only the folders made here get 0700; parents that exist are left alone.
    std::filesystem::path made;
    // Builds the path part by part: "state/guardian" makes "state", then "state/guardian". EEXIST
    // passes, as a parent may be there already.
    for (const auto& part : folder) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(base::Errorf("create guardian state directory: {}",
                                       base::PathError("mkdir", made.string(), errno)));
      }
    }
  }
  // Also tightens a folder that existed before with wider rights.
  if (::chmod(std::string(path).c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("restrict guardian state directory: {}",
                                   base::PathError("chmod", path, errno)));
  }
  return base::Ok();
}

}  // namespace trelm::guardian
