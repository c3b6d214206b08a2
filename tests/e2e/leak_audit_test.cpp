// The leak audit's direct capture as root in a client namespace whose veth "en0" leads to a
// router namespace holding the target address: what it counts is what tcpdump sees leave en0
// in the same window, a sender to the target makes the verdict, and an ordinary user is
// refused after the flag checks.
#include <signal.h>

#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "e2e/server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;

constexpr char kTarget[] = "203.0.113.7";
constexpr char kRouter[] = "192.0.2.1";

class LeakAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto router = NetNamespace::Create();
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(client && router);
    client_ = std::move(*client);
    router_ = std::move(*router);
    // No IPv6 on en0: its link-local chatter would fall outside the audit's window.
    ASSERT_TRUE(client_->Exec({"sysctl", "-w", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto linked = client_->AddVeth({"en0", "192.0.2.2/24"},
                                   {"lar" + std::to_string(::getpid() % 100000), "192.0.2.1/24"},
                                   router_.get());
    ASSERT_TRUE(linked) << linked.error().message();
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", kRouter}));
    ASSERT_TRUE(router_->Exec({"ip", "addr", "add", std::string(kTarget) + "/32", "dev", "lo"}));
    ASSERT_TRUE(e2e::WaitUntil([&] { return Pings(kRouter); }, 10s));
  }

  bool Pings(const char* address) {
    return client_->Exec({"ping", "-c", "1", "-W", "1", address}).has_value();
  }

  // One audit of 5 s beside tcpdump on en0; `during` runs once the capture is ready.
  struct Audit {
    nlohmann::json report;
    int tcpdump_ip_packets = 0;
  };
  Audit Run(const std::function<void()>& during) {
    Audit out;
    // Both captures are waited for by what they print once listening, not by a pause: on a busy
    // machine a process can take seconds to get there, and a packet sent before one of them
    // listens is counted by the other alone.
    e2e::LineLog dump_log;
    auto dump = client_->Start({.path = "tcpdump",
                                .args = {"-i", "en0", "-Q", "out", "-n", "-l", "-U", "ip or ip6"},
                                .stdout_to = base::Output::Capture(),
                                .stderr_to = base::Output::Lines([&](std::string_view l) { dump_log.Add(l); })});
    EXPECT_TRUE(dump);
    if (!dump) return out;
    EXPECT_TRUE(dump_log.WaitFor("listening on en0", 30s)) << dump_log.Text();
    e2e::LineLog audit_log;
    auto audit = client_->Start({.path = TRELM_EXE_PATH,
                                 .args = {"leak-audit", "--interface", "en0", "--target", kTarget,
                                          "--duration", "5s", "--json"},
                                 .stdout_to = base::Output::Capture(),
                                 .stderr_to = base::Output::Lines([&](std::string_view l) { audit_log.Add(l); })});
    EXPECT_TRUE(audit);
    if (!audit) return out;
    EXPECT_TRUE(audit_log.WaitFor("Capture ready on en0.", 30s)) << audit_log.Text();
    during();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto ran = (*audit)->Wait(ctx);
    cancel();
    std::this_thread::sleep_for(500ms);
    (void)(*dump)->Signal(SIGINT);
    const std::string dumped = (*dump)->Wait().output;
    for (auto line : base::Split(dumped, "\n")) out.tcpdump_ip_packets += !line.empty();
    EXPECT_TRUE(ran) << ran.error().message();
    if (!ran) return out;
    EXPECT_EQ(ran->exit_code, 0) << audit_log.Text();
    EXPECT_TRUE(audit_log.Has("Capture ready on en0. Ctrl-C finishes a standalone capture.\n"))
        << audit_log.Text();
    out.report = nlohmann::json::parse(ran->output, nullptr, false);
    return out;
  }

  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> router_;
};

TEST_F(LeakAuditTest, ASenderToTheTargetIsObservedAndTheCountsAreTcpdumps) {
  if (IsSkipped()) return;
  const Audit sent = Run([&] { EXPECT_TRUE(client_->Exec({"ping", "-c", "3", "-i", "0.2", kTarget})); });
  ASSERT_TRUE(sent.report.is_object()) << sent.report;
  std::printf("audit with a sender: %s packets, tcpdump %d\n",
              sent.report.value("outbound_ip_packets", nlohmann::json()).dump().c_str(),
              sent.tcpdump_ip_packets);
  EXPECT_EQ(sent.report.at("verdict"), "direct_target_observed");
  EXPECT_EQ(sent.report.at("capture_complete"), true);
  EXPECT_EQ(sent.report.at("target_count"), 1);
  EXPECT_EQ(sent.report.at("target_direct_packets"), 3);
  EXPECT_EQ(sent.report.at("outbound_ip_packets"), sent.tcpdump_ip_packets);
  EXPECT_EQ(sent.report.at("stop_reason"), "time_limit");
  // No Guardian: every sample is "unavailable", so only the first and the last are kept.
  ASSERT_EQ(sent.report.at("trelm_status").size(), 2u);
  EXPECT_EQ(sent.report.at("trelm_status")[0].at("protection"), "unavailable");

  const Audit quiet = Run([&] {
    EXPECT_TRUE(client_->Exec({"ping", "-c", "2", "-i", "0.2", kRouter}));
  });
  ASSERT_TRUE(quiet.report.is_object()) << quiet.report;
  EXPECT_EQ(quiet.report.at("verdict"), "no_target_packets_observed");
  EXPECT_EQ(quiet.report.at("target_direct_packets"), 0);
  EXPECT_EQ(quiet.report.at("outbound_ip_packets"), quiet.tcpdump_ip_packets);
  EXPECT_GE(quiet.tcpdump_ip_packets, 2);
}

TEST_F(LeakAuditTest, AnOrdinaryUserIsRefusedAfterTheFlagChecks) {
  if (IsSkipped()) return;
  const auto as_nobody = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     TRELM_EXE_PATH, "leak-audit"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto ran = client_->Run({.path = "setpriv", .args = args});
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? ran->output + ran->error_output : "";
  };
  EXPECT_THAT(as_nobody({"--interface", "en0", "--target", kTarget}),
              testing::HasSubstr("leak-audit needs administrator access to the capture device; "
                                 "run with sudo"));
  EXPECT_THAT(as_nobody({"--interface", "en0", "--operation", "Upgrade"}),
              testing::HasSubstr("--operation must be test, install, upgrade, or reset"));
  EXPECT_THAT(as_nobody({"--interface", "en0", "--target", "127.0.0.1"}),
              testing::HasSubstr("--target requires a unicast IP address without a zone"));
}

}  // namespace
}  // namespace trelm
