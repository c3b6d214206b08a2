// The README's demo as a user runs it, so it cannot break unnoticed: scripts/demo.sh against
// this build, to its end and interrupted (SIGINT to its process group, as Ctrl-C sends), and
// afterwards no process it started and no namespace it made is left.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

struct ProcStat {
  int pid = 0;
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  std::string comm;
};

// The fields after the command name, which may itself hold spaces and parentheses.
std::vector<ProcStat> ProcessTable() {
  std::vector<ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto text = base::ReadFileLimited(entry.path().string() + "/stat", 4096);
    if (!text) continue;
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcStat stat{.pid = std::stoi(name), .comm = text->substr(open + 1, close - open - 1)};
    const auto fields = base::Fields(std::string_view(*text).substr(close + 1));
    if (fields.size() < 3) continue;
    stat.state = fields[0].empty() ? '?' : fields[0][0];
    stat.ppid = std::stoi(std::string(fields[1]));
    stat.pgrp = std::stoi(std::string(fields[2]));
    out.push_back(stat);
  }
  return out;
}

class DemoScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    // Whatever the demo leaves behind is handed to this process when its parent ends, so the
    // process table shows it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  void Start() {
    base::ProcessSpec spec{.path = TRELM_SOURCE_DIR "/scripts/demo.sh"};
    spec.env_add = {"BUILD_DIR=" TRELM_BUILD_DIR};
    spec.new_process_group = true;
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { out_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { out_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    demo_ = std::move(*started);
  }

  // Its exit code, 128 + the signal that ended it, or -1 when it did not end within `limit`.
  int WaitExit(std::chrono::seconds limit) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ended = demo_->Wait(ctx);
    cancel();
    if (!ended) return -1;
    return ended->term_signal != 0 ? 128 + ended->term_signal : ended->exit_code;
  }

  // Live processes of the demo's group or handed to this process (zombies have ended).
  std::vector<std::string> Left() {
    std::vector<std::string> left;
    for (const auto& p : ProcessTable()) {
      if (p.state == 'Z' || p.pid == ::getpid()) continue;
      if (p.pgrp == demo_->pid() || p.ppid == ::getpid()) {
        left.push_back(std::to_string(p.pid) + " " + p.comm);
      }
    }
    return left;
  }

  std::vector<std::string> Namespaces() {
    auto listed = testsupport::HostExec({"ip", "netns", "list"});
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::string> mine;
    const std::string tag = "-" + std::to_string(demo_->pid());
    const std::string listing = listed.value_or("");
    for (auto line : base::Split(listing, "\n")) {
      line = base::TrimSpace(line.substr(0, line.find(' ')));
      if (line.starts_with("trelm-demo-") && line.ends_with(tag)) mine.emplace_back(line);
    }
    return mine;
  }

  void ExpectNothingLeft() {
    EXPECT_THAT(Left(), testing::IsEmpty()) << out_.Text();
    EXPECT_THAT(Namespaces(), testing::IsEmpty());
  }

  e2e::LineLog out_;
  std::unique_ptr<base::Process> demo_;
};

TEST_F(DemoScriptTest, ShowsEverythingItPromisesAndLeavesNothing) {
  Start();
  ASSERT_TRUE(demo_);
  EXPECT_EQ(WaitExit(120s), 0) << out_.Text();
  for (const char* line : {"✅ Server reachable, latency ",
                           "✅ trelm installed at /usr/local/bin/trelm, config written to /etc/trelm/config.yaml",
                           "proxied (the Shadowsocks server fetched it)",
                           "direct (the client fetched it itself)",
                           "end and started it again (PID",
                           "✓ Guardian trelm is now Protected",
                           "trelm is on",
                           "trelm status --watch printed:",
                           "✓ Guardian trelm stopped, network restored",
                           "the Guardian stopped",
                           "✅ no packet left the client except to the proxy server",
                           "✅ the routing table and rules are exactly as they were"}) {
    EXPECT_TRUE(out_.Has(line)) << line << "\n" << out_.Text();
  }
  EXPECT_FALSE(out_.Has("interrupted"));
  ExpectNothingLeft();
}

TEST_F(DemoScriptTest, CtrlCEndsItQuicklyAndLeavesNothing) {
  // While the servers start, while setup checks the server, and once protection is on.
  for (const char* point : {"== server side", "== the client: trelm setup",
                            "hello through the tunnel"}) {
    SCOPED_TRACE(point);
    out_.Clear();
    Start();
    ASSERT_TRUE(demo_);
    ASSERT_TRUE(out_.WaitFor(point, 90s)) << out_.Text();
    ASSERT_TRUE(demo_->SignalGroup(SIGINT));
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitExit(30s), 130) << out_.Text();
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - signalled)
                                 .count()
              << " ms after the interrupt\n";
    EXPECT_TRUE(out_.Has("interrupted")) << out_.Text();
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace trelm
