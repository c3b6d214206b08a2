// What a local user who is neither root nor the owner (`nobody`) gets from a real Core that
// protects the machine: its control socket answers with the facts the Guardian's status shows
// everybody and nothing else, and its proxy core's loopback SOCKS port carries nobody's
// traffic, with or without guessed credentials, while the product's own traffic flows and the
// owner's `trelm status` shows the server and the SOCKS address as before. Nothing but the proxy
// server's traffic crosses the physical link, and the tables after protection are as before it.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coreapi/public_view.h"
#include "guardian_daemon_fixture.h"

namespace trelm {
namespace {

using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

constexpr char kCoreSocket[] = "/var/run/trelm/core.sock";
constexpr char kPage[] = "hello through the tunnel";

class CoreSocketOtherUserTest : public e2e::GuardianDaemonFixture {
 protected:
  // One GET on the Core's socket as `user`; the parsed body, or null.
  nlohmann::json CoreGet(const std::string& user, const std::string& path) {
    auto ran = RunInside({"runuser", "-u", user, "--", "curl", "-sS", "--max-time", "10", "--unix-socket",
                          kCoreSocket, "http://local" + path});
    if (!ran || !ran->Success()) return nullptr;
    return nlohmann::json::parse(ran->output, nullptr, false);
  }

  // A fetch of the web page as `user` through `proxy` (none: the way every application goes).
  base::Result<base::ProcessResult> Fetch(const std::string& user, const std::string& proxy = "") {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", "curl", "-sS", "--max-time", "8"};
    if (!proxy.empty()) argv.insert(argv.end(), {"--proxy", proxy});
    argv.push_back("http://" + web_ip_ + ":" + std::to_string(e2e::kWebPort) + "/");
    return RunInside(argv, 15s);
  }
};

std::set<std::string> Listed(std::string_view coreapi::PublicCoreFact::*key) {
  std::set<std::string> keys;
  for (const auto& fact : coreapi::PublicCoreFacts()) {
    if (!(fact.*key).empty()) keys.emplace(fact.*key);
  }
  return keys;
}

TEST_F(CoreSocketOtherUserTest, NobodyReadsOnlyPublicFactsAndCannotSendThroughTheProxyCore) {
  const std::string before = Tables();
  StartCapture();
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();

  {
    SCOPED_TRACE("the status and runtime state nobody reads");
    const struct {
      const char* path;
      std::set<std::string> allowed;
      const char* hidden;  // a key root sees that nobody must not
    } answers[] = {{"/v0/status", Listed(&coreapi::PublicCoreFact::report_key), "transport"},
                   {"/v0/runtime", Listed(&coreapi::PublicCoreFact::runtime_key), "socks_addr"}};
    for (const auto& answer : answers) {
      SCOPED_TRACE(answer.path);
      const nlohmann::json whole = CoreGet("root", answer.path);
      ASSERT_TRUE(whole.is_object());
      EXPECT_TRUE(whole.contains(answer.hidden)) << whole.dump();
      const nlohmann::json shown = CoreGet(e2e::kOtherUser, answer.path);
      ASSERT_TRUE(shown.is_object());
      std::set<std::string> keys;
      for (const auto& [key, unused] : shown.items()) keys.insert(key);
      EXPECT_EQ(keys, answer.allowed) << shown.dump();
      EXPECT_EQ(shown.value("tunnel_healthy", false), true);
      EXPECT_THAT(shown.dump(), Not(HasSubstr(server_ip_)));
    }
  }

  const nlohmann::json root_runtime = CoreGet("root", "/v0/runtime");
  const std::string socks = root_runtime.value("socks_addr", "");
  const std::string username = root_runtime.value("socks_username", "");
  const std::string password = root_runtime.value("socks_password", "");
  ASSERT_FALSE(socks.empty()) << root_runtime.dump();
  ASSERT_EQ(username.size(), 32u) << root_runtime.dump();
  ASSERT_EQ(password.size(), 64u);
  {
    SCOPED_TRACE("the owner reads everything but the proxy core's user");
    const nlohmann::json owner_runtime = CoreGet(e2e::kOwner, "/v0/runtime");
    EXPECT_EQ(owner_runtime.value("socks_addr", ""), socks);
    EXPECT_EQ(owner_runtime.value("server_host", ""), server_ip_);
    EXPECT_FALSE(owner_runtime.contains("socks_username")) << owner_runtime.dump();
    EXPECT_FALSE(owner_runtime.contains("socks_password"));
    EXPECT_THAT(CoreGet(e2e::kOwner, "/v0/status").dump(), HasSubstr("\"server\":\"" + server_ip_ + "\""));
  }

  {
    SCOPED_TRACE("the proxy core's SOCKS port");
    const struct {
      const char* what;
      std::string proxy;
    } refused[] = {
        {"no authentication", "socks5://" + socks},
        {"guessed credentials", "socks5://admin:admin@" + socks},
        {"the right user with a guessed password", "socks5://" + username + ":guess@" + socks},
    };
    for (const auto& attempt : refused) {
      SCOPED_TRACE(attempt.what);
      auto fetched = Fetch(e2e::kOtherUser, attempt.proxy);
      ASSERT_TRUE(fetched) << fetched.error().message();
      EXPECT_FALSE(fetched->Success()) << fetched->output;
      EXPECT_THAT(fetched->output, Not(HasSubstr(kPage)));
    }
    // The port serves the user it was made for: the refusals above are the inbound's own.
    auto with_user = Fetch("root", "socks5://" + username + ":" + password + "@" + socks);
    ASSERT_TRUE(with_user);
    EXPECT_THAT(with_user->output, HasSubstr(kPage));
    // And every application's traffic, nobody's too, goes through the tunnel as before.
    for (const char* user : {e2e::kOwner, e2e::kOtherUser}) {
      auto direct = Fetch(user);
      ASSERT_TRUE(direct);
      EXPECT_THAT(direct->output, HasSubstr(kPage)) << user << "\n" << CoreLog();
    }
  }

  {
    SCOPED_TRACE("the owner's trelm status");
    auto status = RunInside({"runuser", "-u", e2e::kOwner, "--", TRELM_EXE_PATH, "status"});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Success(), true) << status->output;
    EXPECT_THAT(status->output, HasSubstr(server_ip_ + "  (socks " + socks + ")"));
    EXPECT_THAT(status->output, HasSubstr("shadowsocks"));
  }

  auto down = Curl("root", "POST", "/v1/down");
  EXPECT_EQ(down.first, 200) << down.second;
  EXPECT_EQ(Tables(), before) << GuardianLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty());
}

}  // namespace
}  // namespace trelm
