/*
 * Feeds hand-made sockets to the stray-connection code and checks the result at three levels: the
 * tracker's split over several rounds, the finished warnings, and the details per application.
 * Inputs supplies one fixed set of callbacks, so the process number chosen for a socket decides
 * its name, bundle, user and whether it is skipped. Times are passed in as offsets from t0 and no
 * clock is advanced; with a tracker, the rounds have to be given in time order because each builds
 * on the one before.
 */
#include "supervisor/guard/stray.h"

#include <gtest/gtest.h>

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;

// The local address is the one Inputs lists as physical, so these sockets count as leaving by that
// device. The remote port is fixed, which leaves the local port, the remote address and the
// process to tell keys apart.
appattr::PCB Socket(std::uint16_t local_port, std::string_view remote, std::int32_t pid) {
  appattr::PCB pcb;
  pcb.LocalPort = local_port;
  pcb.RemotePort = 443;
  pcb.LastPID = pid;
  pcb.LocalAddr = *base::ParseAddr("192.0.2.10");
  pcb.RemoteAddr = *base::ParseAddr(remote);
  return pcb;
}

// Processes 100.. are applications; 812 and 913 have no readable path; 1 is the Core.
StrayInputs Inputs(StrayTracker* tracker) {
  StrayInputs in;
  in.device = "en0";
  in.physical = {*base::ParseAddr("192.0.2.10")};
  in.skip = [](std::int32_t pid) { return pid == 1; };
  in.routed_around = [] { return std::vector<base::IPPrefix>{*base::ParsePrefix("198.51.100.0/24")}; };
  in.name = [](std::int32_t pid) -> std::string {
    // Two processes share a name so that the grouping by name is exercised.
    if (pid == 100 || pid == 101) return "Mail";
    if (pid == 200) return "Chat";
    return "";
  };
  in.bundle = [](std::int32_t pid) -> std::string {
    return pid == 101 ? "/Applications/Mail.app" : "";
  };
  in.uid = [](std::int32_t pid) -> std::optional<std::int64_t> {
    if (pid == 100 || pid == 101) return 501;
    if (pid == 200) return 502;
    // User 0 is a known user and has to stay distinct from having none.
    if (pid == 913) return 0;
    return std::nullopt;
  };
  in.tracker = tracker;
  return in;
}

TEST(StrayTracker, SettlingForUnderFiveMinutesAndForgottenWhenGone) {
  StrayTracker tracker;
  base::ManualClock clock;
  auto t0 = clock.Now();
  auto a = Socket(5000, "203.0.113.1", 100);
  auto b = Socket(5001, "203.0.113.2", 100);
  // The peer of a in IPv4-mapped form: another address text, but the same key.
  auto mapped = Socket(5000, "::ffff:203.0.113.1", 100);
  EXPECT_EQ(StrayKeyOf(a), StrayKeyOf(mapped));

  struct Round {
    std::chrono::seconds at;
    std::vector<appattr::PCB> outside;
    std::size_t settling, bypassing;
  };
  // b is first seen at 15 s, so it is 285 s old in the 300 s round and still settling; at 315 s it
  // is exactly 300 s old, which already counts as bypassing.
  const Round rounds[] = {
      {0s, {a}, 1, 0},
      {15s, {a, b}, 2, 0},
      {299s, {a, b}, 2, 0},
      {300s, {a, b}, 1, 1},   // a first seen 300 s ago
      {315s, {b}, 0, 1},      // a is gone and forgotten
      {330s, {mapped, b}, 1, 1},  // a's key is back: settling again
  };
  for (const auto& r : rounds) {
    auto split = tracker.Classify(t0 + r.at, r.outside);
    EXPECT_EQ(split.settling.size(), r.settling) << r.at.count();
    EXPECT_EQ(split.bypassing.size(), r.bypassing) << r.at.count();
  }
  // Not t0: the round at 315 s did not contain a, so its first time was dropped and the mapped
  // socket started a new one.
  EXPECT_EQ(tracker.FirstSeenOf(a), t0 + 330s);
  EXPECT_EQ(tracker.FirstSeenOf(b), t0 + 15s);
}

TEST(StrayWarnings, BypassingNamesApplicationsAndSettlingCounts) {
  StrayTracker tracker;
  base::ManualClock clock;
  auto t0 = clock.Now();
  const std::vector<appattr::PCB> records = {
      Socket(6000, "203.0.113.5", 100), Socket(6001, "203.0.113.6", 101),
      Socket(6002, "203.0.113.7", 200), Socket(6003, "203.0.113.8", 812),
      Socket(6004, "203.0.113.9", 913),
      Socket(6005, "203.0.113.10", 1),    // the Core's own
      Socket(6006, "198.51.100.3", 100),  // routed around
      Socket(6007, "10.1.1.1", 100),      // private
  };
  auto in = Inputs(&tracker);
  // Of these four records only the first is left after filtering: the others are a skipped
  // process, a peer inside the routed-around prefix and a private peer.
  auto first = StrayWarningsFrom(in, {records[0], records[5], records[6], records[7]}, t0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Name, "connections_settling_outside_trelm");
  EXPECT_EQ(first[0].Count, 1);
  EXPECT_EQ(first[0].Detail,
            "1 connection(s) opened before protection was on are still leaving through en0 with "
            "your real IP; they move into trelm as their apps reconnect (usually within minutes)");

  // Record 0 was seen in the first call and is now exactly 300 s old, so it alone is bypassing.
  // Records 1 to 4 appear for the first time and make up the settling count of 4.
  auto later = StrayWarningsFrom(in, records, t0 + 300s);
  ASSERT_EQ(later.size(), 2u);
  const auto& bypassing = later[0];
  EXPECT_EQ(bypassing.Name, "connections_bypassing_trelm");
  EXPECT_EQ(bypassing.Detail,
            "Mail still has an older connection outside trelm (1, opened before protection was "
            "on, leaving through en0 with your real IP for over 5 minutes)");
  EXPECT_EQ(bypassing.Hint, "quit and reopen Mail to move it in");
  EXPECT_EQ(bypassing.Apps, std::vector<std::string>{"Mail"});
  // The bypassing warning leaves Count at zero; its number of sockets appears only in the Detail
  // text.
  EXPECT_EQ(bypassing.Count, 0);
  ASSERT_EQ(bypassing.AppDetails.size(), 1u);
  EXPECT_EQ(later[1].Count, 4);

  // Without a tracker every outside socket is bypassing.
  auto untracked = StrayWarningsFrom(Inputs(nullptr), records, t0);
  // Five sockets but four names, since two of the sockets belong to Mail. The names are in string
  // order, which puts the PID fallbacks after Chat and Mail here.
  ASSERT_EQ(untracked.size(), 1u);
  EXPECT_EQ(untracked[0].Detail,
            "Chat, Mail, PID 812, PID 913 still have an older connection outside trelm (5, opened "
            "before protection was on, leaving through en0 with your real IP for over 5 minutes)");
  EXPECT_EQ(untracked[0].Hint, "quit and reopen Chat, Mail, PID 812, PID 913 to move it in");
}

TEST(StrayWarnings, AppDetailsPerApplication) {
  auto in = Inputs(nullptr);
  auto t0 = base::Clock::TimePoint(std::chrono::seconds(1'700'000'000));
  const std::vector<appattr::PCB> sockets = {
      Socket(1, "203.0.113.1", 101), Socket(2, "203.0.113.1", 100), Socket(3, "203.0.113.1", 200),
      Socket(4, "203.0.113.1", 812), Socket(5, "203.0.113.1", 913), Socket(6, "203.0.113.1", 914)};
  auto seen = [&](const appattr::PCB& pcb) -> std::optional<base::Clock::TimePoint> {
    // The later time comes with the first Mail socket, so the second has to replace it: 40 s, then
    // 10 s, leaves t0 + 10 s.
    if (pcb.LocalPort == 1) return t0 + 40s;
    if (pcb.LocalPort == 2) return t0 + 10s;
    return std::nullopt;
  };
  auto details = BypassingAppDetails(sockets, in.name, in.bundle, in.uid, seen);
  // Six sockets make five entries, because processes 101 and 100 are both Mail.
  ASSERT_EQ(details.size(), 5u);
  // The fourth value, 0, means that no first-seen time was known for this application.
  EXPECT_EQ(details[0], (stats::BypassingApp{"Chat", "", 1, 0, 502}));
  EXPECT_EQ(details[1],
            (stats::BypassingApp{"Mail", "/Applications/Mail.app", 2, 1'700'000'010, 501}));
  EXPECT_EQ(details[2], (stats::BypassingApp{"PID 812", "", 1, 0, std::nullopt}));
  // The last 0 is the user, unlike the entry before it, whose process has no known user.
  EXPECT_EQ(details[3], (stats::BypassingApp{"PID 913", "", 1, 0, 0}));

  // Two users, or one unknown user, leave the application without a user.
  auto mixed = [](std::int32_t pid) -> std::optional<std::int64_t> {
    if (pid == 100) return 501;
    if (pid == 101) return 502;
    return std::nullopt;
  };
  // The two Mail sockets report users 502 and 501, so the user is cleared while both are still
  // counted. The null bundle and first-seen callbacks show that either may be left out.
  auto two = BypassingAppDetails({sockets[0], sockets[1]}, in.name, nullptr, mixed, nullptr);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].UID, std::nullopt);
  EXPECT_EQ(two[0].Connections, 2);
}

}  // namespace
}  // namespace trelm::supervisor
