// The dry-run plans carried out for real in a namespace of the test's own: what router-plan
// prints for a gateway is what `ip` and `nft` take and leave, and its cleanup (with the
// firewall rules deleted by their comment) gives the tables back; darwin-plan's lines run
// through the stand-in's `ifconfig` and `route` and its cleanup gives the routes back.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using testing::HasSubstr;
using testsupport::NetNamespace;

// Runs the built binary to completion and returns what it printed on standard output. The checks
// are EXPECT because a function that returns a value can't use ASSERT: a failed start gives back
// an empty string and a non-zero exit whatever was printed, so both callers assert on the sections
// they split out.
std::string Trelm(std::vector<std::string> args) {
  auto ran = base::RunProcess(base::Context::Background(), {.path = TRELM_EXE_PATH, .args = std::move(args)});
  EXPECT_TRUE(ran) << ran.error().message();
  if (!ran) return "";
  EXPECT_EQ(ran->exit_code, 0) << ran->error_output;
  return ran->output;
}

// The plan's lines in sections: each "# ..." line starts a section named by its first words.
struct Sections {
  std::vector<std::string> apply, cleanup;
};

// Lines before the first matching mark are dropped, since `into` is still null. A "#" line that
// matches neither mark is skipped without ending the current section, so the marks must be
// specific enough to keep unwanted commands out. The apply mark is tried first.
Sections Split(const std::string& plan, std::string_view applyMark, std::string_view cleanupMark) {
  Sections out;
  std::vector<std::string>* into = nullptr;
  for (auto line : base::Split(plan, "\n")) {
    if (line.starts_with("#")) {
      if (line.starts_with(applyMark)) {
        into = &out.apply;
      } else if (line.starts_with(cleanupMark)) {
        into = &out.cleanup;
      }
      continue;
    }
    if (!line.empty() && into != nullptr) into->emplace_back(line);
  }
  return out;
}

// The words go to the command as its argv with no shell between, so a quote in a printed line is
// passed on as an ordinary character.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  for (auto word : base::Fields(line)) out.emplace_back(word);
  return out;
}

// Joins the outputs into one string for comparing. The "--" after each command keeps a line that
// moves from one command's output to the next from going unnoticed. A command that fails is
// reported and adds only its separator.
std::string Shown(NetNamespace& ns, const std::vector<std::vector<std::string>>& commands) {
  std::string all;
  for (const auto& argv : commands) {
    auto shown = ns.Exec(argv);
    EXPECT_TRUE(shown) << shown.error().message();
    all += (shown ? *shown : "") + "--\n";
  }
  return all;
}

// Rules and routes of both address families. "table all" is needed because the plan writes to
// table 441, which a plain `ip route` doesn't show.
const std::vector<std::vector<std::string>> kRouting = {
    {"ip", "rule"}, {"ip", "-6", "rule"}, {"ip", "route", "show", "table", "all"},
    {"ip", "-6", "route", "show", "table", "all"}};

class RouterPlanTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    // Order matters: a link must exist before it gets an address, and a table before its chain.
    // The "established" rule stands for a firewall that was there first, and the cleanup has to
    // leave it in place.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "br-lan", "type", "veth", "peer", "name", "br-lanp"},
             {"ip", "addr", "add", "192.168.1.1/24", "dev", "br-lan"},
             {"ip", "link", "set", "br-lan", "up"},
             {"ip", "tuntap", "add", "trelm0", "mode", "tun"},
             {"ip", "link", "set", "trelm0", "up"},
             {"nft", "add", "table", "inet", "fw4"},
             {"nft", "add", "chain", "inet", "fw4", "forward",
              "{ type filter hook forward priority 0; policy drop; }"},
             {"nft", "add", "rule", "inet", "fw4", "forward", "ct", "state", "established",
              "accept"},
         }) {
      auto done = ns_->Exec(argv);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  // Stays null when the test is skipped.
  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(RouterPlanTest, ThePrintedCommandsInstallThePlanAndTheCleanupRemovesIt) {
  if (IsSkipped()) return;
  base::TempDir dir;
  const std::string config = dir.Join("config.yaml");
  std::ofstream(config) << "mode: router\n"
                           "router:\n  lan_cidrs: [192.168.1.0/24]\n"
                           "server: trojan://pw@203.0.113.7:443#t\n"
                           "servers:\n  - name: t\n    link: trojan://pw@203.0.113.7:443#t\n"
                           "  - name: h\n    link: hysteria2://pw@198.51.100.9:8443?sni=x#h\n"
                           "bypass: [198.51.100.64/26]\n";
  const std::string plan = Trelm({"router-plan", "-c", config});
  // The "(routing)" in the mark matters: the firewall cleanup line starts with "# cleanup" too,
  // but it is an instruction in words and has no command to run.
  const Sections lines = Split(plan, "# apply", "# cleanup (routing)");
  ASSERT_FALSE(lines.apply.empty()) << plan;
  ASSERT_FALSE(lines.cleanup.empty()) << plan;
  EXPECT_THAT(plan, testing::EndsWith(
                        "# cleanup (firewall): delete forward rules whose comment matches trelmr\n"));

  const std::string routing_before = Shown(*ns_, kRouting);
  const std::string ruleset_before = Shown(*ns_, {{"nft", "list", "ruleset"}});
  for (const auto& line : lines.apply) {
    auto done = ns_->Exec(Words(line));
    ASSERT_TRUE(done) << line << ": " << done.error().message();
  }

  const std::string rules = Shown(*ns_, {{"ip", "rule"}});
  for (const char* rule : {"100:\tfrom all fwmark 0x162 lookup main",
                           "6580:\tfrom all to 203.0.113.7 lookup main",
                           "6580:\tfrom all to 198.51.100.64/26 lookup main",
                           "6589:\tfrom all to 100.64.0.0/10 lookup 52",
                           "6590:\tfrom all to 192.168.0.0/16 lookup main",
                           "6600:\tfrom all lookup 441"}) {
    EXPECT_THAT(rules, HasSubstr(rule)) << rules;
  }
  // Nothing holds the TUN device, so its route is also "linkdown".
  const std::string table = Shown(*ns_, {{"ip", "route", "show", "table", "441"}});
  // The space after "metric 1" keeps this from matching "metric 1000". The lower metric wins, so
  // the blackhole takes over only when the device's route is gone.
  EXPECT_THAT(table, HasSubstr("default dev trelm0 scope link metric 1 "));
  EXPECT_THAT(table, HasSubstr("\nblackhole default metric 1000 \n"));
  EXPECT_THAT(Shown(*ns_, {{"ip", "-6", "route", "show", "table", "441"}}),
              HasSubstr("unreachable default dev lo metric 1024"));
  const std::string ruleset = Shown(*ns_, {{"nft", "list", "chain", "inet", "fw4", "forward"}});
  // The text is in the form nft lists it. Each server is let through by its own protocol and port:
  // the trojan link gives tcp 443, the hysteria2 link udp 8443.
  for (const char* rule :
       {R"(iifname "br-lan" meta nfproto ipv6 drop comment "trelmr")",
        R"(iifname "br-lan" meta nfproto ipv4 oifname "trelm0" accept comment "trelmr")",
        R"(iifname "br-lan" ip daddr 203.0.113.7 tcp dport 443 accept comment "trelmr")",
        R"(iifname "br-lan" ip daddr 198.51.100.9 udp dport 8443 accept comment "trelmr")"}) {
    EXPECT_THAT(ruleset, HasSubstr(rule)) << ruleset;
  }

  // This undoes the rules and routes only; the four firewall rules are still there afterwards.
  for (const auto& line : lines.cleanup) {
    auto done = ns_->Exec(Words(line));
    ASSERT_TRUE(done) << line << ": " << done.error().message();
  }
  // The firewall rules go by their comment.
  auto listed = ns_->Exec({"nft", "-a", "list", "chain", "inet", "fw4", "forward"});
  ASSERT_TRUE(listed) << listed.error().message();
  int deleted = 0;
  for (auto line : base::Split(*listed, "\n")) {
    // Passes over the chain's own lines and the "established" rule from the setup.
    if (line.find("comment \"trelmr\"") == std::string_view::npos) continue;
    // With -a nft ends a rule with its handle. The mark is 9 characters long, so a line ending in
    // "# handle 7" yields "7". Deleting one rule doesn't renumber the others, so one listing
    // serves the whole loop.
    const auto handle = line.rfind("# handle ");
    ASSERT_NE(handle, std::string_view::npos) << line;
    auto done = ns_->Exec({"nft", "delete", "rule", "inet", "fw4", "forward", "handle",
                           std::string(base::TrimSpace(line.substr(handle + 9)))});
    ASSERT_TRUE(done) << done.error().message();
    ++deleted;
  }
  // Exactly the four rules checked above, so the plan added no other rule with this comment.
  EXPECT_EQ(deleted, 4);
  EXPECT_EQ(Shown(*ns_, kRouting), routing_before);
  // Listed without -a, so handles play no part in the comparison.
  EXPECT_EQ(Shown(*ns_, {{"nft", "list", "ruleset"}}), ruleset_before);
}

// A namespace with "en0" leading to the gateway 192.168.77.1, and a TUN device of the test's.
TEST(DarwinPlanTest, TheApplyLinesRunThroughTheStandinAndTheCleanupGivesTheTableBack) {
  testsupport::SkipUnlessRoot();
  if (testing::Test::IsSkipped()) return;
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  for (const auto& argv : std::vector<std::vector<std::string>>{
           // No link-local addresses: one arriving late would change the tables between the
           // two snapshots.
           {"sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"},
           {"ip", "link", "add", "en0", "type", "veth", "peer", "name", "en0peer"},
           {"ip", "addr", "add", "192.168.77.2/24", "dev", "en0"},
           {"ip", "link", "set", "en0peer", "up"},
           {"ip", "link", "set", "en0", "up"},
           {"ip", "route", "add", "default", "via", "192.168.77.1", "dev", "en0"},
           {"ip", "tuntap", "add", "utun7", "mode", "tun"},
       }) {
    auto done = (*ns)->Exec(argv);
    ASSERT_TRUE(done) << done.error().message();
  }
  const std::string plan =
      Trelm({"darwin-plan", "--tun", "utun7", "--tun-addr", "198.51.100.1/30", "--gateway",
             "192.168.77.1", "--server-bypass", "203.0.113.7/32", "--bypass", "198.18.0.0/15",
             "--block-v6"});
  const Sections lines = Split(plan, "# apply", "# cleanup");
  ASSERT_GE(lines.apply.size(), 2u) << plan;
  // The steps below treat the first line as the device's setup and the rest as routes, so its
  // place is checked here.
  ASSERT_EQ(lines.apply.front(), "ifconfig utun7 inet 198.51.100.1 198.51.100.1 up");
  // An ASSERT in here leaves only the lambda, so the test goes on to the next line after a
  // failure.
  const auto standin = [&](const std::string& line) {
    auto ran = (*ns)->Run({.path = TRELM_MACOS_STANDIN_PATH, .args = Words(line)});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->exit_code, 0) << line << ": " << ran->output << ran->error_output;
  };
  // The device's own address is set up with the device; the routes are the plan.
  standin(lines.apply.front());
  // Taken after the address is set, because the cleanup is expected to remove the routes but not
  // the address.
  const std::string before = Shown(**ns, kRouting);
  for (std::size_t i = 1; i < lines.apply.size(); ++i) standin(lines.apply[i]);
  // `ip route get` asks the kernel which route it would choose and sends no packet.
  EXPECT_THAT(Shown(**ns, {{"ip", "route", "get", "1.1.1.1"}}), HasSubstr(" dev utun7 "));
  EXPECT_THAT(Shown(**ns, {{"ip", "route", "get", "203.0.113.7"}}),
              HasSubstr("via 192.168.77.1 dev en0"));
  EXPECT_THAT(Shown(**ns, {{"ip", "route", "get", "10.1.2.3"}}), HasSubstr("via 192.168.77.1"));
  for (const auto& line : lines.cleanup) standin(line);
  EXPECT_EQ(Shown(**ns, kRouting), before);
}

}  // namespace
}  // namespace trelm
