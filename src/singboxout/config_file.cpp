#include "singboxout/config_file.h"

#include <cctype>
#include <filesystem>
#include <string>

#include "base/file.h"

namespace trelm::singboxout {
namespace {

// The name a write of ours gives its temporary file: "." + target name + "-", six
// random letters or digits, ".tmp".
bool IsOwnTemporary(std::string_view name, std::string_view target) {
  constexpr std::size_t kRandom = 6;
  constexpr std::string_view kSuffix = ".tmp";
  const std::string prefix = "." + std::string(target) + "-";
  if (name.size() != prefix.size() + kRandom + kSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(prefix.size(), kRandom)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// A crash between writing and renaming leaves a temporary file that holds the
// credential; the next write sweeps such leftovers away. Best effort: a folder that
// cannot be listed is for the write itself to report.
void RemoveStaleTemporaries(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  const std::string name = target.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    if (IsOwnTemporary(it->path().filename().string(), name)) std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

base::Status WriteConfig(std::string_view path, std::string_view document) {
  RemoveStaleTemporaries(std::filesystem::path(path));
  // Rewritten before every start of the child, which reads it at once: a crash
  // loses nothing that the next start would not write again, so no flushes.
  const base::WriteOptions options{.mode = 0600, .sync_file = false, .sync_dir = false};
  auto written = base::WriteFileAtomic(path, document, options);
  if (!written) return base::Fail(base::Errorf("写 sing-box 配置: {}", written.error()));
  return base::Ok();
}

}  // namespace trelm::singboxout
