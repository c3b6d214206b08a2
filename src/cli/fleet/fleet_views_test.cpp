/*
 * Feeds made-up replies through a fake fleet client and compares the whole printed text, so a
 * change of wording, order or spacing shows up here. StatusOf and MembersOf run one command each
 * and return what it wrote, while fleetAppliedText and fleetDeviceLine are called directly. The
 * zone and the current time are set by the tests, so that dates and ages do not depend on the
 * machine. The last test bounds the cost of a large fleet.
 */
#include "cli/fleet/fleet_views.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "cli/fleet/fake_fleet.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetDevice;
using guardianapi::FleetMember;
using guardianapi::FleetMemberView;
using guardianapi::FleetResponse;
using guardianapi::FleetServer;

// EXPECT_TRUE is used because ASSERT_TRUE does not compile in a function that returns a value; a
// failed call is recorded and the text is compared all the same.
std::string StatusOf(const FleetResponse& reply) {
  fakes::FakeFleetClient client;
  client.On("status", {reply});
  std::ostringstream out;
  EXPECT_TRUE(runFleetStatusWith(base::Context::Background(), client, false, out));
  return out.str();
}

TEST(FleetStatus, AdministratorsViewGolden) {
  const fakes::FixedZone zone("UTC");
  // One server for each form of the row: not pending, pending without a code and pending with one.
  // Only the last gets a reason line.
  const std::vector<FleetServer> servers = {
      {.ID = "id1", .Name = "tokyo", .SSH = "root@t"},
      {.ID = "id2", .Name = "osaka", .SSH = "", .Pending = true},
      {.ID = "id3", .Name = "kobe", .SSH = "nopass@k", .Pending = true, .PendingCode = "fleet_push_core_busy"},
  };
  // The members take printMember through its branches. The id gone-id belongs to no listed server
  // and is shown as it is. For eve, d1 lacks osaka and kobe and d2 lacks osaka, which gives two
  // gap lines, not three; the spare d3 adds none, and the removed d4 is reported for kobe. Member
  // is set beside Initialized, so the member block follows.
  const FleetResponse reply{
      .Initialized = true, .FleetID = "f1", .Admin = "Ada", .Version = 4, .Servers = servers,
      .Members = {
          {.Name = "alice", .Ready = {"id1", "id3"}},
          {.Name = "bea", .Ready = {"id1", "id2", "id3"}},
          {.Name = "cy", .Ready = {"gone-id"}, .Revoked = true},
          {.Name = "dee", .Revoked = true},
          {.Name = "eve",
           .Slots = {{.Device = "d1", .State = "issued", .Ready = {"id1"}},
                     {.Device = "d2", .State = "issued", .Ready = {"id1", "id3"}},
                     {.Device = "d3", .State = "spare", .Ready = {"id1", "id2", "id3"}},
                     {.Device = "d4", .State = "removed", .Ready = {"id3"}}}},
      },
      .Member = "ada", .MemberOf = "Zed", .Applied = 7};
  EXPECT_EQ(StatusOf(reply),
            "Fleet f1 (admin: Ada), list version 4\n"
            "Servers:\n"
            "  tokyo  (ssh root@t)\n"
            "  osaka  (ssh )  pending: the current list has not reached it yet; trelm retries every 10 minutes\n"
            "  kobe  (ssh nopass@k)  pending: the current list has not reached it yet; trelm retries every 10 minutes\n"
            "    trelm was busy with another change: it retries in about 30 seconds\n"
            "Members:\n"
            "  alice  on 2 of 3 servers (not on osaka: trelm fleet member add alice)\n"
            "  bea  on 3 of 3 servers\n"
            "  cy  revoked, but the credential is still on gone-id: trelm fleet member rm cy\n"
            "  dee  revoked\n"
            "  eve  2 devices, 1 spare\n"
            "    a device of theirs cannot use osaka yet: trelm fleet server add osaka --ssh <user@host>\n"
            "    a device of theirs cannot use kobe yet: trelm fleet server add kobe --ssh nopass@k\n"
            "    removed device d4 is still accepted by kobe: trelm fleet device rm eve d4\n"
            "\n"
            "Member of Zed's trelm as ada\n"
            "Last update applied: version 7\n");
  // Empty lists print a hint under each heading instead of leaving it bare.
  EXPECT_EQ(StatusOf({.Initialized = true, .FleetID = "f1", .Admin = "Ada"}),
            "Fleet f1 (admin: Ada), list version 0\nServers:\n  (none yet: trelm fleet server add <name> --ssh <user@host>)\n"
            "Members:\n  (none yet: trelm fleet member add <name>)\n");
}

TEST(FleetStatus, MembersViewGolden) {
  const fakes::FixedZone zone("UTC");
  EXPECT_EQ(StatusOf({}), "This machine has no fleet: trelm fleet init --admin <your name>, or trelm fleet restore <file>\n");
  // Only the escape byte of the colour sequence is dropped; its printable rest, [1m, stays in the
  // name. MemberOf is empty, so Ada comes from Admin.
  EXPECT_EQ(StatusOf({.Admin = "Ada", .Member = "al\x1b[1mice", .Applied = 1'772'719'620, .LastCode = "rolled_back",
                      .CurrentRemoved = true, .OtherServers = {"osaka", "kobe"}, .MemberRevoked = true}),
            "Member of Ada's trelm as al[1mice\n"
            "Your admin removed you; this Mac no longer follows their servers. To stop being listed as a member here: "
            "trelm fleet leave\n"
            "Last update applied: the update sent 2026-03-05 14:07\n"
            "Last problem: the admin's new server did not come up on this device, so it went back to the server it was using\n"
            "The admin removed the server you are using; trelm keeps it running so you are not cut off.\n"
            "Servers you can switch to: osaka, kobe (trelm server use <name>)\n");
  // The unreadable server list wins over the empty OtherServers, and Applied at its default 0
  // reads as none yet.
  EXPECT_EQ(StatusOf({.Member = "al", .MemberOf = "Ada", .CurrentRemoved = true, .ServersUnreadable = true}),
            "Member of Ada's trelm as al\nLast update applied: none yet\n"
            "The admin removed the server you are using; trelm keeps it running so you are not cut off.\n"
            "trelm could not read this device's server list; check it with trelm server list, then trelm server use <name>\n");
}

TEST(FleetAppliedText, VersionsAndTimes) {
  // Tokyo is nine hours ahead of UTC, so the moment shown as 14:07 in the test above becomes
  // 23:07.
  const fakes::FixedZone zone("Asia/Tokyo");
  EXPECT_EQ(fleetAppliedText(0), "none yet");
  EXPECT_EQ(fleetAppliedText(7), "version 7");
  EXPECT_EQ(fleetAppliedText(1'772'719'620), "the update sent 2026-03-05 23:07");
  // The upper bound is exclusive: kYear2100 itself is already shown as a version.
  EXPECT_EQ(fleetAppliedText(4'102'444'800), "version 4102444800");
}

TEST(FleetDeviceLine, PartsAndTerminalSafety) {
  const base::TimePoint now{std::chrono::seconds(1'800'000'000)};
  EXPECT_EQ(fleetDeviceLine(now, {.Device = "d0"}), "d0  unknown");
  // Every optional part is set, which pins their order.
  EXPECT_EQ(fleetDeviceLine(now, {.Device = "d1", .Name = "Mira's iPhone", .Platform = "ios", .Version = "1.2",
                                  .Outdated = true, .State = "behind", .Server = "tokyo", .LastSeen = 1'800'000'000 - 90,
                                  .LastCode = "fleet_apply_failed"}),
            "Mira's iPhone  ios  trelm 1.2 (old trelm)  behind (has not applied the current list yet)  on tokyo  seen just "
            "now  last problem: trelm could not apply the admin's latest update. It will retry");
  // U+202E would reverse the display of the text after it. It is gone from the name and from the
  // unknown code, which also loses its escape byte but keeps [2J.
  EXPECT_EQ(fleetDeviceLine(now, {.Device = "d2", .Name = "Mac\u202E", .State = "up_to_date",
                                  .LastSeen = 1'800'000'000 - 3 * 3600, .LastCode = "odd\x1b[2J\u202Ecode"}),
            "Mac  up to date  seen 3h ago  last problem: odd[2Jcode (details are in that device's trelm logs; a report "
            "from it with trelm fleet report includes them)");
}

// Asks with refresh set and checks that the flag reaches the request, which the printed text would
// not show.
std::string MembersOf(const FleetResponse& reply, base::TimePoint now) {
  fakes::FakeFleetClient client;
  client.On("members", {reply});
  std::ostringstream out;
  EXPECT_TRUE(runFleetMembers(base::Context::Background(), client, true, now, out));
  EXPECT_TRUE(client.requests.at(0).Refresh);
  return out.str();
}

TEST(FleetMembers, Golden) {
  const base::TimePoint now{std::chrono::seconds(1'800'000'000)};
  // Covers one device, several and none, and a revoked member whose device is still listed.
  const std::vector<FleetMemberView> views = {
      {.Name = "alice", .Devices = {{.Device = "d1", .Name = "Mac", .State = "offline"}}},
      {.Name = "bob", .Devices = {{.Device = "d2"}, {.Device = "d3"}}},
      {.Name = "cy"},
      {.Name = "dee", .Revoked = true, .Devices = {{.Device = "d4"}}},
  };
  // All three server lists are set, so the order of their notes is pinned as well: unreachable,
  // core too old, stale.
  EXPECT_EQ(MembersOf({.Initialized = true, .MemberViews = views, .StaleServers = {"kobe"}, .CoreTooOldServers = {"nara"},
                       .UnreachableServers = {"osaka"}, .CollectedAt = 1'800'000'000 - 3 * 3600},
                      now),
            "Members (checked 3h ago; trelm fleet members --refresh to ask again):\n"
            "  alice  1 device\n    Mac  offline\n"
            "  bob  2 devices\n    d2  unknown\n    d3  unknown\n"
            "  cy  no device has reported yet\n"
            "  dee  revoked\n    d4  unknown\n"
            "trelm could not reach these servers this time; their devices are shown as last seen: osaka\n"
            "This Mac's trelm needs restarting or updating (sudo trelm update) before it can reach these servers: nara\n"
            "These servers run a trelm too old to show status: kobe (on each: trelm update)\n");
  EXPECT_EQ(MembersOf({.Initialized = true, .MemberViews = {{.Name = "cy"}}, .CollectedAt = 1'800'000'000 - 90}, now),
            "Members:\n  cy  no device has reported yet\n");
  // CollectedAt stays 0, so the row for cy is the bare name and says nothing of devices.
  EXPECT_EQ(MembersOf({.Initialized = true, .MemberViews = {{.Name = "cy"}}}, now),
            "Not checked yet: trelm reads the members' status only while protection is on (trelm up).\n  cy\n");
  EXPECT_EQ(MembersOf({}, now),
            "This machine has no fleet: trelm fleet init --admin <your name>, or trelm fleet restore <file>\n");
}

TEST(FleetMembersCost, ThousandMembersWithThreeDevicesEach) {
  FleetResponse reply{.Initialized = true, .CollectedAt = 1'800'000'000 - 600};
  for (int m = 0; m < 1000; ++m) {
    FleetMemberView view{.Name = "member" + std::to_string(m)};
    for (int d = 0; d < 3; ++d) {
      // m * 3 + d numbers the devices without a repeat, from 0 up to 999 * 3 + 2 = 2999.
      view.Devices.push_back({.Device = fmt::format("{:016x}", m * 3 + d), .Name = "device", .Platform = "macos",
                              .Version = "1.4.0", .State = "up_to_date", .Server = "tokyo", .LastSeen = 1'800'000'000 - 60,
                              .LastCode = "fleet_apply_failed"});
    }
    reply.MemberViews.push_back(std::move(view));
  }
  fakes::FakeFleetClient client;
  client.On("members", {reply});
  std::ostringstream out;
  // The reply is built before the measured part, so the bound covers the call and the printing but
  // not the setup.
  const auto cpu = base::CpuTimeOf([&] {
    // ASSERT_TRUE leaves only the lambda, which has to return void for it; the checks below still
    // run after a failure.
    ASSERT_TRUE(runFleetMembers(base::Context::Background(), client, false, base::TimePoint(std::chrono::seconds(1'800'000'000)), out));
  });
  EXPECT_LT(cpu, std::chrono::seconds(1));
  const std::string shown = out.str();
  // One heading, then for each member its own row and three device rows: 1 + 1000 * 4 = 4001
  // lines.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1 + 1000 * 4);
}

}  // namespace
}  // namespace trelm::cli
