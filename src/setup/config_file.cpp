#include "setup/config_file.h"

#include <sys/stat.h>

#include "base/file.h"

namespace trelm::setup {

base::Result<std::string> ReadConfig(std::string_view path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Errorf("reading the config {}: {}", path, bytes.error()));
  return bytes;
}

base::Result<yaml::Document> LoadConfig(std::string_view path) {
  auto bytes = ReadConfig(path);
  if (!bytes) return base::Fail(bytes.error());
  auto document = yaml::Document::Parse(std::move(*bytes));
  if (!document) return base::Fail(base::Errorf("parsing the config {}: {}", path, document.error()));
  if (!document->root().Resolved().IsMapping()) {
    return base::Fail(base::Errorf("the config {} is not a YAML mapping", path));
  }
  return document;
}

base::Status WriteConfig(std::string_view path, std::string_view text) {
  struct stat info {};
  base::WriteOptions options;
  if (::stat(std::string(path).c_str(), &info) == 0) options.mode = info.st_mode & 07777;
  return base::WriteFileAtomic(path, text, options);
}

}  // namespace trelm::setup
