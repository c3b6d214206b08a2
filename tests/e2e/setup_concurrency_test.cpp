// `trelm setup` replacing the transports again and again while a real `trelm guardian` adds
// servers for two users' clients and a fleet merge adopts servers into the same file: every
// one of these editors holds the configuration's lock from its read to its rename, so no edit
// is lost and the file parses after every step. setup runs as on a Mac (its system folders
// private), with the sing-box stand-in checking the real Shadowsocks server; a capture on the
// client's link runs throughout.
#include <atomic>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "guardian_daemon_fixture.h"
#include "setup/servers.h"
#include "trelm_test_paths.h"
#include "trelmlink/code.h"

namespace trelm::e2e {
namespace {

using testing::IsEmpty;

constexpr int kAddsPerUser = 10;
constexpr int kRules = 20000;

class SetupConcurrencyTest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!base::LookPath("v2ray")) GTEST_SKIP() << "v2ray is not installed";
    for (const char* folder : {"/Library", "/usr/local/bin"}) ASSERT_TRUE(pid_ns_->MountTmpfs(folder, 0755));
    ASSERT_TRUE(InsideSucceeds({"mkdir", "-m", "0755", "/Library/LaunchDaemons", "/Library/Logs"}));
    // Many rules, as a long-used configuration has: each editor's read-modify-write then
    // takes long enough that, without the lock, the editors' reads and writes would interleave.
    std::string rules = "rules:\n  - direct:\n";
    for (int i = 0; i < kRules; ++i) rules += "      - d" + std::to_string(i) + ".example\n";
    ASSERT_TRUE(base::WriteFileAtomic(config_, "# this Mac\nservers:\n  - name: alpha\n    link: \"" +
                                                   Link(server_ip_) + "\"\ncurrent: alpha\nglobal: true\n" +
                                                   "singbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\nowner_uid: " +
                                                   std::to_string(kOwnerUID) + "\n" + rules));
    tables_before_ = Tables();
    StartCapture();
  }

  std::string Link(const std::string& host) const {
    return ShadowsocksLink(kSSMethod, kSecret, host, kSSPort);
  }

  // `trelm <args>` inside as user; the exit code, or the reason there is none.
  std::pair<int, std::string> Trelm(const std::string& user, std::vector<std::string> args) {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", TRELM_EXE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = RunInside(argv, 120s);
    if (!ran) return {-1, ran.error().message()};
    return {ran->exit_code, ran->output};
  }

  // Adds kAddsPerUser servers through the Guardian as user, one after the other. The Guardian
  // takes one server edit at a time and answers another meanwhile as busy, which the command
  // reports with "retry in a few seconds"; a client asks again.
  void AddServersAs(const std::string& user, int first_octet) {
    for (int i = 0; i < kAddsPerUser; ++i) {
      const std::string name = user + "-" + std::to_string(i);
      const std::string link = Link("10.200." + std::to_string(first_octet) + "." + std::to_string(i + 1));
      std::pair<int, std::string> added;
      for (int attempt = 0; attempt < 200; ++attempt) {
        added = Trelm(user, {"server", "add", link, "--name", name});
        if (added.second.find("retry in a few seconds") == std::string::npos) break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(added.first, 0) << name << ": " << added.second;
    }
  }

  std::string tables_before_;
};

TEST_F(SetupConcurrencyTest, NoEditIsLostWhileSetupTheGuardianAndAFleetMergeEditAtOnce) {
  StartGuardian();
  std::atomic<int> editors_left = 3;
  std::thread owner([&] {
    AddServersAs(kOwner, 1);
    --editors_left;
  });
  std::thread root([&] {
    AddServersAs("root", 2);
    --editors_left;
  });
  std::thread fleet([&] {
    setup::FleetServerChange change;
    for (int i = 0; i < 5; ++i) {
      change.Adopt.push_back({.Name = "fleet-" + std::to_string(i), .Link = Link("10.201.0." + std::to_string(i + 1))});
    }
    std::this_thread::sleep_for(500ms);
    auto merged = setup::ApplyFleetServers(config_, change);
    EXPECT_TRUE(merged) << merged.error().message();
    --editors_left;
  });

  // The same link every time: each run still reads the file and writes it back, and a run
  // that read before an addition and wrote after it would take the addition away.
  const std::string link = trelmlink::Encode(Link(server_ip_));
  int runs = 0;
  for (; runs < 3 || editors_left > 0; ++runs) {
    auto [code, output] = Trelm("root", {"setup", "--config", config_, link});
    EXPECT_EQ(code, 0) << output << GuardianLog();
    auto parsed = config::Parse(base::ReadFile(config_).value_or(""), config_);
    EXPECT_TRUE(parsed) << "after setup run " << runs << ": " << parsed.error().message();
    if (HasFailure()) break;
  }
  owner.join();
  root.join();
  fleet.join();

  auto listed = setup::ListServers(config_);
  ASSERT_TRUE(listed) << listed.error().message();
  std::set<std::string> names;
  for (const config::Server& server : listed->servers) names.insert(server.name);
  std::set<std::string> wanted = {"alpha"};
  for (int i = 0; i < kAddsPerUser; ++i) {
    wanted.insert(std::string(kOwner) + "-" + std::to_string(i));
    wanted.insert("root-" + std::to_string(i));
  }
  for (int i = 0; i < 5; ++i) wanted.insert("fleet-" + std::to_string(i));
  EXPECT_EQ(names, wanted) << "after " << runs << " setup runs";
  std::cout << runs << " setup runs beside the other editors\n";
  const std::string text = base::ReadFile(config_).value_or("");
  EXPECT_TRUE(text.starts_with("# this Mac\n")) << text;
  EXPECT_THAT(text, testing::HasSubstr("\nserver: " + link + "\n"));

  EXPECT_EQ(Tables(), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl({server_ip_}), IsEmpty());
}

}  // namespace
}  // namespace trelm::e2e
