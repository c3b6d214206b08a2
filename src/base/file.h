// Files: atomic replacement of a file (temporary file in the same folder, write, flush, mode,
// rename, folder flush), bounded reads, and a temporary folder for tests. System-call
// failures are PathError()s (base/system_error.h): test them with IsErrno(err, ENOENT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/system_error.h"

namespace trelm::base {

inline const Sentinel ErrTooLarge{"file too large"};

struct WriteOptions {
  // Permission bits of the written file, set exactly (the umask does not apply).
  std::uint32_t mode = 0600;
  // Flush the file's bytes to disk before the rename.
  bool sync_file = true;
  // Flush the folder after the rename, so the rename survives a crash.
  bool sync_dir = true;
  // The temporary file is <folder>/<temp_prefix><random><temp_suffix>; an empty prefix means
  // "." followed by the target's name and "-".
  std::string temp_prefix;
  std::string temp_suffix = ".tmp";
};

// Replaces `path` with `data` atomically: readers see the old file or the new one. On any
// failure the temporary file is removed and the target is left as it was.
Status WriteFileAtomic(std::string_view path, std::string_view data,
                       const WriteOptions& options = {});

// The same in steps, for content written piece by piece:
//   auto file = AtomicFile::Create(path, options); file->Write(...); file->Commit();
// Destroying an uncommitted AtomicFile removes its temporary file.
class AtomicFile {
 public:
  // Creates the temporary file: "open <temp path>: <reason>" on failure.
  static Result<AtomicFile> Create(std::string_view path, const WriteOptions& options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::string& temp_path() const { return temp_path_; }
  Status Write(std::string_view data);
  // Flush (when asked), mode, close, rename over the target, folder flush (when asked).
  // Any failure removes the temporary file; the AtomicFile is spent either way.
  Status Commit();
  // Removes the temporary file without touching the target.
  void Abandon();

 private:
  AtomicFile(std::string path, std::string temp_path, int fd, WriteOptions options);
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  WriteOptions options_;
};

// Flushes a directory (or file) to disk: "sync <path>: <reason>"; opening errors as "open".
Status SyncPath(std::string_view path);

Result<std::string> ReadFile(std::string_view path);
// Reads at most max_bytes; a larger file fails with ErrTooLarge:
// "read <path>: file too large (more than <max_bytes> bytes)".
Result<std::string> ReadFileLimited(std::string_view path, std::size_t max_bytes);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
// Meant for tests; aborts when the folder cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace trelm::base
