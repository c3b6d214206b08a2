// The menu's form of `server deploy` on a Mac whose Guardian runs: the VPS sits behind the
// Guardian's only link, and the deployed server joins the Guardian's server list under the
// name asked for, probed.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "deploy_vps.h"
#include "guardian_daemon_fixture.h"
#include "support/release_site.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

// The fixture puts a VPS on the server side and a release site on the client side, then starts the
// Guardian, so the deploy finds all three in place. The test runs the deploy command against them,
// checks the order of its JSON events, and then asks the Guardian itself for the server list.
class DeployToAGuardianTest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, so the value is in place for whatever that builds.
    server_options_.system_paths = true;
    GuardianDaemonFixture::SetUp();
    // A skip or a failed ASSERT inside the base SetUp only returns from that call, so it has to be
    // checked here before server_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"/usr/sbin/sshd", "nginx", "sudo", "useradd", "ssh-agent", "strip"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    vps_.Start(*server_, server_ip_);
    if (HasFatalFailure()) return;
    // This side reads the release's tag and manifest from the same release, served here.
    auto site = testsupport::ReleaseSite::Start(*client_);
    ASSERT_TRUE(site) << site.error().message();
    local_site_ = std::move(*site);
    local_site_->Publish(kTag, {{"linux/amd64", kAsset, ThisBuildsRelease().archive}});
    local_site_->SetLatest(kTag);
    StartGuardian();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // The VPS and the site were started on server_ and client_, which belong to the base fixture,
    // so they go before its TearDown.
    vps_.Stop();
    local_site_.reset();
    GuardianDaemonFixture::TearDown();
  }

  DeployVPS vps_;
  std::unique_ptr<testsupport::ReleaseSite> local_site_;
  base::TempDir home_;
};

TEST_F(DeployToAGuardianTest, TheNewServerJoinsTheListUnderItsName) {
  if (IsSkipped()) return;
  base::ProcessSpec spec = Inside({TRELM_TESTKEY_EXE_PATH, "server", "deploy", "--json", "--name", "tokyo", "--ssh-port",
                                   std::to_string(kSSHPort), "--port", std::to_string(kServerPort),
                                   fmt::format("root@{}", server_ip_)});
  // A temporary HOME keeps the real user's files out of the deploy, and ssh finds its agent
  // through SSH_AUTH_SOCK.
  spec.env_add.insert(spec.env_add.end(), {"HOME=" + home_.path(), "SSH_AUTH_SOCK=" + vps_.AgentSocket()});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(180));
  auto ran = base::RunProcess(ctx, std::move(spec));
  cancel();
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->exit_code, 0) << ran->output << ran->error_output << GuardianLog();

  std::vector<nlohmann::json> events;
  // Trimming first drops the final newline, which would otherwise leave an empty last line to
  // parse.
  for (std::string_view line : base::Split(base::TrimSpace(ran->output), "\n")) {
    events.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  std::vector<std::string> steps;
  // An event without a "step" counts under its "event" name: {"event":"done"} adds "done".
  for (const auto& event : events) steps.push_back(event.value("step", event.value("event", "")));
  EXPECT_EQ(steps, (std::vector<std::string>{"connect", "download", "install", "firewall", "start", "add", "test", "done"}))
      << ran->output;
  const auto& done = events.back();
  // The default is false, so a missing "added" fails like a false one.
  EXPECT_EQ(done.value("added", false), true) << done.dump();
  EXPECT_EQ(done.value("name", ""), "tokyo");
  EXPECT_EQ(done.value("host", ""), server_ip_);
  EXPECT_FALSE(done.contains("not_set_up"));
  EXPECT_TRUE(done.contains("probe")) << done.dump();

  auto [code, body] = Curl("root", "GET", "/v1/servers");
  EXPECT_EQ(code, 200) << body;
  const auto listed = nlohmann::json::parse(body, nullptr, false);
  bool found = false;
  for (const auto& server : listed.value("servers", nlohmann::json::array())) {
    // The name alone is not enough: the entry must also carry the VPS's address.
    if (server.value("name", "") == "tokyo") found = server.value("host", "") == server_ip_;
  }
  EXPECT_TRUE(found) << body;
}

}  // namespace
}  // namespace trelm::e2e
