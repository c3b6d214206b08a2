/*
 * Reads a staged package into memory once its place, its file and its bytes have been proved. The
 * path is checked component by component before the opening, then the opened file is checked and
 * compared with what the path names now. The digest comes last, over the same bytes that are
 * returned, so a later change on disk cannot affect the caller.
 */
#include "guardian/update/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/defer.h"
#include "guardian/update/guardian_owned.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {

namespace detail {
std::function<void()> before_package_open;
}  // namespace detail

namespace {

// No bit for group or others may be set: 0600 and 0700 pass, 0640 does not.
bool Private(const struct stat& st) { return (st.st_mode & 077) == 0 && ownedByGuardian(st); }

// The package path below the transaction root, or empty when it is not strictly inside it.
std::string Inside(const std::string& root, std::string_view package) {
  // Works on the text alone, without touching the disk. For root ".../tx-1", the path
  // ".../tx-1/../tx-2/trelm.tar.gz" becomes "../tx-2/trelm.tar.gz" and is refused.
  const std::filesystem::path relative =
      std::filesystem::path(package).lexically_normal().lexically_relative(std::filesystem::path(root).lexically_normal());
  const std::string text = relative.generic_string();
  if (text.empty() || text == "." || text == ".." || text.starts_with("../")) return "";
  return text;
}

// Succeeds both at the end of the file and at the limit, so the caller has to judge the size.
base::Status ReadAtMost(int fd, std::size_t limit, std::string& out) {
  constexpr std::size_t kChunk = 1 << 20;
  for (;;) {
    const std::size_t at = out.size();
    const std::size_t want = std::min(kChunk, limit - at);
    if (want == 0) return base::Ok();
    out.resize(at + want);
    const ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0 && errno == EINTR) {
      // Drops the unfilled chunk, so the retry goes on at the same offset.
      out.resize(at);
      continue;
    }
    out.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) return base::Fail(base::Error("read failed"));
    if (n == 0) return base::Ok();
  }
}

}  // namespace

base::Status rejectUpdatePathSymlinks(std::string_view root, std::string_view relative) {
  std::string path(root);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !Private(st)) {
    return base::Fail(base::Error("invalid transaction staging directory"));
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view part = relative.substr(start, last ? std::string_view::npos : slash - start);
    // An empty part comes from a doubled or trailing slash.
    if (part.empty() || part == "." || part == "..") return base::Fail(base::Error("invalid package path"));
    path += "/";
    path += part;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !Private(st)) {
      return base::Fail(base::Error("symlinked package path"));
    }
    if (last) return base::Ok();
    // The type of the last component is left to the check after the opening.
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error("non-directory package path"));
    start = slash + 1;
  }
}

base::Result<std::string> readVerifiedUpdatePackage(const guardianapi::UpdateRequest& request, const Paths& paths) {
  const std::string root = (std::filesystem::path(paths.Staging) / request.TransactionID).string();
  const std::string relative = Inside(root, request.PackagePath);
  if (relative.empty() || !requirePrivateOwnedDirectory(paths.Staging) || !rejectUpdatePathSymlinks(root, relative)) {
    return base::Fail(updateError("update_package_path_invalid"));
  }
  if (detail::before_package_open) detail::before_package_open();
  // Non-blocking: whatever a swap left there, the opening itself never waits.
  const int fd = ::open(request.PackagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(updateError("update_package_read_failed"));
  base::Defer closed([fd] { ::close(fd); });
  struct stat opened{};
  // Asks the descriptor and not the path, which may lead elsewhere by now.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !Private(opened)) {
    return base::Fail(updateError("update_package_path_invalid"));
  }
  struct stat named{};
  // The same device and inode mean the name still stands for the opened file. lstat does not
  // follow a link, so a link put there fails the type check.
  if (::lstat(request.PackagePath.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return base::Fail(updateError("update_package_path_invalid"));
  }
  std::string bytes;
  bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(opened.st_size, 0)) + 1,
                                      maxUpdatePackageBytes + 1));
  // Reading up to one byte past the bound tells a package of exactly the maximum size from a
  // larger one.
  if (!ReadAtMost(fd, maxUpdatePackageBytes + 1, bytes) || bytes.size() > maxUpdatePackageBytes) {
    return base::Fail(updateError("update_package_read_failed"));
  }
  if (base::Sha256Hex(bytes) != request.AssetSHA256) return base::Fail(updateError("update_package_digest_mismatch"));
  return bytes;
}

}  // namespace trelm::guardian
