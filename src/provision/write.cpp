/*
 * Replaces a file by comparing its new size with the free space and then handing the bytes to the
 * shared atomic writer. The space can still run out after the check, so AtomicWrite also passes a
 * writer failure through DescribeWriteError, and both paths end with the same data-directory hint.
 */
#include "provision/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/system_error.h"
#include "provision/provision.h"

namespace trelm::provision {

std::optional<std::uint64_t> FreeSpace(const std::string& dir) {
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  // The cast widens the block count before the multiplication, which could otherwise overflow
  // where these fields have 32 bits.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

namespace detail {

namespace {

// "brook" gives ".", "/data/brook" gives "/data", and "/brook" needs its own case because the cut
// would leave an empty string.
std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Status CheckSpace(const std::string& dir, std::size_t needed,
                        const FreeSpaceProbe& free_space) {
  // An empty probe function counts as unknown space, and unknown space does not block the write.
  auto free = free_space ? free_space(dir) : std::nullopt;
  if (!free || *free >= needed) return base::Ok();
  return base::Fail(base::Errorf("{} 所在分区放不下要写入的文件(需要 {},可用 {}):{}", dir,
                                 HumanBytes(needed), HumanBytes(*free),
                                 base::Error(ErrDataDirTooSmall)));
}

}  // namespace

std::string HumanBytes(std::uint64_t count) {
  constexpr std::uint64_t kKB = 1024;
  constexpr std::uint64_t kMB = 1024 * 1024;
  if (count >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(count) / kMB);
  if (count < kKB) return fmt::format("{} B", count);
  return fmt::format("{:.1f} KB", static_cast<double>(count) / kKB);
}

// The original error stays an argument of the new one, so IsErrno still finds ENOSPC in it.
base::Error DescribeWriteError(const std::string& target, base::Error err) {
  if (!base::IsErrno(err, ENOSPC)) return err;
  return base::Errorf("写 {}: {};{}", target, err, ErrDataDirTooSmall.text());
}

base::Status AtomicWrite(const std::string& target, std::string_view bytes, std::uint32_t mode,
                         const FreeSpaceProbe& free_space) {
  std::string dir = DirectoryOf(target);
  if (auto space = CheckSpace(dir, bytes.size(), free_space); !space) return space;
  base::WriteOptions options;
  options.mode = mode;
  options.temp_prefix = ".tmp-";
  options.temp_suffix = "";
  auto written = base::WriteFileAtomic(target, bytes, options);
  if (!written) return base::Fail(DescribeWriteError(target, written.error()));
  return base::Ok();
}

}  // namespace detail
}  // namespace trelm::provision
