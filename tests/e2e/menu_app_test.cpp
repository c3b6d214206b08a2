// TrelmMenu against a real `trelm guardian` with nothing faked between them: the program runs
// inside the Guardian's mount, network and PID namespaces, where the Guardian's socket has its
// fixed path, and prints the menu it would show, in English and in Simplified Chinese. The
// Guardian protects through a real ss-server; it is then stopped with SIGSTOP, so that its
// socket accepts and never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "guardian_daemon_fixture.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

class MenuAppTest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Folders of this namespace's own: the installed command line and launchd's units.
    for (const char* folder : {"/usr/local/bin", "/Library/LaunchDaemons"}) {
      auto mounted = pid_ns_->MountTmpfs(folder, 0755);
      ASSERT_TRUE(mounted) << mounted.error().message();
    }
  }

  struct Printed {
    std::string menu;
    double seconds = 0;
  };
  // `TrelmMenu --print-menu` inside the Guardian's namespaces, with user defaults of its own.
  Printed PrintMenu(const char* language) {
    base::ProcessSpec spec = Inside({TRELM_MENU_PATH, "--print-menu", "--language", language});
    spec.env_add.push_back("XDG_CONFIG_HOME=" + dir_.Join("config"));
    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(ran && ran->Success()) << (ran ? ran->output + ran->error_output : ran.error().message());
    return {ran ? ran->output : "", seconds};
  }

  std::string Server() { return Status()["core"].value("server", std::string()); }
  std::int64_t Latency() { return Status()["core"].value("latency_ms", std::int64_t{-1}); }
};

TEST_F(MenuAppTest, MenusOfARealGuardianInBothLanguages) {
  // No command line and no Guardian: the application is not installed.
  for (const char* language : {"en", "zh-Hans"}) {
    const auto menu = PrintMenu(language).menu;
    std::printf("--- no trelm, no Guardian (%s)\n%s", language, menu.c_str());
    EXPECT_THAT(menu, HasSubstr(std::string("headline \"") +
                                (language[0] == 'e' ? "Not Installed" : "未安装") + "\""));
    EXPECT_THAT(menu, HasSubstr("action=installTrelm"));
    EXPECT_THAT(menu, Not(HasSubstr("switch ")));
  }

  // The command line installed, no Guardian and no launchd unit: setup is needed.
  ASSERT_TRUE(InsideSucceeds({"ln", "-s", TRELM_EXE_PATH, "/usr/local/bin/trelm"}));
  {
    const auto en = PrintMenu("en").menu;
    const auto zh = PrintMenu("zh-Hans").menu;
    std::printf("--- no Guardian\n%s%s", en.c_str(), zh.c_str());
    EXPECT_THAT(en, HasSubstr("headline \"Setup Required\""));
    EXPECT_THAT(en, HasSubstr("info \"Status: Run sudo trelm setup <client-link>\""));
    EXPECT_THAT(en, HasSubstr("action \"Set Up trelm...\" enabled"));
    EXPECT_THAT(zh, HasSubstr("headline \"需要设置\""));
    EXPECT_THAT(zh, HasSubstr("info \"状态：运行 sudo trelm setup <client-link>\""));
  }

  // A running Guardian with protection off, its one server named as a person names it.
  ASSERT_TRUE(base::WriteFileAtomic(
      config_,
      "servers:\n  - name: tokyo-ss\n    link: \"" +
          ShadowsocksLink(kSSMethod, kSecret, server_ip_, kSSPort) +
          "\"\ncurrent: tokyo-ss\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH
          "\nowner_uid: " + std::to_string(kOwnerUID) + "\ndns:\n  china: \"" + server_ip_ +
          ":53\"\n",
      {.mode = 0644}));
  StartGuardian();
  {
    const auto en = PrintMenu("en").menu;
    const auto zh = PrintMenu("zh-Hans").menu;
    std::printf("--- off\n%s%s", en.c_str(), zh.c_str());
    EXPECT_THAT(en, HasSubstr("switch \"Protection\" enabled tone=none off\n"));
    EXPECT_THAT(zh, HasSubstr("switch \"保护\" enabled tone=none off\n"));
    EXPECT_THAT(en, HasSubstr("action \"Uninstall trelm…\" enabled"));
  }

  // Protection on through the real server, as a person turns it on.
  ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  auto up = RunInside({TRELM_EXE_PATH, "up"}, 100s);
  ASSERT_TRUE(up && up->Success()) << (up ? up->output : up.error().message()) << GuardianLog();
  FollowResolverFile();
  ASSERT_TRUE(WaitUntil([&] { return Latency() > 0; }, 30s)) << Status().dump();
  const std::string server = Server();
  ASSERT_FALSE(server.empty()) << Status().dump();
  {
    const auto en = PrintMenu("en").menu;
    const auto zh = PrintMenu("zh-Hans").menu;
    std::fflush(stdout);
    std::printf("--- connected (server %s, latency %lld ms)\n%s%s", server.c_str(),
                static_cast<long long>(Latency()), en.c_str(), zh.c_str());
    EXPECT_THAT(en, HasSubstr("switch \"Protection\" enabled tone=none on subtitle=\"" + server + "\""));
    EXPECT_THAT(zh, HasSubstr("switch \"保护\" enabled tone=none on subtitle=\"" + server + "\""));
    EXPECT_THAT(en, testing::ContainsRegex("card \"Ping\" disabled tone=none card=ping detail=\"[0-9]+ ms\""));
    EXPECT_THAT(zh, testing::ContainsRegex("card \"Ping\" disabled tone=none card=ping detail=\"[0-9]+ ms\""));
    EXPECT_THAT(en, HasSubstr("action \"Reconnect\" enabled"));
    EXPECT_THAT(zh, HasSubstr("action \"重新连接\" enabled"));
  }

  // The Guardian stopped: its socket accepts and never answers. The Core still answers on its
  // own socket, so protection may still be on.
  const std::string guardian = GuardianPID();
  ASSERT_TRUE(InsideSucceeds({"kill", "-STOP", guardian}));
  std::printf("--- Guardian %s stopped\n", guardian.c_str());
  std::fflush(stdout);
  for (const char* language : {"en", "zh-Hans"}) {
    const auto printed = PrintMenu(language);
    std::printf("--- Guardian stopped (%s): menu after %.2f s\n%s", language, printed.seconds,
                printed.menu.c_str());
    std::fflush(stdout);
    // The status request's 5 s deadline, the Core socket's 0.5 s probe and the start of two
    // processes.
    EXPECT_LT(printed.seconds, 8.0);
    EXPECT_GE(printed.seconds, 4.5);
    EXPECT_THAT(printed.menu,
                HasSubstr(language[0] == 'e'
                              ? "on subtitle=\"Guardian not responding; protection may still be on\" subtitle-bad"
                              : "on subtitle=\"Guardian 没有响应；保护可能仍在运行\" subtitle-bad"));
  }
  // nsenter, the Guardian's parent outside the namespace, stops itself beside its child.
  ASSERT_TRUE(InsideSucceeds({"kill", "-CONT", guardian}));
  ASSERT_EQ(::kill(guardian_->pid(), SIGCONT), 0);
  auto down = RunInside({TRELM_EXE_PATH, "down"}, 100s);
  EXPECT_TRUE(down && down->Success()) << (down ? down->output : down.error().message());
}

}  // namespace
}  // namespace trelm::e2e
