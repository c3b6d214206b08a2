// What a test compares of an installed tree: every entry's kind, permission bits, owner and
// bytes, read without following links, keyed by its path below the root ("" for the root).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "base/file.h"

namespace trelm::install {

struct treeEntry {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string bytes;
  bool operator==(const treeEntry&) const = default;
};

using treeImage = std::map<std::string, treeEntry>;

inline treeEntry entryAt(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  treeEntry entry{.mode = st.st_mode, .uid = st.st_uid, .gid = st.st_gid, .bytes = {}};
  if (S_ISREG(st.st_mode)) entry.bytes = base::ReadFile(path).value_or("<unreadable>");
  if (S_ISLNK(st.st_mode)) entry.bytes = std::filesystem::read_symlink(path).string();
  return entry;
}

// Empty when nothing is at `root`.
inline treeImage imageOf(const std::string& root) {
  treeImage image;
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return image;
  image[""] = entryAt(root);
  if (!S_ISDIR(st.st_mode)) return image;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    image[std::filesystem::relative(entry.path(), root).string()] = entryAt(entry.path().string());
  }
  return image;
}

// Kinds, permission bits and bytes without the owners: a copy is root's until the step that
// gives it its owner.
using treeContent = std::map<std::string, std::pair<mode_t, std::string>>;

inline treeContent contentOf(const std::string& root) {
  treeContent out;
  for (const auto& [path, entry] : imageOf(root)) out[path] = {entry.mode, entry.bytes};
  return out;
}

inline bool present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

inline ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace trelm::install
