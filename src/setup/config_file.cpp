/*
 * Loads the configuration as a YAML document and replaces the file in one step. Edit and
 * EditOrEmpty take the lock, read, parse and keep the lock inside the returned object, so the
 * caller can change the document and call Write before another editor gets in. Load and Parse take
 * no lock and suit plain reading. Failures to read or to write carry a sentinel that tells callers
 * which half went wrong.
 */
#include "setup/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/defer.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "config/config.h"
#include "dirsync/dirsync.h"

namespace trelm::setup {
namespace {

base::Error Unreadable(base::Error err) { return err.WithSentinel(ErrConfigUnreadable); }
base::Error Unwritable(base::Error err) { return err.WithSentinel(ErrConfigUnwritable); }

// Create or truncate, write everything, flush, close; the first failure as it came.
base::Status WriteSynced(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, base::ErrnoError(errno)));
  // Keeps the deferred close from closing the descriptor a second time after the explicit close
  // below.
  bool closed = false;
  base::Defer close_fd([&] {
    if (!closed) ::close(fd);
  });
  // A write may take fewer bytes than offered, so the loop goes on from where the last one
  // stopped. An interrupted call is simply repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("write {}: {}", path, base::ErrnoError(errno)));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return base::Fail(base::Errorf("sync {}: {}", path, base::ErrnoError(errno)));
  // Set before the call because a failed close may already have released the descriptor, whose
  // number could by then belong to another file.
  closed = true;
  if (::close(fd) != 0) return base::Fail(base::Errorf("close {}: {}", path, base::ErrnoError(errno)));
  return base::Ok();
}

// The folder to flush after a rename: "/etc/x/config.yaml" gives "/etc/x", and a bare
// "config.yaml" gives ".".
std::string Folder(std::string_view path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

// A mapping or list also gives empty text, so callers cannot tell a missing key from an empty or
// non-scalar one.
std::string ScalarValue(const yaml::Node* node) {
  if (node == nullptr) return "";
  const yaml::Node& resolved = node->Resolved();
  return resolved.kind == yaml::Kind::kScalar ? resolved.value : "";
}

base::Result<std::string> ReadConfig(std::string_view path) {
  auto bytes = config::ReadFile(path);
  if (!bytes) return base::Fail(Unreadable(base::Errorf("reading the config {}: {}", path, bytes.error())));
  return bytes;
}

base::Result<ConfigFile> ConfigFile::Load(std::string_view path) {
  auto bytes = ReadConfig(path);
  if (!bytes) return base::Fail(bytes.error());
  return Parse(path, std::move(*bytes));
}

base::Result<ConfigFile> ConfigFile::Parse(std::string_view path, std::string bytes) {
  auto document = yaml::Document::Parse(std::move(bytes));
  if (!document) {
    return base::Fail(Unreadable(base::Errorf("parsing the config {}: {}", path, document.error())));
  }
  if (!document->has_content() || !document->root().Resolved().IsMapping()) {
    return base::Fail(Unreadable(base::Errorf("the config {} is not a YAML mapping", path)));
  }
  // New blocks in a file that shows no indentation of its own look like the first
  // configuration setup writes.
  document->set_default_indent(4);
  return ConfigFile(std::string(path), std::move(*document));
}

base::Result<ConfigFile> ConfigFile::Edit(std::string_view path) {
  // Locked before the read, so that no other lock holder can replace the file between this read
  // and the later write.
  auto lock = ConfigLock::Acquire(path);
  auto file = Load(path);
  if (!file) return file;
  // Checked after the read so that a read error is the one reported.
  if (!lock) return base::Fail(lock.error());
  file->lock_ = std::move(*lock);
  return file;
}

base::Result<ConfigFile> ConfigFile::EditOrEmpty(std::string_view path) {
  auto lock = ConfigLock::Acquire(path);
  if (!lock) return base::Fail(lock.error());
  auto bytes = config::ReadFile(path);
  // Just a missing file may count as empty. Treating, say, a permission error that way would let
  // the next write replace an existing configuration.
  if (!bytes && !base::IsErrno(bytes.error(), ENOENT)) {
    return base::Fail(Unreadable(base::Errorf("reading the config {}: {}", path, bytes.error())));
  }
  const bool blank = !bytes || base::TrimSpace(*bytes).empty();
  // "{}" is a mapping and passes Parse, which refuses a document without content.
  auto file = blank ? Parse(path, "{}\n") : Parse(path, std::move(*bytes));
  if (!file) return file;
  file->lock_ = std::move(*lock);
  return file;
}

base::Status ConfigFile::Write() const { return WriteConfigBytes(path_, document_.text()); }

base::Status WriteConfigBytes(std::string_view path, std::string_view bytes) {
  const std::string side = std::string(path) + ".tmp";
  if (auto written = WriteSynced(side, bytes); !written) {
    return base::Fail(Unwritable(base::Errorf("writing the config {}: {}", side, written.error())));
  }
  if (std::rename(side.c_str(), std::string(path).c_str()) != 0) {
    // Saved first, because removing the side file can change errno.
    const int err = errno;
    std::remove(side.c_str());
    return base::Fail(Unwritable(base::Errorf("replacing the config {}: {}", path, base::ErrnoError(err))));
  }
  // The rename survives a power loss once the folder is flushed too. If this step fails, the new
  // file is already in place although an error is returned.
  if (auto synced = dirsync::Sync(Folder(path)); !synced) {
    return base::Fail(Unwritable(base::Errorf("syncing the config directory: {}", synced.error())));
  }
  return base::Ok();
}

}  // namespace trelm::setup
