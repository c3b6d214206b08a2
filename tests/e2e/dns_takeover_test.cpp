// The system DNS takeover through the stand-in's networksetup: the service of the default
// route points at 127.0.0.1, the resolver configuration follows, and the restore gives the
// machine's own configuration back byte for byte.
#include "install/dns_takeover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "platform/system_command.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using testsupport::NetNamespace;

constexpr char kOwnResolvConf[] = "# the machine's own\nnameserver 10.204.0.2\nsearch lan\n";

class DNSTakeoverTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    ::setenv("TRELM_STANDIN_STATE_DIR", dir_.Join("standin").c_str(), 1);
    ::setenv("TRELM_STANDIN_RESOLV_CONF", resolv_.c_str(), 1);
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, kOwnResolvConf, {.mode = 0644}));
    auto mac = NetNamespace::Create();
    auto lan = NetNamespace::Create();
    ASSERT_TRUE(mac && lan);
    mac_ = std::move(*mac);
    lan_ = std::move(*lan);
    ASSERT_TRUE(mac_->AddVeth({"en0", "10.204.0.1/24"}, {"lan0", "10.204.0.2/24"}, lan_.get()));
    ASSERT_TRUE(mac_->Exec({"ip", "route", "add", "default", "via", "10.204.0.2"}));
  }

  void TearDown() override {
    ::unsetenv("TRELM_STANDIN_STATE_DIR");
    ::unsetenv("TRELM_STANDIN_RESOLV_CONF");
  }

  template <typename Op>
  install::DNSOutcome OnMac(Op op, const std::string& service = "") {
    std::optional<install::DNSOutcome> outcome;
    EXPECT_TRUE(mac_->RunInside([&] {
      auto runner = install::SystemDNSCommandRunner();
      outcome = op(ctx_, *runner, state_, service);
    }));
    return outcome.value_or(install::DNSOutcome{});
  }
  // The stand-in's networksetup on the Mac, its output.
  std::string Networksetup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TRELM_MACOS_STANDIN_PATH, "networksetup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return mac_->Exec(argv).value_or("networksetup failed");
  }

  base::TempDir dir_;
  std::string resolv_ = dir_.Join("resolv.conf");
  std::string state_ = dir_.Join("trelm/dns-original.json");
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<NetNamespace> mac_;
  std::unique_ptr<NetNamespace> lan_;
};

TEST_F(DNSTakeoverTest, TakeoverPointsTheResolverAtTrelmAndRestoreGivesItBack) {
  if (IsSkipped()) return;
  install::DNSOutcome on = OnMac(install::enableDNSDarwinContextWithRunner);
  ASSERT_TRUE(on.result) << on.result.error().message();
  EXPECT_TRUE(on.status.Enabled);
  EXPECT_EQ(on.status.Service, "Ethernet en0");
  EXPECT_EQ(base::ReadFile(resolv_).value_or(""), "nameserver 127.0.0.1\n");
  EXPECT_EQ(base::ReadFile(state_).value_or(""),
            "{\n  \"service\": \"Ethernet en0\",\n  \"empty\": true\n}");

  install::DNSOutcome inspected = OnMac(install::inspectDNSDarwinContextWithRunner);
  ASSERT_TRUE(inspected.result) << inspected.result.error().message();
  EXPECT_EQ(inspected.status.Servers, std::vector<std::string>{"127.0.0.1"});

  install::DNSOutcome off = OnMac(install::disableDNSDarwinContextWithRunner);
  ASSERT_TRUE(off.result) << off.result.error().message();
  EXPECT_FALSE(off.status.Enabled);
  EXPECT_EQ(base::ReadFile(resolv_).value_or(""), kOwnResolvConf);
  EXPECT_FALSE(base::ReadFile(state_).has_value());
}

TEST_F(DNSTakeoverTest, ATakeoverLeftWithoutItsStateIsUndoneToTheMachinesOwnConfiguration) {
  if (IsSkipped()) return;
  ASSERT_TRUE(OnMac(install::enableDNSDarwinContextWithRunner).result);
  // The state is lost while DNS points at 127.0.0.1: the next takeover must not take that
  // address for the user's own server.
  ASSERT_TRUE(std::filesystem::remove(state_));
  install::DNSOutcome again = OnMac(install::enableDNSDarwinContextWithRunner);
  ASSERT_TRUE(again.result) << again.result.error().message();
  EXPECT_EQ(base::ReadFile(state_).value_or(""),
            "{\n  \"service\": \"Ethernet en0\",\n  \"empty\": true\n}");
  install::DNSOutcome off = OnMac(install::disableDNSDarwinContextWithRunner);
  ASSERT_TRUE(off.result) << off.result.error().message();
  EXPECT_EQ(base::ReadFile(resolv_).value_or(""), kOwnResolvConf);
}

TEST_F(DNSTakeoverTest, ATakeoverAndARestoreStartedTogetherRunOneAfterTheOther) {
  if (IsSkipped()) return;
  std::optional<install::DNSOutcome> on, off;
  std::thread takeover([&] { on = OnMac(install::enableDNSDarwinContextWithRunner); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread restore([&] { off = OnMac(install::disableDNSDarwinContextWithRunner); });
  takeover.join();
  restore.join();
  ASSERT_TRUE(on && on->result) << (on ? on->result.error().message() : "no outcome");
  ASSERT_TRUE(off && off->result) << (off ? off->result.error().message() : "no outcome");
  // One ran after the other, in either order: never DNS on 127.0.0.1 with nothing saved to
  // restore, nor the machine's own configuration with a takeover still recorded.
  const std::string resolver = base::ReadFile(resolv_).value_or("");
  const bool saved = base::ReadFile(state_).has_value();
  const bool restored_last = resolver == kOwnResolvConf && !saved;
  const bool taken_over_last = resolver == "nameserver 127.0.0.1\n" && saved;
  EXPECT_TRUE(restored_last || taken_over_last) << resolver << " saved=" << saved;
}

// The Mac has a second service that was also left pointing at 127.0.0.1: a restore that names
// it gives the saved servers back to the service they were saved from, and the named one the
// network's own DNS.
TEST_F(DNSTakeoverTest, ARestoreNamingAnotherServiceGivesTheSavedServiceItsServersBack) {
  if (IsSkipped()) return;
  ASSERT_TRUE(mac_->AddVeth({"en1", "10.205.0.1/24"}, {"lan1", "10.205.0.2/24"}, lan_.get()));
  Networksetup({"-setdnsservers", "Ethernet en0", "10.204.0.2"});
  ASSERT_EQ(Networksetup({"-getdnsservers", "Ethernet en0"}), "10.204.0.2\n");
  ASSERT_TRUE(OnMac(install::enableDNSDarwinContextWithRunner).result);
  EXPECT_EQ(base::ReadFile(state_).value_or(""),
            "{\n  \"service\": \"Ethernet en0\",\n  \"servers\": [\n    \"10.204.0.2\"\n  ],\n  \"empty\": false\n}");
  Networksetup({"-setdnsservers", "Ethernet en1", "127.0.0.1"});

  install::DNSOutcome off = OnMac(install::disableDNSDarwinContextWithRunner, "Ethernet en1");
  ASSERT_TRUE(off.result) << off.result.error().message();
  EXPECT_EQ(off.status.Service, "Ethernet en0");
  EXPECT_EQ(off.status.Servers, std::vector<std::string>{"10.204.0.2"});
  EXPECT_EQ(Networksetup({"-getdnsservers", "Ethernet en0"}), "10.204.0.2\n");
  EXPECT_EQ(Networksetup({"-getdnsservers", "Ethernet en1"}), "There aren't any DNS Servers set on Ethernet en1.\n");
  EXPECT_FALSE(base::ReadFile(state_).has_value());
}

}  // namespace
}  // namespace trelm
