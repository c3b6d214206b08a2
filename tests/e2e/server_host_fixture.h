// A Linux proxy server host for the end-to-end tests of the server commands: a network
// namespace whose "/etc" (an overlay), "/etc/trelm", "/var/lib/trelm" and "/usr/local/bin" are
// its own. No systemd runs as process 1 here, so the systemctl and journalctl stand-ins run the
// units, each in a cgroup named after it; `ss` is the real one.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "server_side.h"
#include "standin_units.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {

class ServerHostFixture : public ::testing::Test {
 protected:
  // trelm is the product executable the host installs and its units run.
  void SetUpHost(std::string trelm) {
    trelm_ = std::move(trelm);
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"systemd-analyze", "v2ray", "curl", "python3", "setsid", "ss"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto made = testsupport::NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(made) << made.error().message();
    ns_ = std::move(*made);
    // The program is installed onto the PATH: that folder must be the namespace's own too.
    ASSERT_TRUE(ns_->Exec({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/usr/local/bin"}));
  }
  void TearDown() override {
    if (IsSkipped() || !ns_) return;
    processes_.clear();
    KillUnits();
  }

  void KillUnits() { KillStandinUnits(state_.path()); }

  // The units whose cgroups still hold a process, one "UNIT\n" each.
  std::string UnitsRunning() {
    std::string running;
    std::error_code ec;
    for (const auto& unit : std::filesystem::directory_iterator(UnitGroups(), ec)) {
      if (!base::TrimSpace(base::ReadFile((unit.path() / "cgroup.procs").string()).value_or("")).empty()) {
        running += unit.path().filename().string() + "\n";
      }
    }
    return running;
  }

  base::ProcessSpec Inside(std::vector<std::string> argv) {
    base::ProcessSpec spec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
    spec.env_add = {"PATH=" + std::string(TRELM_SOURCE_DIR) + "/tools/linux-standin:/usr/local/sbin:/usr/local/bin:"
                    "/usr/sbin:/usr/bin:/sbin:/bin",
                    "SYSTEMD_STANDIN_STATE=" + state_.path()};
    return spec;
  }
  base::ProcessResult Run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
    base::ProcessSpec spec = Inside(std::move(argv));
    spec.stdin_data = std::move(input);
    auto ran = ns_->Run(std::move(spec), limit);
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }
  base::ProcessResult Trelm(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                            std::chrono::seconds limit = std::chrono::seconds(120)) {
    args.insert(args.begin(), trelm_);
    return Run(std::move(args), std::move(input), limit);
  }
  std::string Cat(const std::string& path) { return Run({"cat", path}).output; }
  bool Exists(const std::string& path) { return Run({"test", "-e", path}).exit_code == 0; }

  // Starts argv in the namespace, kept until the test ends.
  base::Process* Start(std::vector<std::string> argv) {
    base::ProcessSpec spec = Inside(std::move(argv));
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = ns_->Start(std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return nullptr;
    processes_.push_back(std::move(*started));
    return processes_.back().get();
  }

  std::filesystem::path UnitGroups() { return StandinUnitGroups(state_.path()); }

  std::string trelm_;
  std::unique_ptr<testsupport::NetNamespace> ns_;
  base::TempDir state_;
  std::vector<std::unique_ptr<base::Process>> processes_;
};

}  // namespace trelm::e2e
