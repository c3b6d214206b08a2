#include "report/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/dir.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "report/names.h"

namespace trelm::report {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::WriteOptions ReportWrite(std::string_view name) {
  return base::WriteOptions{.mode = 0600, .temp_prefix = "." + std::string(name) + ".", .temp_suffix = ".tmp"};
}

}  // namespace

Store::Store(std::string dir, int keep) : dir_(std::move(dir)), keep_(keep) {}

std::string Store::PathOf(std::string_view name) const { return dir_ + "/" + std::string(name); }

base::Result<PutResult> Store::Put(const Bundle& bundle, base::TimePoint now) const {
  if (auto made = base::MkdirAll(dir_, 0700); !made) return base::Fail(made.error());
  std::string name = detail::Stamp(now) + "-" + detail::safeSignature(bundle.Signature) + ".json";
  auto bytes = EncodeBundle(bundle);
  if (!bytes) return base::Fail(bytes.error());
  if (auto written = base::WriteFileAtomic(PathOf(name), *bytes, ReportWrite(name)); !written) {
    return base::Fail(written.error());
  }
  return PutResult{.Name = name, .Pruned = Prune()};
}

base::Result<bool> Store::Rewrite(std::string_view name, const Bundle& bundle) const {
  if (!detail::IsPlainName(name) || detail::StateOfName(name) != kPending) return base::Fail(ErrBadReportName);
  std::string path = PathOf(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto bytes = EncodeBundle(bundle);
  if (!bytes) return base::Fail(bytes.error());
  if (auto written = base::WriteFileAtomic(path, *bytes, ReportWrite(name)); !written) {
    return base::Fail(written.error());
  }
  return true;
}

base::Result<std::vector<Entry>> Store::List() const {
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<Entry>{};
    return base::Fail(base::PathError("open", dir_, errno));
  }
  std::vector<Entry> entries;
  while (const dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (!name.ends_with(".json") || name.starts_with('.') || name == kRateFile) continue;
    std::string path = PathOf(name);
    if (IsDirectory(path)) continue;
    entries.push_back(Entry{.Name = name,
                            .Path = path,
                            .State = std::string(detail::StateOfName(name)),
                            .At = detail::ParseStamp(name.substr(0, name.find('-')))});
  }
  ::closedir(dir);
  std::ranges::sort(entries, {}, &Entry::Name);
  return entries;
}

base::Result<std::vector<Entry>> Store::Pending() const {
  auto all = List();
  if (!all) return all;
  std::erase_if(*all, [](const Entry& e) { return e.State != kPending; });
  return all;
}

base::Result<std::string> Store::Read(std::string_view name) const {
  if (!detail::IsPlainName(name)) return base::Fail(ErrBadReportName);
  return base::ReadFileLimited(PathOf(name), kMaxReportBytes);
}

base::Status Store::MarkSent(std::string_view name) const { return Mark(name, kSentSuffix); }
base::Status Store::MarkRejected(std::string_view name) const { return Mark(name, kRejectedSuffix); }

base::Status Store::Mark(std::string_view name, std::string_view suffix) const {
  // The same names Read refuses, so a marked name never leaves the folder.
  if (!detail::IsPlainName(name)) return base::Fail(ErrBadReportName);
  if (!name.ends_with(".json") || detail::StateOfName(name) != kPending) {
    return base::Fail(base::Errorf("report {} is not pending", base::Quote(name)));
  }
  std::string target = std::string(name.substr(0, name.size() - 5)) + std::string(suffix);
  std::string from = PathOf(name), to = PathOf(target);
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::PathError("rename", from, errno));
  return base::Ok();
}

base::Status Store::Prune() const {
  auto entries = List();
  if (!entries) return base::Fail(entries.error());
  for (std::size_t i = 0; keep_ >= 0 && entries->size() - i > static_cast<std::size_t>(keep_); ++i) {
    const std::string& path = (*entries)[i].Path;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  }
  return base::Ok();
}

}  // namespace trelm::report
