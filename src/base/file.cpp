/*
 * Replaces files by writing a temporary neighbour and renaming it over the target, and reads files
 * whole or up to a limit. An AtomicFile owns a descriptor and a temporary name from Create until
 * Commit or Abandon; an fd_ of -1 marks it as spent, and Write and Commit then fail with EBADF.
 * Abandon is the one cleanup path, shared by the destructor, move assignment, a failed Write and
 * Commit. Both read functions go through ReadWithLimit, which checks the size before and after
 * ReadAll.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/defer.h"

namespace trelm::base {

namespace {

// Splits at the last slash: "a/b" gives {"a", "b"}, a bare "b" gives {".", "b"}, and "/b" gives
// {"/", "b"}, because the empty text before the slash stands for the root.
std::pair<std::string, std::string> SplitDirBase(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string dir(path.substr(0, slash));
  if (dir.empty()) dir = "/";
  return {dir, std::string(path.substr(slash + 1))};
}

// A single write may take fewer bytes than offered, so the part already taken is cut from the
// front and the rest offered again. A call interrupted by a signal is repeated.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Reads fd to its end, or to one byte past `limit` when a limit is given. The `expected`
// size is taken at once: growing a string of tens of megabytes in steps copies and touches
// its memory several times over.
Result<std::string> ReadAll(int fd, const std::string& path, std::optional<std::size_t> limit,
                            std::size_t expected) {
  std::string content;
  content.reserve(expected);
  std::array<char, 65536> buffer;
  while (!limit || content.size() <= *limit) {
    std::size_t want = buffer.size();
    // Asks for at most one byte beyond the limit. With a limit of 10 the first read wants 11
    // bytes: getting 11 proves the file is too large, and the loop stops there instead of reading
    // on.
    if (limit) want = std::min(want, *limit + 1 - content.size());
    auto n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

Result<std::string> ReadWithLimit(std::string_view path, std::optional<std::size_t> limit) {
  std::string file(path);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", file, errno));
  Defer close_fd([fd] { ::close(fd); });
  // Dereferences `limit`, so it may be called only where a limit is known to be set, as both
  // callers check first.
  auto too_large = [&] {
    Error err(fmt::format("read {}: file too large (more than {} bytes)", file, *limit));
    err.WithSentinel(ErrTooLarge);
    return Fail(std::move(err));
  };
  struct stat st;
  std::size_t expected = 0;
  // Rejects an oversized regular file before reading a byte of it. The size is only a hint: pipes
  // have none and files in /proc report 0, so the content is measured again after the read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (limit && static_cast<std::uint64_t>(st.st_size) > *limit) return too_large();
    expected = static_cast<std::size_t>(st.st_size);
  }
  auto content = ReadAll(fd, file, limit, expected);
  if (content && limit && content->size() > *limit) return too_large();
  return content;
}

// Makes every folder below `path` listable and writable so it can be removed.
void OpenUp(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is left alone and folders outside
  // the tree keep their modes.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  ::chmod(path.c_str(), 0700);
  // The listing comes after the chmod, since a folder without read and search permission cannot be
  // walked.
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) OpenUp(entry.path());
}

}  // namespace

// ---- AtomicFile ----

AtomicFile::AtomicFile(std::string path, std::string temp_path, int fd, WriteOptions options)
    : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd), options_(std::move(options)) {}

// The source is left with fd_ at -1, so the descriptor has one owner and is closed once.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      options_(std::move(other.options_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Drops this object's own unfinished file first; overwriting the members would leak its
    // descriptor and leave the temporary file behind.
    Abandon();
    path_ = std::move(other.path_);
    temp_path_ = std::move(other.temp_path_);
    fd_ = std::exchange(other.fd_, -1);
    options_ = std::move(other.options_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abandon(); }

Result<AtomicFile> AtomicFile::Create(std::string_view path, const WriteOptions& options) {
  auto [dir, base] = SplitDirBase(path);
  std::string prefix = options.temp_prefix.empty() ? "." + base + "-" : options.temp_prefix;
  // With default options "/srv/state.json" gives "/srv/.state.json-XXXXXX.tmp". Staying in the
  // target's folder keeps the later rename within one directory.
  std::string pattern = dir + "/" + prefix + "XXXXXX" + options.temp_suffix;
  // Replaces the six X's inside `pattern` itself, which then holds the real name. The suffix
  // length tells it where the X's end.
  int fd = ::mkostemps(pattern.data(), static_cast<int>(options.temp_suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    // The random part is shown as "*", so the message is the same for every attempt.
    return Fail(PathError("open", dir + "/" + prefix + "*" + options.temp_suffix, errno));
  }
  return AtomicFile(std::string(path), std::move(pattern), fd, options);
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(PathError("write", temp_path_, EBADF));
  auto written = WriteAll(fd_, data, temp_path_);
  if (!written) Abandon();
  return written;
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail(PathError("close", temp_path_, EBADF));
  // Runs on every return below. After a failure it removes the temporary file; after a successful
  // rename both members are already cleared and it does nothing.
  Defer abandon([this] { Abandon(); });
  // fchmod ignores the umask, unlike a mode given when a file is created.
  if (::fchmod(fd_, static_cast<mode_t>(options_.mode)) != 0) {
    return Fail(PathError("chmod", temp_path_, errno));
  }
  if (options_.sync_file && ::fsync(fd_) != 0) return Fail(PathError("sync", temp_path_, errno));
  // fd_ is given up before the close, so that Abandon cannot close the same number again, even
  // when close reports an error.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(PathError("close", temp_path_, errno));
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    return Fail(Errorf("rename {} {}: {}", temp_path_, path_, ErrnoError(errno)));
  }
  // The temporary name no longer exists after the rename; clearing it keeps Abandon from unlinking
  // whatever might take that name later.
  temp_path_.clear();
  if (options_.sync_dir) return SyncPath(SplitDirBase(path_).first);
  return Ok();
}

// Leaves fd_ at -1 and the name empty, so a repeated call has no effect.
void AtomicFile::Abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

Status WriteFileAtomic(std::string_view path, std::string_view data, const WriteOptions& options) {
  auto file = AtomicFile::Create(path, options);
  if (!file) return Fail(file.error());
  if (auto written = file->Write(data); !written) return written;
  return file->Commit();
}

Status SyncPath(std::string_view path) {
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", name, errno));
  Defer close_fd([fd] { ::close(fd); });
  if (::fsync(fd) != 0) return Fail(PathError("sync", name, errno));
  return Ok();
}

Result<std::string> ReadFile(std::string_view path) { return ReadWithLimit(path, std::nullopt); }

Result<std::string> ReadFileLimited(std::string_view path, std::size_t max_bytes) {
  return ReadWithLimit(path, max_bytes);
}

// ---- TempDir ----

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trelm-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("TempDir: mkdtemp");
    std::abort();
  }
  path_ = std::move(pattern);
}

TempDir::~TempDir() {
  // remove_all cannot empty a locked folder, so the modes are opened first. Its errors go into
  // `ec` because a destructor must not throw.
  OpenUp(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace trelm::base
