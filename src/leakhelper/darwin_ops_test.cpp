/*
 * Checks the macOS operations by the commands they issue and the files they leave, with pfctl and
 * networksetup replaced by recorders. The fixture joins a temporary state folder to one set of
 * runners, and a DarwinOps built from both writes its notes to the folder and its command lines to
 * the runners. A test puts leftover files or canned answers in place first, runs one operation,
 * then compares the command lines in order, the error text and what remains in the folder. Two
 * tests wrap a runner to look at the folder in the middle of an operation, because a successful
 * undo removes the note again. The first tests cover two plain text functions, and the last one
 * asks about real interface names.
 */
#include "leakhelper/darwin_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/file.h"
#include "leakhelper/wifi.h"

namespace trelm::leakhelper {
namespace {

namespace fs = std::filesystem;

TEST(BlockRulesTest, WritesTheAnchorsTwoRulesPerFamily) {
  EXPECT_EQ(BlockRules(*base::ParseAddr("::ffff:203.0.113.7")),
            "block drop out quick inet from any to 203.0.113.7\nblock drop in quick inet from 203.0.113.7 to any\n");
  EXPECT_EQ(BlockRules(*base::ParseAddr("2001:db8::7")),
            "block drop out quick inet6 from any to 2001:db8::7\nblock drop in quick inet6 from 2001:db8::7 to any\n");
  // A zone never reaches the rules.
  EXPECT_EQ(BlockRules(*base::ParseAddr("2001:db8::7%x\nblock")),
            "block drop out quick inet6 from any to 2001:db8::7\nblock drop in quick inet6 from 2001:db8::7 to any\n");
}

// The device belongs to the port heading above it, so en1 under Ethernet is passed over and en0 is
// taken, without its trailing space.
TEST(WifiDeviceTest, FindsTheDeviceOfTheWiFiPort) {
  EXPECT_EQ(WifiDevice("Hardware Port: Ethernet\nDevice: en1\nEthernet Address: a\n\n"
                       "Hardware Port: Wi-Fi\nDevice: en0 \nEthernet Address: b\n"),
            "en0");
  // Indented lines and the port name AirPort are accepted too.
  EXPECT_EQ(WifiDevice("  Hardware Port: AirPort\n  Device: en2\n"), "en2");
  EXPECT_EQ(WifiDevice("Hardware Port: Thunderbolt Bridge\nDevice: bridge0\n"), "");
  // The port name must match as a whole: "Wi-Fi (2)" does not count as Wi-Fi, and the result is
  // empty, as it is for a listing with no such port.
  EXPECT_EQ(WifiDevice("Hardware Port: Wi-Fi (2)\nDevice: en3\n"), "");
  EXPECT_EQ(WifiDevice(""), "");
}

// Runners that record each command line and answer from a table (success and no output by
// default).
class RecordedRunners {
 public:
  // Command lines in call order, from both tools together, so a test can check how pfctl and
  // networksetup calls are interleaved.
  std::vector<std::string> lines;
  // Keyed by tool and arguments joined with spaces, without any standard input.
  std::map<std::string, PfctlRun> answers;

  // The returned lambdas hold a pointer to this object, so it must outlive each DarwinOps that
  // uses them. In the fixture it does: the runners are a member, while the operations are locals
  // of the test body.
  DarwinOpsOptions Options() {
    return {.networksetup = [this](const base::Context&, std::vector<std::string> args) { return Answer("networksetup", "", args).status; },
            .pfctl = [this](const base::Context&, std::string_view input, std::vector<std::string> args) {
              return Answer("pfctl", input, args);
            }};
  }

 private:
  PfctlRun Answer(const std::string& tool, std::string_view input, const std::vector<std::string>& args) {
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    // Input text is added to the recorded line but not to the lookup key. A rule load is therefore
    // answered under "pfctl -a com.apple/251.trelm-leaktest -f -" but recorded with " <<" and the
    // rules after it.
    lines.push_back(input.empty() ? line : line + " <<" + std::string(input));
    auto found = answers.find(line);
    return found == answers.end() ? PfctlRun{.status = base::Ok()} : found->second;
  }
};

// The error text "exit status 1" reappears at the end of the messages the tests expect, after the
// prefix naming the step that failed.
PfctlRun Failed(std::string output = "") { return {.output = std::move(output), .status = base::Fail(base::Error("exit status 1"))}; }

// Gives each test its own empty state folder and recorders, so no note or canned answer carries
// over from another test.
class DarwinOpsTest : public ::testing::Test {
 protected:
  std::string State(std::string_view file) { return (fs::path(dir_.path()) / file).string(); }
  void Leave(std::string_view file, std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(State(file), text)); }
  // DarwinOps holds a mutex and cannot be copied or moved. Returning it by value works because the
  // object is built directly in the caller's variable, so this must stay a single return of a
  // temporary.
  DarwinOps Ops() { return DarwinOps(dir_.path(), runners_.Options()); }

  base::TempDir dir_;
  RecordedRunners runners_;
};

// The recorder's default answer, success with no output, reads as an anchor without rules. With no
// token file either, Restore has nothing to flush or release.
TEST_F(DarwinOpsTest, RestoreWithNothingLeftOnlyListsTheAnchor) {
  auto ops = Ops();
  EXPECT_EQ(ops.Restore(base::Context::Background()), (RestoreReport{.OK = true}));
  EXPECT_EQ(runners_.lines, std::vector<std::string>{"pfctl -a com.apple/251.trelm-leaktest -s rules"});
}

// A note holding just white space names no device, so no networksetup command may be run from it.
// The file stays and the report is still OK.
TEST_F(DarwinOpsTest, RestoreLeavesABlankWifiOffAlone) {
  Leave(kWifiOffFile, " \n\t");
  auto ops = Ops();
  EXPECT_EQ(ops.Restore(base::Context::Background()), (RestoreReport{.OK = true}));
  EXPECT_EQ(runners_.lines, std::vector<std::string>{"pfctl -a com.apple/251.trelm-leaktest -s rules"});
  EXPECT_TRUE(fs::exists(State(kWifiOffFile)));
}

// The listing shows no rules here, so the token file alone is enough to cause the flush. The line
// feeds in both files must not reach the commands: "12345\n" becomes "pfctl -X 12345". The
// expected order is list, flush, release, then Wi-Fi.
TEST_F(DarwinOpsTest, RestoreUndoesALeftBlockAndWifiAndRemovesTheirFiles) {
  Leave(kTokenFile, "12345\n");
  Leave(kWifiOffFile, "en0\n");
  auto ops = Ops();
  EXPECT_EQ(ops.Restore(base::Context::Background()), (RestoreReport{.OK = true}));
  EXPECT_EQ(runners_.lines, (std::vector<std::string>{"pfctl -a com.apple/251.trelm-leaktest -s rules",
                                                      "pfctl -a com.apple/251.trelm-leaktest -F all", "pfctl -X 12345",
                                                      "networksetup -setairportpower en0 on"}));
  EXPECT_FALSE(fs::exists(State(kTokenFile)));
  EXPECT_FALSE(fs::exists(State(kWifiOffFile)));
}

// A failed listing cannot prove the anchor empty, so it leads to a flush just as listed rules do.
// No token file exists in either round, hence no "pfctl -X".
TEST_F(DarwinOpsTest, RestoreTakesTheBlockAsPresentWhenTheListingFailsOrShowsRules) {
  for (const PfctlRun& listing : {Failed(), PfctlRun{.output = "block drop out quick inet from any to 203.0.113.7\n", .status = base::Ok()}}) {
    runners_.lines.clear();
    runners_.answers["pfctl -a com.apple/251.trelm-leaktest -s rules"] = listing;
    auto ops = Ops();
    EXPECT_EQ(ops.Restore(base::Context::Background()), (RestoreReport{.OK = true}));
    EXPECT_EQ(runners_.lines, (std::vector<std::string>{"pfctl -a com.apple/251.trelm-leaktest -s rules",
                                                        "pfctl -a com.apple/251.trelm-leaktest -F all"}));
  }
}

// The failed release must not stop the Wi-Fi step, since both manual commands are reported. For
// the block, the command given is the flush with sudo, not the release that failed. The kept files
// let another Restore try again.
TEST_F(DarwinOpsTest, FailedUndoStepsGiveTheManualCommandsAndKeepTheirFiles) {
  Leave(kTokenFile, "777");
  Leave(kWifiOffFile, "en0");
  runners_.answers["pfctl -X 777"] = Failed("pfctl: DIOCSTOPREF: Invalid argument");
  runners_.answers["networksetup -setairportpower en0 on"] = Failed();
  auto ops = Ops();
  EXPECT_EQ(ops.Restore(base::Context::Background()),
            (RestoreReport{.OK = false,
                           .Commands = {"sudo pfctl -a com.apple/251.trelm-leaktest -F all",
                                        "networksetup -setairportpower en0 on"}}));
  EXPECT_TRUE(fs::exists(State(kTokenFile)));
  EXPECT_TRUE(fs::exists(State(kWifiOffFile)));
}

// The token is the number after "Token :" among other output lines, and it must be on disk before
// the rules load, so that a crash after loading leaves a way to undo them.
TEST_F(DarwinOpsTest, ABlockNotesItsTokenBareWithMode0600AndUndoesItself) {
  runners_.answers["pfctl -E"] = {.output = "No ALTQ support in kernel\npf enabled\nToken : 424242\n", .status = base::Ok()};
  std::string token_seen;
  mode_t mode_seen = 0;
  auto options = runners_.Options();
  // A copy of the recording runner, taken before the option is replaced, so that the wrapper can
  // pass calls on to it.
  auto record = options.pfctl;
  options.pfctl = [&](const base::Context& ctx, std::string_view input, std::vector<std::string> args) {
    // Matches the rule load, whose four arguments are -a, the anchor, -f and -. The flush also has
    // four arguments or fewer but carries -F, so it is not mistaken for the load.
    if (args.size() == 4 && args[2] == "-f") {
      token_seen = base::ReadFile(State(kTokenFile)).value_or("");
      struct stat info {};
      ::stat(State(kTokenFile).c_str(), &info);
      // The mask drops the file type bits and leaves the permissions to compare with 0600.
      mode_seen = info.st_mode & 0777;
    }
    return record(ctx, input, std::move(args));
  };
  DarwinOps ops(dir_.path(), options);
  ASSERT_TRUE(ops.Block(base::Context::Background(), *base::ParseAddr("203.0.113.7"), std::chrono::milliseconds(1)));
  EXPECT_EQ(token_seen, "424242");
  EXPECT_EQ(mode_seen, 0600u);
  EXPECT_EQ(runners_.lines,
            (std::vector<std::string>{
                "pfctl -E",
                "pfctl -a com.apple/251.trelm-leaktest -f - <<block drop out quick inet from any to 203.0.113.7\nblock drop in quick inet from 203.0.113.7 to any\n",
                "pfctl -a com.apple/251.trelm-leaktest -F all", "pfctl -X 424242"}));
  EXPECT_FALSE(fs::exists(State(kTokenFile)));
}

// Enabling pf has already taken a token by the time the load fails, so the error return must still
// release it. The last command checked is the release of token 9.
TEST_F(DarwinOpsTest, ABlockWhoseRulesDoNotLoadIsStillUndone) {
  runners_.answers["pfctl -E"] = {.output = "Token : 9\n", .status = base::Ok()};
  runners_.answers["pfctl -a com.apple/251.trelm-leaktest -f -"] = Failed();
  auto ops = Ops();
  auto blocked = ops.Block(base::Context::Background(), *base::ParseAddr("203.0.113.7"), std::chrono::seconds(30));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "load the block: exit status 1");
  EXPECT_EQ(runners_.lines.back(), "pfctl -X 9");
}

// Two different failures: first the command itself fails, then it succeeds but its output has no
// token to release later. Each has its own message.
TEST_F(DarwinOpsTest, ABlockThatCannotEnableOrFindItsTokenSaysSo) {
  runners_.answers["pfctl -E"] = Failed();
  auto ops = Ops();
  auto blocked = ops.Block(base::Context::Background(), *base::ParseAddr("203.0.113.7"), std::chrono::seconds(1));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "pfctl -E: exit status 1");
  runners_.answers["pfctl -E"] = {.output = "pf enabled\n", .status = base::Ok()};
  blocked = ops.Block(base::Context::Background(), *base::ParseAddr("203.0.113.7"), std::chrono::seconds(1));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "pfctl -E printed no Token line");
}

TEST_F(DarwinOpsTest, ATokenThatCannotBeNotedIsReleasedAtOnce) {
  runners_.answers["pfctl -E"] = {.output = "Token : 55\n", .status = base::Ok()};
  // The state folder does not exist, so the token cannot be written down. The expected commands go
  // straight from enabling to releasing, with no rules loaded, because a block without a note
  // could not be undone after a crash.
  DarwinOps ops((fs::path(dir_.path()) / "missing").string(), runners_.Options());
  ASSERT_FALSE(ops.Block(base::Context::Background(), *base::ParseAddr("203.0.113.7"), std::chrono::seconds(1)));
  EXPECT_EQ(runners_.lines, (std::vector<std::string>{"pfctl -E", "pfctl -X 55"}));
}

// Runs three cycles: one that succeeds, one where turning off fails, and one where turning on
// fails as well. Both DarwinOps objects share the same folder and recorders.
TEST_F(DarwinOpsTest, AWifiCycleNotesTheDeviceTurnsItOffAndAlwaysOnAgain) {
  auto ops = Ops();
  std::string noted;
  auto options = runners_.Options();
  auto record = options.networksetup;
  options.networksetup = [&](const base::Context& ctx, std::vector<std::string> args) {
    // Reads the note at the moment of the "off" command, which shows that it is written before
    // Wi-Fi goes down.
    if (args.back() == "off") noted = base::ReadFile(State(kWifiOffFile)).value_or("");
    return record(ctx, std::move(args));
  };
  DarwinOps cycling(dir_.path(), options);
  ASSERT_TRUE(cycling.WifiCycle(base::Context::Background(), "en0", std::chrono::milliseconds(1)));
  EXPECT_EQ(noted, "en0");
  EXPECT_EQ(runners_.lines, (std::vector<std::string>{"networksetup -setairportpower en0 off",
                                                      "networksetup -setairportpower en0 on"}));
  EXPECT_FALSE(fs::exists(State(kWifiOffFile)));

  runners_.lines.clear();
  // A failed "off" does not prove that Wi-Fi is still on, so "on" is expected to follow anyway,
  // while the error reported is that of the "off" step.
  runners_.answers["networksetup -setairportpower en0 off"] = Failed();
  auto failed_off = ops.WifiCycle(base::Context::Background(), "en0", std::chrono::seconds(30));
  ASSERT_FALSE(failed_off);
  EXPECT_EQ(failed_off.error().message(), "turn Wi-Fi off: exit status 1");
  EXPECT_EQ(runners_.lines.back(), "networksetup -setairportpower en0 on");

  // The failing answer for "off" is still in the table, so both commands fail now. The message
  // about turning back on wins, and the note stays with en0 in it for a later Restore.
  runners_.answers["networksetup -setairportpower en0 on"] = Failed();
  auto failed_on = ops.WifiCycle(base::Context::Background(), "en0", std::chrono::milliseconds(1));
  ASSERT_FALSE(failed_on);
  EXPECT_EQ(failed_on.error().message(), "Wi-Fi could not be turned back on");
  EXPECT_EQ(base::ReadFile(State(kWifiOffFile)).value_or(""), "en0");
}

// These names are looked up on the machine running the test, so it relies on lo0 being there and
// en77 not. After both refusals no capture is running, and stopping gives an empty packet list.
TEST_F(DarwinOpsTest, CaptureStartRefusesAnInterfaceWithoutAnEthernetAddress) {
  auto ops = Ops();
  auto started = ops.CaptureStart(base::Context::Background(), "lo0");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "lo0 has no Ethernet address");
  auto unknown = ops.CaptureStart(base::Context::Background(), "en77");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no such network interface");
  EXPECT_EQ(ops.CaptureStop().packets.size(), 0u);
}

}  // namespace
}  // namespace trelm::leakhelper
