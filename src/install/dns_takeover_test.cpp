/*
 * Exercises the takeover, restore and inspection of a service's DNS against a Mac held in memory,
 * so no real command runs and the state file lives in a temporary folder. The fixture's helpers
 * hand the same runner and state path to both operations, so a restore sees the settings and saved
 * servers that an earlier takeover left. Tests steer the fake between calls through its route
 * text, its servers and its failure table, then judge the settings left, the commands recorded and
 * the text of the state file. The last test shares one fake between two threads to check that
 * whole operations take turns.
 */
#include "install/dns_takeover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"

namespace trelm::install {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Names en0, which kServiceOrder ties to Wi-Fi, so an operation called without a service acts on
// Wi-Fi until a test replaces the route.
constexpr char kRouteDefault[] =
    "   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en0\n";
// The Device field under a service's name links it to an interface: en0 gives Wi-Fi, en7 gives USB
// LAN. No entry has en9, which a later test relies on.
constexpr char kServiceOrder[] =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
    "(2) USB LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n";

// A Mac's DNS settings held in memory: networksetup reads and sets them, every command is
// recorded as "program arg arg".
class FakeMac : public DNSCommandRunner {
 public:
  base::Result<std::string> CombinedOutput(const base::Context&, std::string_view program,
                                           const std::vector<std::string>& args) override {
    const std::string line = Line(program, args);
    ran.push_back(line);
    // Checked after the command is recorded and before an answer is built, so a failing command
    // still shows in ran and a failure entry wins over the canned output.
    if (auto failure = failures.find(line); failure != failures.end()) {
      return base::Fail(failure->second);
    }
    if (line == "route -n get default") return route_output;
    if (line == "networksetup -listnetworkserviceorder") return std::string(kServiceOrder);
    if (program == "networksetup" && args.size() == 2 && args[0] == "-getdnsservers") {
      // Indexing creates an empty entry for an unknown service, so one that a test never set up
      // reads as having no servers.
      const auto& servers = dns[args[1]];
      // An empty list comes back as a sentence and not as blank output, so the reader must not
      // take its words for addresses.
      if (servers.empty()) return "There aren't any DNS Servers set on " + args[1] + ".\n";
      std::string out;
      for (const auto& s : servers) out += s + "\n";
      return out;
    }
    return std::string();
  }

  base::Status Run(const base::Context&, std::string_view program,
                   const std::vector<std::string>& args) override {
    const std::string line = Line(program, args);
    ran.push_back(line);
    // Comes before the setting below, so a command made to fail leaves dns unchanged.
    if (auto failure = failures.find(line); failure != failures.end()) {
      return base::Fail(failure->second);
    }
    if (program == "networksetup" && args.size() >= 3 && args[0] == "-setdnsservers") {
      std::vector<std::string> servers(args.begin() + 2, args.end());
      // The single word Empty tells networksetup to clear the list, so it is stored as no servers.
      if (servers == std::vector<std::string>{"Empty"}) servers.clear();
      dns[args[1]] =
          order_reversed ? std::vector<std::string>(servers.rbegin(), servers.rend()) : servers;
    }
    return base::Ok();
  }

  static std::string Line(std::string_view program, const std::vector<std::string>& args) {
    std::string line(program);
    for (const auto& a : args) line += " " + a;
    return line;
  }

  std::string route_output = kRouteDefault;
  std::map<std::string, std::vector<std::string>> dns;
  std::map<std::string, base::Error> failures;
  // Grows across the calls of one test, so a check that a command did not run must clear it first.
  std::vector<std::string> ran;
  bool order_reversed = false;
};

// GoogleTest builds a new fixture for each test, so settings and saved state do not carry over.
class DNSTakeoverTest : public ::testing::Test {
 protected:
  DNSOutcome Enable(std::string_view service = "") {
    return enableDNSDarwinContextWithRunner(ctx, mac, state, service);
  }
  DNSOutcome Disable(std::string_view service = "") {
    return disableDNSDarwinContextWithRunner(ctx, mac, state, service);
  }
  // Any failed read gives "<missing>", so one string comparison can show that the state file is
  // gone.
  std::string State() { return base::ReadFile(state).value_or("<missing>"); }

  base::TempDir dir;
  // Built from dir, which must therefore stay declared above it. The trelm subfolder is not
  // created here, so a first takeover has to make it.
  std::string state = dir.Join("trelm/dns-original.json");
  FakeMac mac;
  base::Context ctx = base::Context::Background();
};

TEST_F(DNSTakeoverTest, TakesOverTheDefaultRoutesServiceAndRestoresItExactly) {
  mac.dns["Wi-Fi"] = {"192.168.1.1", "1.1.1.1"};
  DNSOutcome on = Enable();
  ASSERT_TRUE(on.result) << on.result.error().message();
  EXPECT_TRUE(on.status.Enabled);
  EXPECT_EQ(on.status.Service, "Wi-Fi");
  EXPECT_TRUE(on.status.StateSaved);
  // The whole text is compared, so a change in field order, indentation or the absent final
  // newline fails here.
  EXPECT_EQ(State(),
            "{\n  \"service\": \"Wi-Fi\",\n  \"servers\": [\n    \"192.168.1.1\",\n"
            "    \"1.1.1.1\"\n  ],\n  \"empty\": false\n}");
  EXPECT_THAT(mac.ran, testing::Contains("networksetup -setdnsservers Wi-Fi 127.0.0.1"));
  EXPECT_THAT(mac.ran, testing::Contains("dscacheutil -flushcache"));

  // A second takeover keeps the servers saved by the first.
  ASSERT_TRUE(Enable().result);
  EXPECT_THAT(State(), HasSubstr("1.1.1.1"));

  DNSOutcome off = Disable();
  ASSERT_TRUE(off.result) << off.result.error().message();
  EXPECT_EQ(mac.dns["Wi-Fi"], (std::vector<std::string>{"192.168.1.1", "1.1.1.1"}));
  EXPECT_FALSE(off.status.StateSaved);
  EXPECT_EQ(State(), "<missing>");
}

TEST_F(DNSTakeoverTest, AServiceWithoutServersIsRestoredToEmpty) {
  ASSERT_TRUE(Enable().result);
  // Without servers the list is left out and empty is true, which the restore turns into the word
  // Empty.
  EXPECT_EQ(State(), "{\n  \"service\": \"Wi-Fi\",\n  \"empty\": true\n}");
  ASSERT_TRUE(Disable().result);
  EXPECT_THAT(mac.ran, testing::Contains("networksetup -setdnsservers Wi-Fi Empty"));
  EXPECT_TRUE(mac.dns["Wi-Fi"].empty());
}

TEST_F(DNSTakeoverTest, AMovedDefaultRouteGivesTheOldServiceItsServersBack) {
  mac.dns["Wi-Fi"] = {"9.9.9.9"};
  mac.dns["USB LAN"] = {"10.0.0.53"};
  ASSERT_TRUE(Enable().result);
  mac.route_output = "  interface: en7\n";
  ASSERT_TRUE(Enable().result);
  EXPECT_EQ(mac.dns["Wi-Fi"], std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(mac.dns["USB LAN"], std::vector<std::string>{"127.0.0.1"});
  EXPECT_THAT(State(), HasSubstr("10.0.0.53"));
}

TEST_F(DNSTakeoverTest, RestoreFailuresKeepTheSavedServers) {
  mac.dns["Wi-Fi"] = {"8.8.8.8", "8.8.4.4"};
  ASSERT_TRUE(Enable().result);
  // The restore command now succeeds but stores the two servers in the wrong order, so the
  // verification fails and the state must stay for another try.
  mac.order_reversed = true;
  DNSOutcome off = Disable();
  ASSERT_FALSE(off.result);
  EXPECT_EQ(off.result.error().message(), "DNS restoration verification failed for service Wi-Fi");
  EXPECT_THAT(State(), HasSubstr("8.8.4.4"));

  // Treating an unreadable file as no state would save over it, so the takeover must fail and
  // leave its bytes alone.
  ASSERT_TRUE(base::WriteFileAtomic(state, "{not json"));
  DNSOutcome corrupt = Enable();
  ASSERT_FALSE(corrupt.result);
  EXPECT_THAT(corrupt.result.error().message(), HasSubstr("解析 DNS 状态 "));
  EXPECT_EQ(State(), "{not json");
}

TEST_F(DNSTakeoverTest, NothingSavedIsNoFailureUnlessDNSStillPointsAtTrelm) {
  // Without an interface line no service can be found, and with nothing saved there is nothing to
  // give back, so the restore succeeds with an empty service name.
  mac.route_output = "   route to: default\n";
  DNSOutcome nowhere = Disable();
  EXPECT_TRUE(nowhere.result);
  EXPECT_EQ(nowhere.status, (DNSStatus{.Supported = true, .StatePath = state}));

  mac.route_output = kRouteDefault;
  // Now DNS points at the takeover address with no record of earlier servers, so the restore fails
  // and leaves the setting as it is.
  mac.dns["Wi-Fi"] = {"127.0.0.1"};
  DNSOutcome pointing = Disable();
  ASSERT_FALSE(pointing.result);
  EXPECT_EQ(pointing.result.error().message(),
            "DNS 当前指向 trelm,但没有保存的原始 DNS 状态(/var/lib/trelm/dns-original.json)");
  EXPECT_EQ(mac.dns["Wi-Fi"], std::vector<std::string>{"127.0.0.1"});
}

TEST_F(DNSTakeoverTest, TheServiceOfTheDefaultRoute) {
  struct Case {
    std::string route, error;
  };
  // The first route has an extra word after the interface and yields none; the second yields en9,
  // which no service uses. Both errors must match the same sentinel, whatever their text.
  for (const auto& c :
       std::vector<Case>{{"  interface: en0 extra\n", "无法检测默认网络接口: "},
                         {"  interface: en9\n", "无法从接口 en9 检测 macOS 网络服务名: "}}) {
    mac.route_output = c.route;
    DNSOutcome out = inspectDNSDarwinContextWithRunner(ctx, mac, state, "");
    ASSERT_FALSE(out.result);
    EXPECT_THAT(out.result.error().message(), HasSubstr(c.error));
    EXPECT_TRUE(base::Is(out.result.error(), errNoServiceOnTheDefaultRoute));
  }
  mac.route_output = "interface: en7\n";
  EXPECT_EQ(inspectDNSDarwinContextWithRunner(ctx, mac, state, "").status.Service, "USB LAN");
  // A named service is trimmed and used in place of the route's, which still leads to USB LAN.
  EXPECT_EQ(inspectDNSDarwinContextWithRunner(ctx, mac, state, "  Wi-Fi ").status.Service, "Wi-Fi");
}

TEST_F(DNSTakeoverTest, TheCacheFlushNeedsOneOfItsTwoCommands) {
  const base::Error missing = base::Error(base::ErrNotFound);
  mac.failures.emplace("dscacheutil -flushcache", missing);
  ASSERT_TRUE(Enable().result);
  // Joins the dscacheutil entry, so both programs are now missing; one missing alone was tolerated
  // above.
  mac.failures.emplace("killall -HUP mDNSResponder", missing);
  DNSOutcome both = Enable();
  ASSERT_FALSE(both.result);
  EXPECT_THAT(both.result.error().message(),
              HasSubstr("DNS cache flush commands unavailable (dscacheutil, killall): "));
  mac.failures.clear();
  // A command that runs and fails differs from a missing one: this fails the takeover although
  // killall would work.
  mac.failures.emplace("dscacheutil -flushcache", base::Error("exit status 1"));
  DNSOutcome failed = Enable();
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().message(), "dscacheutil -flushcache: exit status 1");
}

TEST_F(DNSTakeoverTest, TakeoverAddressWithoutStateIsSavedAsNoServersOfItsOwn) {
  // Saving this address as the user's own would make a later restore point DNS back at trelm, so
  // the state records no servers instead.
  mac.dns["Wi-Fi"] = {"127.0.0.1"};
  DNSOutcome on = Enable();
  ASSERT_TRUE(on.result) << on.result.error().message();
  EXPECT_EQ(State(), "{\n  \"service\": \"Wi-Fi\",\n  \"empty\": true\n}");
  ASSERT_TRUE(Disable().result);
  EXPECT_THAT(mac.ran, testing::Contains("networksetup -setdnsservers Wi-Fi Empty"));
  EXPECT_TRUE(mac.dns["Wi-Fi"].empty());
}

TEST_F(DNSTakeoverTest, TheRestorePutsTheServersBackWhereTheyWereSaved) {
  mac.dns["Wi-Fi"] = {"9.9.9.9"};
  mac.dns["USB LAN"] = {"10.0.0.53"};
  ASSERT_TRUE(Enable().result);
  // Named a service other than the saved one that does not point at trelm: it keeps its servers.
  DNSOutcome off = Disable("USB LAN");
  ASSERT_TRUE(off.result) << off.result.error().message();
  // The status names the service that was saved, not the one asked for.
  EXPECT_EQ(off.status.Service, "Wi-Fi");
  EXPECT_EQ(mac.dns["Wi-Fi"], std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(mac.dns["USB LAN"], std::vector<std::string>{"10.0.0.53"});

  // One that still points at trelm gets none, the network's own DNS.
  ASSERT_TRUE(Enable().result);
  mac.dns["USB LAN"] = {"127.0.0.1"};
  ASSERT_TRUE(Disable("USB LAN").result);
  EXPECT_EQ(mac.dns["Wi-Fi"], std::vector<std::string>{"9.9.9.9"});
  EXPECT_TRUE(mac.dns["USB LAN"].empty());
  EXPECT_EQ(State(), "<missing>");
}

TEST_F(DNSTakeoverTest, ATornStateFileBlocksBothAndStaysAsItIs) {
  mac.dns["Wi-Fi"] = {"127.0.0.1"};
  // No takeover has run to create the folder, so the test makes it before writing JSON cut off
  // inside a string.
  ASSERT_TRUE(base::MkdirAll(dir.Join("trelm"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(state, "{\"service\": \"Wi-"));
  for (const bool takeover : {true, false}) {
    // Limits the check for setting commands to this round.
    mac.ran.clear();
    DNSOutcome out = takeover ? Enable() : Disable();
    ASSERT_FALSE(out.result);
    EXPECT_THAT(out.result.error().message(), HasSubstr("解析 DNS 状态 " + state + ": "));
    EXPECT_EQ(State(), "{\"service\": \"Wi-");
    EXPECT_THAT(mac.ran, testing::Not(testing::Contains(HasSubstr("-setdnsservers"))));
  }
}

// The fake Mac shared by two threads; the takeover's own setting of 127.0.0.1 takes a while.
class SlowSharedMac : public FakeMac {
 public:
  base::Result<std::string> CombinedOutput(const base::Context& ctx, std::string_view program,
                                           const std::vector<std::string>& args) override {
    // The fake's map and vector have no locking of their own. The mutex orders single commands
    // only; keeping whole operations apart is left to the code under test.
    std::lock_guard hold(mu);
    return FakeMac::CombinedOutput(ctx, program, args);
  }
  base::Status Run(const base::Context& ctx, std::string_view program,
                   const std::vector<std::string>& args) override {
    // Sleeps before taking the mutex, so the other thread could run commands meanwhile; sleeping
    // under it would hide an interleaving.
    if (args.size() == 3 && args[2] == "127.0.0.1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::lock_guard hold(mu);
    return FakeMac::Run(ctx, program, args);
  }
  std::mutex mu;
};

TEST_F(DNSTakeoverTest, ATakeoverAndARestoreStartedTogetherDoNotInterleave) {
  SlowSharedMac shared;
  shared.dns["Wi-Fi"] = {"9.9.9.9"};
  DNSOutcome on, off;
  std::thread takeover([&] { on = enableDNSDarwinContextWithRunner(ctx, shared, state, "Wi-Fi"); });
  // The head start of 50 ms is meant to put the restore's start inside the takeover's 200 ms
  // sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread restore([&] { off = disableDNSDarwinContextWithRunner(ctx, shared, state, "Wi-Fi"); });
  // Both threads must end before on, off and shared are read, since they write to them.
  takeover.join();
  restore.join();
  ASSERT_TRUE(on.result) << on.result.error().message();
  ASSERT_TRUE(off.result) << off.result.error().message();
  // The restore ran after the whole takeover: the user's server is back and nothing is saved.
  EXPECT_EQ(shared.dns["Wi-Fi"], std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(State(), "<missing>");
  const auto set_trelm = std::find(shared.ran.begin(), shared.ran.end(),
                                   "networksetup -setdnsservers Wi-Fi 127.0.0.1");
  const auto set_back = std::find(shared.ran.begin(), shared.ran.end(),
                                  "networksetup -setdnsservers Wi-Fi 9.9.9.9");
  // An absent restore command would be end() and could still pass the order check below, so its
  // presence is checked first.
  ASSERT_NE(set_back, shared.ran.end());
  EXPECT_LT(set_trelm, set_back);
}

}  // namespace
}  // namespace trelm::install
