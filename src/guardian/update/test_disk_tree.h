// What is on disk under some folders, entry by entry (kind and mode, owner, inode, and the
// bytes of a file or the target of a link, links never followed), so that an update test can
// show that a refused input or a stopped recovery changed nothing, or only what it may.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/file.h"

namespace trelm::guardian::testing {

using diskTree = std::map<std::string, std::string>;

inline std::string DescribeEntry(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::string out = fmt::format("{:o} {}:{} inode {}", st.st_mode, st.st_uid, st.st_gid, st.st_ino);
  if (S_ISLNK(st.st_mode)) out += " -> " + std::filesystem::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) out += " " + base::Sha256Hex(base::ReadFile(path.string()).value_or("?"));
  return out;
}

// Every entry under each folder, the folders themselves included.
inline diskTree DiskTree(const std::vector<std::string>& folders) {
  diskTree out;
  for (const auto& folder : folders) {
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, missing))) continue;
    out[folder] = DescribeEntry(folder);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder))) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      out[entry.path().string()] = DescribeEntry(entry.path());
    }
  }
  return out;
}

// The entries that appeared, went or changed, one a line; empty when none did.
inline std::string TreeChanges(const diskTree& before, const diskTree& after) {
  std::string out;
  for (const auto& [path, was] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      out += fmt::format("gone: {} ({})\n", path, was);
    } else if (now->second != was) {
      out += fmt::format("changed: {} ({} -> {})\n", path, was, now->second);
    }
  }
  for (const auto& [path, now] : after) {
    if (!before.contains(path)) out += fmt::format("new: {} ({})\n", path, now);
  }
  return out;
}

// The part of a tree at or below `top`.
inline diskTree Below(const diskTree& tree, const std::string& top) {
  diskTree out;
  for (const auto& [path, what] : tree) {
    if (path == top || path.starts_with(top + "/")) out[path] = what;
  }
  return out;
}

}  // namespace trelm::guardian::testing
