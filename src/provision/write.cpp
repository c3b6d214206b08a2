#include "provision/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/defer.h"
#include "base/system_error.h"
#include "provision/provision.h"

namespace trelm::provision {

std::optional<std::uint64_t> FreeSpace(const std::string& dir) {
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

namespace detail {

namespace {

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Status CheckSpace(const std::string& dir, std::size_t needed,
                        const FreeSpaceProbe& free_space) {
  auto free = free_space ? free_space(dir) : std::nullopt;
  if (!free || *free >= needed) return base::Ok();
  return base::Fail(base::Errorf("{} 所在分区放不下要写入的文件(需要 {},可用 {}):{}", dir,
                                 HumanBytes(needed), HumanBytes(*free),
                                 base::Error(ErrDataDirTooSmall)));
}

base::Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace

std::string HumanBytes(std::uint64_t count) {
  constexpr std::uint64_t kKB = 1024;
  constexpr std::uint64_t kMB = 1024 * 1024;
  if (count >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(count) / kMB);
  if (count < kKB) return fmt::format("{} B", count);
  return fmt::format("{:.1f} KB", static_cast<double>(count) / kKB);
}

base::Error DescribeWriteError(const std::string& target, base::Error err) {
  if (!base::IsErrno(err, ENOSPC)) return err;
  return base::Errorf("写 {}: {};{}", target, err, ErrDataDirTooSmall.text());
}

base::Status AtomicWrite(const std::string& target, std::string_view bytes, std::uint32_t mode,
                         const FreeSpaceProbe& free_space) {
  std::string dir = DirectoryOf(target);
  if (auto space = CheckSpace(dir, bytes.size(), free_space); !space) return space;

  std::string temp = dir + "/.tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(DescribeWriteError(target, base::PathError("open", dir + "/.tmp-*", errno)));
  }
  base::Defer remove_temp([&] { ::unlink(temp.c_str()); });
  auto written = WriteAll(fd, bytes, temp);
  if (::close(fd) != 0 && written) written = base::Fail(base::PathError("close", temp, errno));
  if (!written) return base::Fail(DescribeWriteError(target, written.error()));
  if (::chmod(temp.c_str(), static_cast<mode_t>(mode)) != 0) {
    return base::Fail(base::PathError("chmod", temp, errno));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", temp, target, base::ErrnoError(errno)));
  }
  remove_temp.Dismiss();
  return base::Ok();
}

}  // namespace detail
}  // namespace trelm::provision
