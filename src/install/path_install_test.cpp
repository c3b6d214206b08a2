/*
 * Runs the install transaction against a file system held in a map, passed to PrepareMacOSInstall
 * through the options. The fixture and the transaction share one memFileOps object, so a test can
 * read the resulting nodes directly. The cases cover an update that is activated and then undone,
 * the undoing of a first install, leftovers from another run, and a preparation that fails
 * halfway. Most compare the state before and after, or check that no transaction path is left.
 */
#include "install/path_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "base/system_error.h"
#include "install/install_paths.h"
#include "install/macos_package.h"

namespace trelm::install {
namespace {

const std::string kID = "20261217T100000-1.2.4";

// A file system in memory: full paths to entries, "/" always present.
class memFileOps final : public FileOps {
 public:
  // The defaulted comparison covers mode, owner, group and data, so comparing two Below maps
  // checks all of them at once.
  struct node {
    mode_t mode = 0;
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    std::string data;
    bool operator==(const node&) const = default;
  };
  // FileOps declares its operations const, so the map must be mutable for them to change it.
  mutable std::map<std::string, node> nodes{{"/", node{.mode = S_IFDIR | 0755}}};

  base::Status Chmod(const std::string& path, mode_t mode) const override {
    auto* n = find(path);
    if (n == nullptr) return missing("chmod", path);
    // The file type bits stay and the permission bits are replaced: a regular file at 0644 given
    // 0755 remains a regular file.
    n->mode = (n->mode & S_IFMT) | (mode & 07777);
    return base::Ok();
  }
  base::Status Chown(const std::string& path, std::int64_t uid, std::int64_t gid) const override {
    auto* n = find(path);
    if (n == nullptr) return missing("chown", path);
    n->uid = uid;
    n->gid = gid;
    return base::Ok();
  }
  base::Result<fileInfo> Lstat(const std::string& path) const override {
    auto* n = find(path);
    if (n == nullptr) return missing("lstat", path);
    return fileInfo{.mode = n->mode};
  }
  // Creates missing parents first, and the recursion ends at the latest at the root, which is
  // present from the start. A directory that exists keeps its mode, and a file in the way gives
  // ENOTDIR.
  base::Status MkdirAll(const std::string& path, mode_t mode) const override {
    const std::string clean = cleanPath(path);
    if (auto* n = find(clean)) {
      return (n->mode & S_IFMT) == S_IFDIR ? base::Ok() : base::Fail(base::PathError("mkdir", clean, ENOTDIR));
    }
    if (auto parent = MkdirAll(pathDir(clean), mode); !parent) return parent;
    nodes[clean] = node{.mode = S_IFDIR | (mode & 07777)};
    return base::Ok();
  }
  base::Result<std::vector<dirEntry>> ReadDir(const std::string& path) const override {
    if (find(path) == nullptr) return missing("open", path);
    std::vector<dirEntry> out;
    for (const auto& [p, n] : nodes) {
      // An entry is a direct child when its parent is the given path. The root is excluded so that
      // it is not listed as its own child.
      if (p != "/" && pathDir(p) == cleanPath(path)) out.push_back({.name = pathBase(p), .dir = S_ISDIR(n.mode)});
    }
    return out;
  }
  base::Result<std::string> ReadFile(const std::string& path) const override {
    auto* n = find(path);
    if (n == nullptr) return missing("open", path);
    return n->data;
  }
  base::Status RemoveAll(const std::string& path) const override {
    const std::string clean = cleanPath(path);
    // A path with no entries erases nothing and still succeeds, which the transaction's cleanup
    // needs. The root itself is never erased.
    std::erase_if(nodes, [&](const auto& item) { return item.first != "/" && pathContains(clean, item.first); });
    return base::Ok();
  }
  base::Status Rename(const std::string& from, const std::string& to) const override {
    const std::string a = cleanPath(from);
    const std::string b = cleanPath(to);
    if (find(a) == nullptr) return missing("rename", a);
    if (find(pathDir(b)) == nullptr) return missing("rename", b);
    // The moved nodes are collected before either side is erased. With a as /s/app and b as
    // /d/app, the node /s/app/x becomes /d/app/x. The target must be emptied first because merge
    // keeps a key that already exists. A non-empty target directory is therefore replaced here,
    // where POSIX rename would refuse.
    std::map<std::string, node> moved;
    for (const auto& [p, n] : nodes) {
      if (pathContains(a, p)) moved[b + p.substr(a.size())] = n;
    }
    (void)RemoveAll(a);
    (void)RemoveAll(b);
    nodes.merge(moved);
    return base::Ok();
  }
  base::Status SyncDir(const std::string& path) const override {
    return find(path) == nullptr ? missing("sync", path) : base::Ok();
  }
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) const override {
    const std::string clean = cleanPath(path);
    if (find(pathDir(clean)) == nullptr) return missing("open", clean);
    // Writing makes a new node with owner and group 0, even over an existing file, so a later
    // check for owner 501 shows that ownership was really set.
    nodes[clean] = node{.mode = S_IFREG | (mode & 07777), .data = std::string(data)};
    return base::Ok();
  }

  // The entries at and below `root`, keyed by their path below it.
  std::map<std::string, node> Below(const std::string& root) const {
    std::map<std::string, node> out;
    for (const auto& [p, n] : nodes) {
      // The root gets the empty key, so adding a key to the root path gives the full path back.
      if (pathContains(root, p)) out[p.substr(root.size())] = n;
    }
    return out;
  }

 private:
  node* find(const std::string& path) const {
    auto it = nodes.find(cleanPath(path));
    return it == nodes.end() ? nullptr : &it->second;
  }
  static std::unexpected<base::Error> missing(std::string_view op, const std::string& path) {
    return base::Fail(base::PathError(op, path, ENOENT));
  }
};

class PathInstallTest : public ::testing::Test {
 protected:
  // These parents must exist because WriteFile, Rename and SyncDir here fail when the folder they
  // need is missing.
  void SetUp() override {
    ASSERT_TRUE(ops->MkdirAll("/usr/local/bin", 0755));
    ASSERT_TRUE(ops->MkdirAll("/Users/alice/Applications", 0755));
    ASSERT_TRUE(ops->MkdirAll("/var/lib/trelm/update", 0700));
  }
  // The modes differ from the 0755 the installer sets on folders and on the command, so a restore
  // that lost the old modes would show. The launcher keeps owner 0, which is also what a rewritten
  // file gets here, so its comparison after the restore holds.
  void WriteOld() {
    ASSERT_TRUE(ops->WriteFile("/usr/local/bin/trelm", "old launcher", 0751));
    ASSERT_TRUE(ops->MkdirAll(kApp + "/Contents/Resources", 0750));
    ASSERT_TRUE(ops->WriteFile(kApp + "/Contents/Info.plist", "old plist", 0640));
    ASSERT_TRUE(ops->WriteFile(kApp + "/Contents/Resources/x", "old x", 0600));
    for (const auto& [p, n] : ops->Below(kApp)) ASSERT_TRUE(ops->Chown(kApp + p, 501, 20));
  }
  InstallOptions Options() {
    return InstallOptions{.CLIDestination = "/usr/local/bin/trelm",
                          .AppDestination = kApp,
                          .AppUID = 501,
                          .AppGID = 20,
                          .SnapshotDir = "/var/lib/trelm/update/snapshots/" + kID,
                          .StagingDir = "/var/lib/trelm/update/staging/" + kID,
                          .fileOps = ops,
                          .consoleUser = [] {
                            return base::Result<macOSConsoleUser>(macOSConsoleUser{.uid = 501, .gid = 20, .home = "/Users/alice"});
                          }};
  }
  static MacOSPayload Payload() {
    return MacOSPayload{.CLI = "new launcher",
                        .Menu = {{"Contents/Info.plist", "new plist"},
                                 {"Contents/MacOS/TrelmMenu", "new menu"},
                                 {"Contents/Resources/trelm-cli", "new cli"}}};
  }
  void ExpectNoSideEntries() {
    for (const auto& path : installTransactionPaths(Options())) EXPECT_FALSE(ops->Lstat(path)) << path;
  }

  const std::string kApp = "/Users/alice/Applications/Trelm.app";
  std::shared_ptr<memFileOps> ops = std::make_shared<memFileOps>();
};

TEST_F(PathInstallTest, ActivatesThenPutsTheSnapshotBack) {
  WriteOld();
  const auto cli_before = ops->Below("/usr/local/bin/trelm");
  const auto app_before = ops->Below(kApp);
  auto tx = PrepareMacOSInstall(Options(), Payload());
  ASSERT_TRUE(tx) << tx.error().message();
  // Preparing may read the installed bundle but must not change it.
  EXPECT_EQ(ops->Below(kApp), app_before);
  ASSERT_TRUE(tx->Activate());
  EXPECT_EQ(*ops->ReadFile("/usr/local/bin/trelm"), "new launcher");
  for (const auto& [key, data] : Payload().Menu) {
    const auto& n = ops->nodes.at(kApp + "/" + key);
    EXPECT_EQ(n.data, data);
    EXPECT_EQ(n.mode & 07777, MacOSAppFileMode(key)) << key;
    EXPECT_EQ(n.uid, 501) << key;
  }
  ASSERT_TRUE(tx->Restore());
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(ops->Below("/usr/local/bin/trelm"), cli_before);
  EXPECT_EQ(ops->Below(kApp), app_before);
  ExpectNoSideEntries();
  // A second Commit finds nothing left to remove and must still succeed.
  EXPECT_TRUE(tx->Commit());
}

// Nothing is installed beforehand, so undoing the update means deleting both destinations, not
// copying a snapshot back.
TEST_F(PathInstallTest, RestoreOfAFreshInstallRemovesCommandAndBundle) {
  auto tx = PrepareMacOSInstall(Options(), Payload());
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->Activate());
  ASSERT_TRUE(tx->Restore());
  EXPECT_FALSE(ops->Lstat("/usr/local/bin/trelm"));
  EXPECT_FALSE(ops->Lstat(kApp));
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(tx->Commit());
  ExpectNoSideEntries();
}

TEST_F(PathInstallTest, RefusesToStartOverAnyLeftoverSideEntry) {
  for (const auto& path : installTransactionPaths(Options())) {
    ASSERT_TRUE(ops->MkdirAll(path, 0700));
    auto tx = PrepareMacOSInstall(Options(), Payload());
    ASSERT_FALSE(tx) << path;
    EXPECT_EQ(tx.error().message(), "macOS install transaction path already exists \"" + path + "\"");
    // Removing the entry leaves the next round with a single leftover, so each path is shown to
    // block the install by itself.
    ASSERT_TRUE(ops->RemoveAll(path));
  }
}

// The old launcher is valid and is copied to the snapshot before the plain file at the bundle path
// makes preparation fail, so the cleanup has real entries to remove.
TEST_F(PathInstallTest, AFailedPreparationCleansUp) {
  ASSERT_TRUE(ops->WriteFile("/usr/local/bin/trelm", "old", 0755));
  ASSERT_TRUE(ops->WriteFile(kApp, "not a folder", 0644));
  auto tx = PrepareMacOSInstall(Options(), Payload());
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "existing app is not a directory");
  ExpectNoSideEntries();
}

}  // namespace
}  // namespace trelm::install
