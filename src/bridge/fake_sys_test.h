// For the launcher's tests: a file tree in memory with owners, modes and symbolic links,
// seen through the launcher's Sys table.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/system_error.h"
#include "bridge/sys.h"

namespace trelm::bridge {

class FakeTree {
 public:
  struct Node {
    std::uint32_t mode = 0;
    uid_t uid = 0;
    std::string link;  // the target of a symbolic link
    bool no_status = false;
  };

  FakeTree() { Dir("/"); }

  // A folder (and root-owned 0755 parents where missing).
  FakeTree& Dir(const std::string& path, std::uint32_t mode = 0755, uid_t uid = 0) {
    Parents(path);
    nodes_[path] = Node{.mode = S_IFDIR | mode, .uid = uid};
    return *this;
  }
  FakeTree& File(const std::string& path, std::uint32_t mode = 0755, uid_t uid = 0) {
    Parents(path);
    nodes_[path] = Node{.mode = S_IFREG | mode, .uid = uid};
    return *this;
  }
  FakeTree& Fifo(const std::string& path) {
    Parents(path);
    nodes_[path] = Node{.mode = S_IFIFO | 0755};
    return *this;
  }
  FakeTree& Link(const std::string& path, const std::string& target) {
    Parents(path);
    nodes_[path] = Node{.mode = S_IFLNK | 0777, .link = target};
    return *this;
  }
  FakeTree& WithoutStatus(const std::string& path) {
    nodes_.at(path).no_status = true;
    return *this;
  }
  FakeTree& Remove(const std::string& path) {
    nodes_.erase(path);
    return *this;
  }

  Sys sys() const {
    return Sys{
        .Stat = [this](const std::string& path) -> base::Result<FileInfo> {
          auto resolved = Resolve(path);
          if (!resolved) return base::Fail(resolved.error());
          const Node& node = nodes_.at(*resolved);
          return FileInfo{.mode = node.mode, .has_status = !node.no_status, .uid = node.uid};
        },
        .Lstat = [this](const std::string& path) -> base::Result<FileInfo> {
          auto at = Own(path);
          if (!at) return base::Fail(at.error());
          const Node& node = nodes_.at(*at);
          return FileInfo{.mode = node.mode, .has_status = !node.no_status, .uid = node.uid};
        },
        .Readlink = [this](const std::string& path) -> base::Result<std::string> {
          auto at = Own(path);
          if (!at) return base::Fail(at.error());
          const Node& node = nodes_.at(*at);
          if (!S_ISLNK(node.mode)) return base::Fail(base::PathError("readlink", path, EINVAL));
          return node.link;
        },
        .OwnerUID = [](const FileInfo& info) -> std::optional<uid_t> {
          if (!info.has_status) return std::nullopt;
          return info.uid;
        },
    };
  }

 private:
  void Parents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      nodes_.try_emplace(path.substr(0, slash), Node{.mode = S_IFDIR | 0755});
    }
  }

  // The entry itself: its folder resolved, its last component not followed.
  base::Result<std::string> Own(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return Resolve(path);
    auto folder = Resolve(slash == 0 ? "/" : path.substr(0, slash));
    if (!folder) return folder;
    const std::string at = (*folder == "/" ? "" : *folder) + path.substr(slash);
    if (!nodes_.contains(at)) return base::Fail(base::PathError("lstat", at, ENOENT));
    return at;
  }

  // Every component resolved, links (relative to their folder) followed, at most 40 of them.
  base::Result<std::string> Resolve(const std::string& path) const {
    std::vector<std::string> pending;
    for (std::size_t from = 1; from <= path.size();) {
      std::size_t slash = path.find('/', from);
      if (slash == std::string::npos) slash = path.size();
      if (slash > from) pending.push_back(path.substr(from, slash - from));
      from = slash + 1;
    }
    std::vector<std::string> done;
    int links = 0;
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
      const std::string part = pending.back();
      pending.pop_back();
      if (part == ".") continue;
      if (part == "..") {
        if (!done.empty()) done.pop_back();
        continue;
      }
      done.push_back(part);
      const std::string at = Joined(done);
      auto node = nodes_.find(at);
      if (node == nodes_.end()) return base::Fail(base::PathError("lstat", at, ENOENT));
      if (!S_ISLNK(node->second.mode)) continue;
      if (++links > 40) return base::Fail(base::PathError("lstat", at, ELOOP));
      done.pop_back();
      const std::string& target = node->second.link;
      if (target.starts_with('/')) done.clear();
      std::vector<std::string> parts;
      for (std::size_t from = 0; from <= target.size();) {
        std::size_t slash = target.find('/', from);
        if (slash == std::string::npos) slash = target.size();
        if (slash > from) parts.push_back(target.substr(from, slash - from));
        from = slash + 1;
      }
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
    }
    return Joined(done);
  }

  static std::string Joined(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string joined;
    for (const auto& part : parts) joined += "/" + part;
    return joined;
  }

  std::map<std::string, Node> nodes_;
};

}  // namespace trelm::bridge
