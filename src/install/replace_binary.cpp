/*
 * Installs an executable by filling a temporary file beside the target and renaming it over the
 * target. ReplaceBinary and copyExecutable differ in the fill function they hand to
 * writeExecutable, which makes the folder, creates the file, runs the fill and commits.
 * SelfInstall finds the running program's path and passes it through selfInstallTo to
 * copyExecutable. Each failure is worded for the step it happened in.
 */
#include "install/replace_binary.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/defer.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/system_error.h"
#include "install/guardian_unit.h"

namespace trelm::install {
namespace {

// Fills the temporary file; its failure is already worded for the step.
using fillFunc = std::function<base::Status(base::AtomicFile& file)>;

// Gives "/usr/local/bin" for "/usr/local/bin/trelm", "/" for "/trelm" and "." for a bare "trelm",
// so the result is never empty.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The commit's failure under the name of its step: the shared atomic writer words each step
// with the system call that failed.
base::Error commitFailure(const std::string& target, base::Error cause) {
  // The step is recognised by the start of the message, so these prefixes must stay in line with
  // the writer's wording. Whatever matches none of them, such as a failed rename, is reported as
  // the replacement.
  const std::string_view text = cause.message();
  if (text.starts_with("chmod ")) return base::Errorf("chmod: {}", cause);
  if (text.starts_with("sync ")) return base::Errorf("落盘新二进制: {}", cause);
  if (text.starts_with("close ")) return base::Errorf("刷写临时文件: {}", cause);
  return base::Errorf("替换 {}(需 root?): {}", target, cause);
}

base::Status writeExecutable(const std::string& target, const fillFunc& fill) {
  const std::string folder = folderOf(target);
  if (auto made = base::MkdirAll(folder, 0755); !made) {
    return base::Fail(base::Errorf("建目录 {}(需 root?): {}", folder, made.error()));
  }
  base::WriteOptions options;
  options.mode = 0755;
  options.temp_prefix = ".trelm-";
  options.temp_suffix = "";
  // The folder flush is kept out of the commit because it runs separately below, where its failure
  // is ignored instead of failing the install.
  options.sync_dir = false;
  auto file = base::AtomicFile::Create(target, options);
  if (!file) {
    return base::Fail(base::Errorf("建临时文件于 {}(需 root?): {}", folder, file.error()));
  }
  // Returning before Commit leaves the target untouched. The fill's error passes through unchanged
  // because it already names its step.
  if (auto filled = fill(*file); !filled) return filled;
  if (auto committed = file->Commit(); !committed) {
    return base::Fail(commitFailure(target, committed.error()));
  }
  // The rename is done; a folder that cannot be flushed only risks the old name after a
  // power loss, which the next install repairs.
  (void)base::SyncPath(folder);
  return base::Ok();
}

base::Status copyFrom(int source_fd, const std::string& source, base::AtomicFile& file) {
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const auto n = ::read(source_fd, buffer.data(), buffer.size());
    // A read interrupted by a signal moved no data and is simply repeated. Zero bytes means end of
    // file, and a short read writes just the n bytes received.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("复制 trelm: {}", base::PathError("read", source, errno)));
    if (n == 0) return base::Ok();
    if (auto wrote = file.Write({buffer.data(), static_cast<std::size_t>(n)}); !wrote) {
      return base::Fail(base::Errorf("复制 trelm: {}", wrote.error()));
    }
  }
}

}  // namespace

base::Status ReplaceBinary(const std::string& target, std::string_view bytes) {
  // The lambda holds a view, which is enough because the fill runs before writeExecutable returns.
  return writeExecutable(target, [bytes](base::AtomicFile& file) -> base::Status {
    if (auto wrote = file.Write(bytes); !wrote) {
      return base::Fail(base::Errorf("写新二进制: {}", wrote.error()));
    }
    return base::Ok();
  });
}

base::Status copyExecutable(const std::string& source, const std::string& target) {
  // The source is opened before anything is made at the target, so a missing source creates
  // neither folder nor temporary file.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Errorf("读 {}: {}", source, base::PathError("open", source, errno)));
  }
  base::Defer close_fd([fd] { ::close(fd); });
  return writeExecutable(target, [&](base::AtomicFile& file) { return copyFrom(fd, source, file); });
}

std::string selfExecutablePath(std::string_view reported, std::string_view working_dir) {
  if (reported.empty()) return {};
  if (reported.starts_with('/')) return std::string(reported);
  // Joining "/home/u" with "./trelm" would keep the dot in the path; without the prefix it becomes
  // "/home/u/trelm".
  if (reported.starts_with("./")) reported.remove_prefix(2);
  return (std::filesystem::path(working_dir) / reported).string();
}

base::Result<std::string> selfInstallTo(std::string_view self, const std::string& target) {
  if (self.empty()) {
    return base::Fail(
        base::Errorf("定位自身可执行文件: {}", base::Error("cannot find executable path")));
  }
  // The paths are compared as text, so another spelling of the target's path still leads to a
  // copy.
  if (self == target) return target;
  if (auto copied = copyExecutable(std::string(self), target); !copied) {
    return base::Fail(copied.error());
  }
  return target;
}

base::Result<std::string> SelfInstall() {
  std::error_code unreadable;
  const auto reported = std::filesystem::read_symlink("/proc/self/exe", unreadable);
  std::error_code no_working_dir;
  const auto working = std::filesystem::current_path(no_working_dir);
  // If either lookup fails the path stays empty, which selfInstallTo turns into an error.
  const std::string self = unreadable || no_working_dir
                               ? std::string()
                               : selfExecutablePath(reported.string(), working.string());
  return selfInstallTo(self, std::string(kLegacyExecutable));
}

}  // namespace trelm::install
