/*
 * Walks a file or folder tree through open folder handles and feeds what it finds into one
 * SHA-256. The functions taking a path split off its last element and open the folder before it;
 * those taking a handle query the entry and start treeHasher. There Visit passes each entry to
 * Folder or Content, and Folder comes back to Visit for each name inside. One hasher serves the
 * whole walk, so the order of the visits is part of the result, and the first entry that fails
 * ends the walk without a digest.
 */
#include "guardian/update/fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/defer.h"
#include "base/encoding.h"
#include "base/system_error.h"
#include "guardian/update/update_error.h"
#include "platform/beneath.h"

namespace trelm::guardian {

namespace detail {
// Empty unless a test sets it; Content calls it only when it is set.
std::function<void(std::string_view)> before_fingerprint_open;
}  // namespace detail

namespace {

// A bundle is a few levels deep; anything far deeper is made to exhaust descriptors.
constexpr int kMaxDepth = 256;

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Device and inode number together identify a file, so a replacement under the same name is told
// apart.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

base::Result<struct stat> StatAt(int dir_fd, const std::string& name, std::string_view relative) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", relative, errno));
  }
  return st;
}

// The names of an open folder in ascending byte order; the descriptor stays the caller's.
base::Result<std::vector<std::string>> SortedNames(int dir_fd, std::string_view relative) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets a
  // duplicate. The duplicate shares the read position with the original, so a handle already
  // listed would not start from the beginning; Folder opens a new one for each visit.
  const int listing = ::dup(dir_fd);
  if (listing < 0) return base::Fail(base::PathError("readdir", relative, errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(listing);
    return base::Fail(base::PathError("readdir", relative, err));
  }
  base::Defer closed([dir] { ::closedir(dir); });
  std::vector<std::string> names;
  // readdir returns null both at the end and on a failure, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::PathError("readdir", relative, errno));
  // The system gives names in no fixed order; unsorted, the same tree could give different
  // digests.
  std::sort(names.begin(), names.end());
  return names;
}

// The hash input for an entry is its relative name, its mode, its kind and, for a file, its size
// and bytes. A single file of mode 0644 holding "hello" gives an empty name, 644, f and 5, each
// ended by a zero byte, then the five bytes. A change to this form makes fingerprints recorded
// earlier stop matching.
class treeHasher {
 public:
  base::Status Visit(int dir_fd, const std::string& name, const std::string& relative, int depth);
  std::string Digest() { return base::HexEncode(hash_.Finish()); }

 private:
  void Field(std::string_view text) {
    hash_.Update(text);
    // The length is given because a view made from the literal alone would be empty. Names cannot
    // contain a zero byte, so it marks where a field ends.
    hash_.Update(std::string_view("\0", 1));
  }
  base::Status Folder(int dir_fd, const std::string& name, const struct stat& st, const std::string& relative,
                      int depth);
  base::Status Content(int dir_fd, const std::string& name, const struct stat& st, const std::string& relative);

  base::Sha256Hasher hash_;
};

base::Status treeHasher::Visit(int dir_fd, const std::string& name, const std::string& relative, int depth) {
  // The artifact itself has an empty relative name, so an error names the entry instead.
  auto st = StatAt(dir_fd, name, relative.empty() ? name : relative);
  if (!st) return base::Fail(st.error());
  const bool folder = S_ISDIR(st->st_mode);
  // Links, pipes, sockets and devices are turned away before anything is opened.
  if (!folder && !S_ISREG(st->st_mode)) return base::Fail(updateError("update_artifact_unsafe"));
  Field(relative);
  Field(fmt::format("{:o}", st->st_mode & 0777));
  if (folder) return Folder(dir_fd, name, *st, relative, depth);
  return Content(dir_fd, name, *st, relative);
}

base::Status treeHasher::Folder(int dir_fd, const std::string& name, const struct stat& st,
                                const std::string& relative, int depth) {
  Field("d");
  // Each level keeps its folder open while its entries are visited, so the depth bounds the
  // descriptors in use. The artifact is at depth 0, and a folder at depth 256 is refused.
  if (depth >= kMaxDepth) return base::Fail(updateError("update_artifact_unsafe"));
  auto opened = platform::OpenBeneath(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return base::Fail(opened.error());
  base::Defer closed([fd = *opened] { ::close(fd); });
  struct stat now{};
  if (::fstat(*opened, &now) != 0) return base::Fail(base::PathError("fstat", relative, errno));
  // The name may lead to another folder by the time it is opened, so the open handle is compared
  // with the earlier status before anything is listed.
  if (!SameFile(now, st)) return base::Fail(updateError("update_artifact_changed"));
  auto names = SortedNames(*opened, relative);
  if (!names) return base::Fail(names.error());
  for (const auto& entry : *names) {
    // The artifact's relative name is empty, so an entry a in it becomes /a and an entry b below
    // that /a/b.
    if (auto visited = Visit(*opened, entry, relative + "/" + entry, depth + 1); !visited) return visited;
  }
  return base::Ok();
}

base::Status treeHasher::Content(int dir_fd, const std::string& name, const struct stat& st,
                                 const std::string& relative) {
  Field("f");
  // The size goes in before the bytes, so the input shows where the contents end and the next
  // entry's name begins.
  Field(std::to_string(st.st_size));
  if (detail::before_fingerprint_open) detail::before_fingerprint_open(relative);
  // O_NONBLOCK: a pipe swapped in for the file must not hold the walk.
  auto opened = platform::OpenBeneath(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return base::Fail(opened.error());
  // Failures are gathered instead of returned at once, because the descriptor must still be closed
  // and a failing close is reported as well.
  std::vector<base::Error> failures;
  struct stat now{};
  if (::fstat(*opened, &now) != 0) {
    failures.push_back(base::PathError("fstat", relative, errno));
  } else if (!SameFile(now, st)) {
    failures.push_back(updateError("update_artifact_changed"));
  } else {
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
      const ssize_t n = ::read(*opened, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failures.push_back(base::PathError("read", relative, errno));
      // Both the end of the file and a failure just recorded leave the loop here; an interrupted
      // read was repeated above.
      if (n <= 0) break;
      hash_.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  if (::close(*opened) != 0) failures.push_back(base::PathError("close", relative, errno));
  // At most two failures meet here, one from the status or the reading and one from close. A
  // single one is returned as it is.
  if (failures.empty()) return base::Ok();
  if (failures.size() == 1) return base::Fail(failures.front());
  return base::Fail(base::Join(std::move(failures)));
}

struct folderAndName {
  std::string folder;
  std::string name;
};

// "/a/b" gives "/a" and "b", and a bare "b" gives "." and "b". A trailing slash leaves the name
// empty, which fingerprintArtifactAt refuses.
folderAndName Split(std::string_view path) {
  const std::filesystem::path p(path);
  std::string folder = p.parent_path().string();
  return {folder.empty() ? "." : folder, p.filename().string()};
}

}  // namespace

bool artifactFingerprint::valid() const {
  return (Kind == "file" || Kind == "directory") && SHA256.size() == 64 && std::all_of(SHA256.begin(), SHA256.end(), Hex);
}

base::json::Object ToJson(const artifactFingerprint& fingerprint) {
  base::json::Object out;
  out.Add("kind", fingerprint.Kind).Add("sha256", fingerprint.SHA256);
  return out;
}

base::Result<artifactFingerprint> fingerprintArtifactAt(int dir_fd, std::string_view name) {
  const std::string entry(name);
  // Just one entry directly in the folder is accepted, so the name cannot lead elsewhere.
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos) {
    return base::Fail(base::Errorf("invalid artifact name {}", entry));
  }
  auto st = StatAt(dir_fd, entry, entry);
  if (!st) return base::Fail(st.error());
  const char* kind = S_ISREG(st->st_mode) ? "file" : S_ISDIR(st->st_mode) ? "directory" : nullptr;
  if (kind == nullptr) return base::Fail(updateError("update_artifact_unsafe"));
  treeHasher hasher;
  // The empty relative name keeps the artifact's own name out of the hash.
  if (auto walked = hasher.Visit(dir_fd, entry, "", 0); !walked) return base::Fail(walked.error());
  return artifactFingerprint{.Kind = kind, .SHA256 = hasher.Digest()};
}

// Only the artifact itself missing means "does not exist": an entry vanishing inside it
// during the walk is a failure.
base::Result<optionalFingerprint> optionalFingerprintAt(int dir_fd, std::string_view name) {
  const std::string entry(name);
  struct stat st{};
  // An empty name or one with a slash skips this query and is refused below. A status failure
  // other than a missing entry also goes on, to be reported by fingerprintArtifactAt.
  if (!entry.empty() && entry.find('/') == std::string::npos &&
      ::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return optionalFingerprint{};
  }
  auto fingerprint = fingerprintArtifactAt(dir_fd, name);
  if (!fingerprint) return base::Fail(fingerprint.error());
  return optionalFingerprint{.fingerprint = *fingerprint, .exists = true};
}

base::Result<artifactFingerprint> fingerprintArtifact(std::string_view path) {
  const auto [folder, name] = Split(path);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return base::Fail(base::PathError("open", folder, errno));
  base::Defer closed([dir_fd] { ::close(dir_fd); });
  return fingerprintArtifactAt(dir_fd, name);
}

base::Result<optionalFingerprint> fingerprintOptionalArtifact(std::string_view path) {
  const auto [folder, name] = Split(path);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    // A missing folder means the artifact is missing too; other failures, such as a denied
    // permission, say nothing about that and are returned.
    if (errno == ENOENT) return optionalFingerprint{};
    return base::Fail(base::PathError("open", folder, errno));
  }
  base::Defer closed([dir_fd] { ::close(dir_fd); });
  return optionalFingerprintAt(dir_fd, name);
}

}  // namespace trelm::guardian
