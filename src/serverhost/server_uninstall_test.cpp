/*
 * Runs serverUninstall on real files in a temp folder, while the service removals are lambdas that
 * only log their names, so a test can check both which services were asked to go and which files
 * are left. The cases are a full run and its repeat, a refusal without root, a failed server
 * removal that ends the run, and a file that cannot be deleted, which costs only a warning.
 */
#include "serverhost/server_uninstall.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/dir.h"
#include "base/file.h"

namespace trelm::serverhost {
namespace {

// `dir` has to be declared before `shares`, which is built from it. Deps() hands out lambdas and
// pointers into this object, so it must outlive the deps taken from it.
struct UninstallHost {
  base::TempDir dir;
  std::string shares = dir.Join("shares");
  std::vector<std::string> calls;
  bool reload_fails = false;
  std::ostringstream out, err;

  UninstallHost() {
    EXPECT_TRUE(base::MkdirAll(shares + "/kept.yaml.d", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(dir.Join("sbserver.json"), "{}"));
    EXPECT_TRUE(base::WriteFileAtomic(dir.Join("server.yaml"), "type: brook\n"));
    EXPECT_TRUE(base::WriteFileAtomic(shares + "/bob.yaml", "type: brook\nlisten: :10001\npassword: p\n"));
    EXPECT_TRUE(base::WriteFileAtomic(shares + "/alice.yaml", "type: reality\nlink: vless://u@h:443\n"));
    // These bytes do not read as a config, so the share's type stays unknown and its service must
    // still be removed.
    EXPECT_TRUE(base::WriteFileAtomic(shares + "/torn.yaml", "\x01\x02"));
    EXPECT_TRUE(base::WriteFileAtomic(shares + "/notes.txt", "mine"));
  }
  serverUninstallDeps Deps() {
    // running_as_root keeps its default, which returns true, so the tests do not depend on the
    // user who runs them.
    return {.core_doc_path = dir.Join("sbserver.json"),
            .config_path = dir.Join("server.yaml"),
            .share_dir = shares,
            .uninstall_server = [this]() -> base::Status {
              calls.push_back("server");
              if (reload_fails) return base::Fail(base::Error("systemctl daemon-reload: exit status 1"));
              return base::Ok();
            },
            .uninstall_share = [this](std::string_view name) { calls.push_back("share " + std::string(name)); return base::Status(); },
            .uninstall_sync_store = [this] { calls.push_back("sync-store"); return base::Status(); },
            .out = &out,
            .err = &err};
  }
  bool Exists(const std::string& name) {
    struct stat st {};
    return ::stat(dir.Join(name).c_str(), &st) == 0;
  }
};

// Every service that could still serve a share's credentials is stopped before its file goes;
// a share inside the main server has no service of its own.
TEST(ServerUninstall, ServicesFirstThenEveryKeyFile) {
  UninstallHost host;
  ASSERT_TRUE(serverUninstall(host.Deps()));
  // A folder is listed in no fixed order, so the share calls are sorted. The first and last
  // entries are left out of the sort, which keeps the check that the server goes first and the
  // sync store last.
  std::sort(host.calls.begin() + 1, host.calls.end() - 1);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"server", "share bob", "share torn", "sync-store"}));
  for (const char* gone : {"sbserver.json", "server.yaml", "shares/bob.yaml", "shares/alice.yaml", "shares/torn.yaml"}) {
    EXPECT_FALSE(host.Exists(gone)) << gone;
  }
  EXPECT_TRUE(host.Exists("shares/notes.txt"));
  EXPECT_TRUE(host.Exists("shares/kept.yaml.d"));
  EXPECT_EQ(host.out.str(), "the trelm server service has been uninstalled (its config and secrets are gone)\n");
  EXPECT_EQ(host.err.str(), "");

  // A second run passes over the missing files silently.
  host.out.str("");
  host.calls.clear();
  ASSERT_TRUE(serverUninstall(host.Deps()));
  // With the share files gone there are no names left to go through; the other two services are
  // asked for on each run.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"server", "sync-store"}));
  EXPECT_EQ(host.out.str(), "the trelm server service has been uninstalled (its config and secrets are gone)\n");
  EXPECT_EQ(host.err.str(), "");
}

TEST(ServerUninstall, AnOrdinaryUserIsRefusedBeforeAnythingIsTried) {
  UninstallHost host;
  serverUninstallDeps deps = host.Deps();
  deps.running_as_root = [] { return false; };
  auto done = serverUninstall(deps);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "uninstalling the trelm server service needs root, so nothing was changed: run sudo "
            "trelm server uninstall");
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.Exists("server.yaml"));
  EXPECT_EQ(host.out.str(), "");
}

TEST(ServerUninstall, AFailedReloadKeepsEveryFile) {
  UninstallHost host;
  // The failure is returned before the share folder is even listed, so no share service is touched
  // either.
  host.reload_fails = true;
  auto done = serverUninstall(host.Deps());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "systemctl daemon-reload: exit status 1");
  EXPECT_TRUE(host.Exists("sbserver.json"));
  EXPECT_TRUE(host.Exists("shares/bob.yaml"));
  EXPECT_EQ(host.out.str(), "");
}

TEST(ServerUninstall, AFileThatCannotBeDeletedIsWarnedAboutAndTheRestGoes) {
  UninstallHost host;
  // A folder in the core document's place cannot be removed as a file.
  ASSERT_EQ(::unlink(host.dir.Join("sbserver.json").c_str()), 0);
  // The inner folder matters: std::remove deletes an empty folder on POSIX, but fails on one with
  // content.
  ASSERT_TRUE(base::MkdirAll(host.dir.Join("sbserver.json/inner"), 0755));
  ASSERT_TRUE(serverUninstall(host.Deps()));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's own error text follows it.
  EXPECT_EQ(host.err.str().rfind("warning: could not delete " + host.dir.Join("sbserver.json") + ": ", 0), 0u)
      << host.err.str();
  EXPECT_FALSE(host.Exists("server.yaml"));
  EXPECT_FALSE(host.Exists("shares/bob.yaml"));
}

}  // namespace
}  // namespace trelm::serverhost
