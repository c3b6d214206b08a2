/*
 * Drives the pusher one pass at a time against a real sync store on the loopback interface, with a
 * temporary configuration file and a clock moved by hand. dials_ counts the connections attempted,
 * which is how the tests tell a push from a pass that stopped early. The stored blob is opened by
 * a separate oracle that gets just the link and the file. Run and its ticker are not exercised;
 * the tests call pass directly.
 */
#include "guardian/fleet/policy_pusher.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_server.h"
#include "base/log.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "policysync/policy.h"
#include "support/fleet_oracle.h"
#include "syncstore/serve.h"

namespace trelm::guardian {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using std::chrono::seconds;

const std::string kLink =
    "vless://9a7c1e52-0b3d-4f6e-8a21-5c4d3e2f1a0b@203.0.113.7:443?security=reality&"
    "pbk=Zt7QkPublicKeyExample&sid=6ba85179e30d4fc2&sni=www.example.com#Tokyo";

// The two parameters vary independently: comment changes the file but not the policy, while
// proxy_rule changes the policy and so its digest.
std::string Config(const std::string& comment, const std::string& proxy_rule) {
  return "# " + comment + "\nservers:\n  - name: tokyo\n    link: " + kLink +
         "\ncurrent: tokyo\nglobal: true\nrules:\n  - direct: [intra.example, lan.example]\n"
         "  - proxy: [" + proxy_rule + "]\n";
}

class PolicyPusherTest : public testing::Test {
 protected:
  void SetUp() override { WriteConfig(Config("first", "chat.example")); }

  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(), text, {.sync_file = false}).has_value());
    // Every edit gets its own modification time, as edits seconds apart do.
    const struct timespec times[2] = {{1'790'000'000 + edits_, 0}, {1'790'000'000 + edits_, 0}};
    // The first write is stamped 1,790,000,000 s and the next 1,790,000,001 s. Without distinct
    // times the pusher could take an edit for the file it has already handled.
    ++edits_;
    ASSERT_EQ(::utimensat(AT_FDCWD, ConfigPath().c_str(), times, 0), 0);
  }
  std::string ConfigPath() const { return dir_.Join("config.yaml"); }
  // The store keeps a blob in a file named by its identifier, so a test can look for it on disk.
  std::string BlobPath() const { return dir_.Join("sync/" + policysync::Derive(kLink)->BlobID); }

  // Ignores the requested network and address and connects to the local store. store_ is looked up
  // at each dial, so a test can take the store down and bring it back under the same pusher. The
  // count goes up before the check, so refused attempts are included.
  DialFunc StoreDial() {
    return [this](const base::Context& ctx, std::string_view, std::string_view)
               -> base::Result<std::unique_ptr<hostnet::Conn>> {
      ++dials_;
      if (!store_) return base::Fail(base::Error("socks5 reply code 5"));
      auto socket = hostnet::Dial(ctx, "tcp", store_->Address());
      if (!socket) return base::Fail(socket.error());
      auto conn = hostnet::SocketConn::Adopt(std::move(*socket));
      if (!conn) return base::Fail(conn.error());
      return std::unique_ptr<hostnet::Conn>(std::move(*conn));
    };
  }

  base::Status Pass() { return pusher_.pass(base::Context::Background()); }

  // Declaration order matters: the store's initializer needs dir_, and pusher_ needs dir_ and
  // clock_, so they come first.
  base::TempDir dir_;
  long edits_ = 0;
  int dials_ = 0;
  bool protected_ = true;
  std::unique_ptr<base::http::Server> store_ =
      syncstore::Listen("127.0.0.1:0", dir_.Join("sync"), {.min_free_bytes = 0}).value();
  // Starts at 2026-01-01T00:00:00Z, which is the 1767225600 expected as a version below.
  base::ManualClock clock_;
  // Built before SetUp writes the configuration, which works because the constructor just keeps
  // the options. running_state is left out, so this pusher does not wait for a server switch.
  policyPusher pusher_{PolicyPusherOptions{.config_path = ConfigPath(),
                                           .state_path = dir_.Join("policy-sync.json"),
                                           .protection_on = [this] { return protected_; },
                                           .dial = StoreDial(),
                                           .clock = &clock_}};
};

TEST_F(PolicyPusherTest, PushesOnceProtectedAndThePhoneOpensItWithTheLinkAlone) {
  base::LogCapture log;
  // With protection off the pass must end before it dials.
  protected_ = false;
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(dials_, 0);
  protected_ = true;
  ASSERT_TRUE(Pass().has_value());
  const std::string blob_id = policysync::Derive(kLink)->BlobID;
  EXPECT_THAT(log.Messages(), ElementsAre(fmt::format(
                                  "guardian_policy_sync_pushed blob={}… version=1767225600 direct=2 proxy=1",
                                  blob_id.substr(0, 8))));
  testsupport::FleetOracle oracle;
  auto opened = oracle.Run({"open-policy", kLink, BlobPath()});
  ASSERT_TRUE(opened.ok) << opened.out;
  // Lists keep the configuration's order, and version and updated_at are the same instant in two
  // forms.
  EXPECT_EQ(opened.out,
            R"({"version":1767225600,"updated_at":"2026-01-01T00:00:00Z","global":true,)"
            R"("direct":["intra.example","lan.example"],"proxy":["chat.example"]})");
  // The recorded digest equals that of a policy without version or time, which is what lets a
  // later pass recognise the same rules.
  EXPECT_EQ(base::ReadFile(dir_.Join("policy-sync.json")).value(),
            fmt::format(R"({{"pushed":{{"{}":"{}"}}}})", blob_id,
                        policysync::Digest({.global = true,
                                            .direct = {"intra.example", "lan.example"},
                                            .proxy = {"chat.example"}})));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("policy-sync.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PolicyPusherTest, ACommentEditPushesNothingAndARuleChangePushes) {
  ASSERT_TRUE(Pass().has_value());
  ASSERT_EQ(dials_, 1);
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(dials_, 1);  // unchanged file: not even read
  // The new modification time gets the file read again; the unchanged digest then stops the push.
  WriteConfig(Config("edited comment", "chat.example"));
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(dials_, 1);
  WriteConfig(Config("edited comment", "video.example"));
  // The version is the clock in seconds, so the second push carries 1767225660 instead of
  // repeating the first one's number.
  clock_.Advance(seconds(60));
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(dials_, 2);
  testsupport::FleetOracle oracle;
  EXPECT_THAT(oracle.Run({"open-policy", kLink, BlobPath()}).out, HasSubstr(R"("proxy":["video.example"])"));

  // A restart keeps the state file: the same rules are not pushed again.
  policyPusher restarted{PolicyPusherOptions{.config_path = ConfigPath(),
                                             .state_path = dir_.Join("policy-sync.json"),
                                             .protection_on = [] { return true; },
                                             .dial = StoreDial(),
                                             .clock = &clock_}};
  // This pusher has no lastMod_ and reads the configuration, so the digest in the state file is
  // what holds the push back.
  ASSERT_TRUE(restarted.pass(base::Context::Background()).has_value());
  EXPECT_EQ(dials_, 2);
}

TEST_F(PolicyPusherTest, DuringASwitchThePushWaitsUntilTheCoreRunsTheNewServer) {
  const std::string osaka =
      "vless://0b3d9a7c-1e52-4f6e-8a21-5c4d3e2f1a0b@198.51.100.8:443?security=reality&"
      "pbk=OsakaPublicKeyExample&sid=6ba85179e30d4fc2&sni=www.example.com#Osaka";
  WriteConfig("servers:\n  - name: tokyo\n    link: " + kLink + "\n  - name: osaka\n    link: " + osaka +
              "\ncurrent: osaka\nrules:\n  - proxy: [chat.example]\n");
  // Captured by reference below, so assigning to it changes what the Core appears to run.
  std::string core_host = "203.0.113.7";
  policyPusher pusher{PolicyPusherOptions{
      .config_path = ConfigPath(),
      .state_path = dir_.Join("policy-sync.json"),
      .protection_on = [] { return true; },
      .dial = StoreDial(),
      .running_state = [&](const base::Context&) { return coreapi::RuntimeState{.ServerHost = core_host}; },
      .clock = &clock_}};
  // The Core still on tokyo: osaka's identifier would land in tokyo's store.
  ASSERT_TRUE(pusher.pass(base::Context::Background()).has_value());
  EXPECT_EQ(dials_, 0);
  core_host = "198.51.100.8";
  // Neither the file nor the clock has changed: the waiting pass recorded no modification time and
  // set no back-off, so this one goes straight through.
  ASSERT_TRUE(pusher.pass(base::Context::Background()).has_value());
  EXPECT_EQ(dials_, 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("sync/" + policysync::Derive(osaka)->BlobID)));
  // A Core whose server the configuration does not name is no reason to wait.
  WriteConfig("servers:\n  - name: tokyo\n    link: " + kLink + "\n  - name: osaka\n    link: " + osaka +
              "\ncurrent: osaka\nrules:\n  - proxy: [new.example]\n");
  // The address matches neither server, so no running server is found and the push goes ahead. The
  // new proxy rule makes one due.
  core_host = "192.0.2.99";
  ASSERT_TRUE(pusher.pass(base::Context::Background()).has_value());
  EXPECT_EQ(dials_, 2);
}

TEST_F(PolicyPusherTest, AStoreThatIsDownBacksOffAndIsLoggedOnce) {
  // From here StoreDial fails with a SOCKS5 reply error, as a tunnel with no store behind it
  // would.
  store_.reset();
  base::LogCapture log;
  auto first = Pass();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().message(),
              HasSubstr("the server's sync store is not reachable through the tunnel (on the server: "
                        "sudo trelm server enable-sync)"));
  // The first failure set a 60 s wait, and each try in the loop fails too and doubles the next
  // one.
  for (const int wait : {60, 120, 240}) {
    SCOPED_TRACE(wait);
    const int dials = dials_;
    // One second short of the deadline the pass must not dial; the second added below reaches it
    // exactly, and that is enough.
    clock_.Advance(seconds(wait - 1));
    ASSERT_TRUE(Pass().has_value());
    EXPECT_EQ(dials_, dials);  // still waiting
    clock_.Advance(seconds(1));
    ASSERT_TRUE(Pass().has_value());  // the same failure is not reported again
    EXPECT_EQ(dials_, dials + 1);
  }
  // pass returns failures and leaves logging them to Run, so nothing is captured here.
  EXPECT_THAT(log.Messages(), IsEmpty());
  // Three doublings give 480 s and five give 1920 s; a sixth would give 3840 s, so seven failures
  // and beyond stay at 3600 s.
  EXPECT_EQ(detail::policySyncBackoff(4), seconds(480));
  EXPECT_EQ(detail::policySyncBackoff(6), seconds(1920));
  EXPECT_EQ(detail::policySyncBackoff(7), seconds(3600));
  EXPECT_EQ(detail::policySyncBackoff(40), seconds(3600));

  // Protection coming back on forgets the back-off.
  store_ = syncstore::Listen("127.0.0.1:0", dir_.Join("sync"), {.min_free_bytes = 0}).value();
  // A pass has to see protection off, or the next one finds no change. After four failures the
  // next try is 480 s away, yet the clock is not moved before the push succeeds.
  protected_ = false;
  ASSERT_TRUE(Pass().has_value());
  protected_ = true;
  ASSERT_TRUE(Pass().has_value());
  EXPECT_THAT(log.Messages(), SizeIs(1));
  EXPECT_TRUE(base::ReadFile(BlobPath()).has_value());
}

// Three ways to have nothing to push: a link that yields no keys, a file that does not parse, and
// no file. Each must end without a dial, an error or a log line.
TEST_F(PolicyPusherTest, ServersThatAreNotRealityAndBrokenConfigurationsAreSilent) {
  base::LogCapture log;
  WriteConfig("servers:\n  - name: t\n    link: trojan://p@203.0.113.9:443\ncurrent: t\n");
  ASSERT_TRUE(Pass().has_value());
  WriteConfig("servers: [unclosed\n");
  ASSERT_TRUE(Pass().has_value());
  ASSERT_EQ(::unlink(ConfigPath().c_str()), 0);
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(dials_, 0);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST(PolicySyncState, AMissingOrBrokenFileIsAnEmptyMap) {
  base::TempDir dir;
  EXPECT_THAT(detail::loadPolicySyncState(dir.Join("none.json")), IsEmpty());
  // One value that is not a string discards the whole map, not just its own entry.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("bad.json"), R"({"pushed":{"a":1}})").has_value());
  EXPECT_THAT(detail::loadPolicySyncState(dir.Join("bad.json")), IsEmpty());
  ASSERT_TRUE(detail::savePolicySyncState(dir.Join("ok.json"), {{"b", "2"}, {"a", "1"}}).has_value());
  // Given as b then a, written as a then b: the file follows key order.
  EXPECT_EQ(base::ReadFile(dir.Join("ok.json")).value(), R"({"pushed":{"a":"1","b":"2"}})");
  EXPECT_EQ(detail::loadPolicySyncState(dir.Join("ok.json")).size(), 2u);
}

}  // namespace
}  // namespace trelm::guardian
