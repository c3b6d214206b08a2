#include <sys/stat.h>

#include <cerrno>

#include "base/dir.h"
#include "provision/provision.h"
#include "provision/write.h"

namespace trelm::provision {

namespace {

// Only a file that is certainly absent is written: one the list refresh replaced, or one
// that cannot be examined, stays as it is.
base::Status WriteIfMissing(const std::string& path, std::string_view bytes,
                            const Environment& env) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return base::Ok();
  return detail::AtomicWrite(path, bytes, 0644, env.free_space);
}

}  // namespace

std::string ChinaDomainPath(std::string_view data_dir) {
  return std::string(data_dir) + "/china_domain.txt";
}

base::Result<ListPaths> EnsureLists(const std::string& data_dir, std::string_view domain_list,
                                    std::string_view cidr4_list, const Environment& env) {
  if (auto made = base::MkdirAll(data_dir, 0755); !made) return base::Fail(made.error());
  ListPaths paths{.domain = ChinaDomainPath(data_dir), .cidr4 = data_dir + "/china_cidr4.txt"};
  if (auto written = WriteIfMissing(paths.domain, domain_list, env); !written) {
    return base::Fail(written.error());
  }
  if (auto written = WriteIfMissing(paths.cidr4, cidr4_list, env); !written) {
    return base::Fail(written.error());
  }
  return paths;
}

}  // namespace trelm::provision
