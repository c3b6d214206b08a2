/*
 * Checks version order, the forgetting of old statuses and the finished member views against fixed
 * inputs. Small builders make an administrator state and statuses of a given age relative to one
 * constant time, so that no result depends on the clock. The view tests pass both through
 * buildMemberViews and look at order, flags and cleaned text, and one goes on to the encoded JSON.
 * The last test builds a large fleet and limits the CPU time of a single call.
 */
#include "guardian/fleet/member_views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cpu_time.h"
#include "base/json_writer.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kNow = 1'800'000'000;

// Besides plain order, the rows fix the edges. A lower-case v and outer spaces are ignored, but
// V0.5.20, dev, 0.5 and 0.5.-1 are no versions and give false. The row with rc.10 and rc.9 holds
// tags to text order.
TEST(FleetVersionTest, VersionLessTable) {
  struct row {
    const char* a;
    const char* b;
    bool less;
  } rows[] = {
      {"0.5.20", "0.5.21", true},       {"0.5.21-beta", "0.5.21", true},   {"0.5.21", "0.5.21-beta", false},
      {"1.2.3-rc.10", "1.2.3-rc.9", true}, {"v0.5.20", "0.5.21", true},    {"0.5.20", "v0.5.21", true},
      {"dev", "0.5.21", false},         {"V0.5.20", "0.5.21", false},      {"0.5.21", "0.5.21", false},
      {"0.6.0", "0.5.99", false},       {"0.5.20+build", "0.5.21", true},  {"0.5", "0.5.21", false},
      {"0.5.-1", "0.5.21", false},      {" 0.5.20 ", "0.5.21", true},      {"1.0.0-a+x", "1.0.0-b", true},
  };
  for (const row& r : rows) EXPECT_EQ(versionLess(r.a, r.b), r.less) << r.a << " < " << r.b;
}

// The first two rows have the same old report and differ only in changed_at: 600 s ago keeps the
// status, exactly 3600 s ago no longer does. The 31 and 29 day rows lie on either side of the age
// limit.
TEST(FleetVersionTest, StatusForgottenTable) {
  const std::int64_t days31 = kNow - 31 * 86400;
  struct row {
    std::int64_t at;
    std::int64_t changed_at;
    bool forgotten;
  } rows[] = {
      {days31, kNow - 600, false},   // met for the first time ten minutes ago
      {days31, kNow - 3600, true},   // an hour later
      {days31, 0, true},             // never seen changing
      {kNow - 29 * 86400, 0, false},  // not old enough
  };
  for (const row& r : rows) {
    EXPECT_EQ(statusForgotten({.status = {.at = r.at}, .changed_at = r.changed_at}, kNow), r.forgotten)
        << r.at << " " << r.changed_at;
  }
}

// The three members cover the main cases: ann has only the shared credential, bob has only slots
// of his own, and cat is revoked with the shared credential still marked ready.
adminState Admin() {
  adminState admin{.version = 7, .servers = {{.id = "s1", .name = "tokyo"}}};
  admin.members.push_back({.name = "ann", .ready = {"s1"}});
  admin.members.push_back({.name = "bob",
                           .slots = {{.id = "dev-b1", .state = "issued", .name = "Bob's laptop", .issued_at = 5},
                                     {.id = "dev-b2", .state = "issued", .issued_at = 6},
                                     {.id = "dev-b3", .state = "removed"}}});
  admin.members.push_back({.name = "cat", .ready = {"s1"}, .revoked = true});
  admin.self = "ann";
  return admin;
}

// A larger age means an older report. An empty cred stands for the shared credential, and
// changed_at equals the report time.
cachedStatus Status(std::string member, std::string device, std::int64_t age, std::int64_t applied,
                    std::string cred = "", std::string name = "mac") {
  return {.member = std::move(member),
          .source = "s1",
          .device = device,
          .status = {.device = device, .name = std::move(name), .version = "0.5.20", .applied = applied,
                     .cred_id = std::move(cred), .at = kNow - age},
          .changed_at = kNow - age};
}

// With the manifest at version 7, a-offline is 2760 s old and so past the 2700 s limit, a-behind
// has applied only 6, and a-current has applied 8 and counts as up to date. The statuses of cat,
// who is revoked, and of zed, who is no member, must not show up as devices.
TEST(MemberViewsTest, StatesSlotsPendingAndSharedCredential) {
  const adminState admin = Admin();
  const std::vector<cachedStatus> statuses = {
      Status("ann", "a-offline", 46 * 60, 7, "", "b"),  Status("ann", "a-behind", 60, 6, "", "a"),
      Status("ann", "a-current", 60, 8, "", "a"),       Status("bob", "dev-b1", 60, 7, "dev-b1", "own"),
      Status("bob", "dev-b3", 60, 7, "dev-b3", "gone"),  Status("bob", "shared", 60, 7),
      Status("cat", "c1", 60, 7),                        Status("zed", "z1", 60, 7),
  };
  const auto views = buildMemberViews(admin, statuses, kNow, "0.5.21");
  // The revoked member keeps a view; zed gets none.
  ASSERT_EQ(views.size(), 3u);

  const auto& ann = views[0];
  EXPECT_TRUE(ann.Self);
  EXPECT_TRUE(ann.SharedOnServers);
  // Her devices reported within the week without a cred_id, and the credential is on a server.
  EXPECT_TRUE(ann.SharedInUse);
  std::vector<std::pair<std::string, std::string>> states;
  for (const auto& d : ann.Devices) states.emplace_back(d.Device, d.State);
  // Sorted by name, then device.
  EXPECT_THAT(states, ElementsAre(std::pair<std::string, std::string>{"a-behind", "behind"},
                                  std::pair<std::string, std::string>{"a-current", "up_to_date"},
                                  std::pair<std::string, std::string>{"a-offline", "offline"}));
  // The device reports 0.5.20 and the administrator runs 0.5.21.
  EXPECT_TRUE(ann.Devices[0].Outdated);

  const auto& bob = views[1];
  // The two devices with slots and the one on the shared credential, sorted as Bob's laptop, gone
  // and mac.
  ASSERT_EQ(bob.Devices.size(), 3u);
  EXPECT_EQ(bob.Devices[0].Name, "Bob's laptop");  // the slot's name wins
  EXPECT_EQ(bob.Devices[1].Name, "gone");
  EXPECT_TRUE(bob.Devices[1].Removed);
  // A shared-credential device reported, but the shared credential is on no server.
  EXPECT_FALSE(bob.SharedOnServers);
  EXPECT_FALSE(bob.SharedInUse);
  // Of the three slots, dev-b1 has already reported and dev-b3 is removed, so only dev-b2 still
  // waits.
  ASSERT_EQ(bob.Pending.size(), 1u);
  EXPECT_EQ(bob.Pending[0].Device, "dev-b2");
  EXPECT_EQ(bob.Pending[0].IssuedAt, 6);

  const auto& cat = views[2];
  EXPECT_TRUE(cat.Revoked);
  EXPECT_THAT(cat.Devices, IsEmpty());
  // A revoked member's shared credential is still installed: the view says so.
  EXPECT_TRUE(cat.SharedOnServers);
  // Her status also lacks a cred_id, but it was dropped before it could set the flag.
  EXPECT_FALSE(cat.SharedInUse);
}

TEST(MemberViewsTest, NewestStatusOfADeviceWinsAndEqualTimesKeepTheFirst) {
  adminState admin{.version = 1};
  admin.members.push_back({.name = "ann"});
  cachedStatus older = Status("ann", "d", 600, 1, "", "older");
  cachedStatus newer = Status("ann", "d", 60, 1, "", "newer");
  cachedStatus twin = Status("ann", "d", 60, 1, "", "twin");
  // Another source does not make another device: statuses are joined by member and device alone.
  newer.source = "s2";
  auto views = buildMemberViews(admin, {older, newer, twin}, kNow, "0.5.21");
  ASSERT_EQ(views[0].Devices.size(), 1u);
  // The twin has the same time as newer and comes later in the list, so it does not replace it.
  EXPECT_EQ(views[0].Devices[0].Name, "newer");
}

// The escape character, the tab and the newline must be gone from the shown text, while the
// printable rest of the sequence stays.
TEST(MemberViewsTest, NamesAreCleanedAndDevicesAreNeverNull) {
  adminState admin;
  admin.members.push_back({.name = "ann"});
  admin.members.push_back({.name = "bob"});
  cachedStatus hostile = Status("ann", "d", 60, 0, "", "\x1b[31mred\u202e\t");
  hostile.status.last_code = "fleet_manifest_untrusted\n";
  auto views = buildMemberViews(admin, {hostile}, kNow, "0.5.21");
  EXPECT_EQ(views[0].Devices[0].Name, "[31mred\u202e");
  EXPECT_EQ(views[0].Devices[0].LastCode, "fleet_manifest_untrusted");
  guardianapi::FleetResponse response{.Initialized = true, .MemberViews = views};
  const auto body = nlohmann::json::parse(*base::json::Encode(guardianapi::ToJson(response)));
  // A member without devices is encoded with an empty array, so a reader can loop over it without
  // a null check. A false shared_on_servers is left out of the JSON altogether.
  ASSERT_TRUE(body["member_views"][1].contains("devices"));
  EXPECT_TRUE(body["member_views"][1]["devices"].is_array());
  EXPECT_TRUE(body["member_views"][1]["devices"].empty());
  EXPECT_FALSE(body["member_views"][1].contains("shared_on_servers"));
}

TEST(MemberViewsCostTest, TwoThousandDevicesUnderOneHundredMilliseconds) {
  adminState admin{.version = 3};
  std::vector<cachedStatus> statuses;
  for (int m = 0; m < 1000; ++m) {
    adminMember member{.name = fmt::format("member-{:04}", m), .ready = {"s1"}};
    for (int d = 0; d < 2; ++d) {
      // The member number fills the first twelve hex digits and the device number the last four,
      // so all 2000 ids differ.
      const std::string device = fmt::format("{:012x}{:04x}", m, d);
      member.slots.push_back({.id = device, .state = "issued", .name = "slot"});
      // The device's own id is passed as its credential, so none of these statuses counts as use
      // of the shared one.
      statuses.push_back(Status(member.name, device, 60, 3, device));
    }
    admin.members.push_back(std::move(member));
  }
  std::size_t shown = 0;
  // CPU time is measured, not elapsed time, so waiting behind other processes does not count
  // against the limit.
  const auto cpu = base::CpuTimeOf([&] {
    for (const auto& view : buildMemberViews(admin, statuses, kNow, "0.5.21")) shown += view.Devices.size();
  });
  std::printf("members view of %zu devices: %.1f ms CPU\n", shown, std::chrono::duration<double, std::milli>(cpu).count());
  // Makes sure that the measured call really built every device and did not finish early by
  // dropping some.
  EXPECT_EQ(shown, 2000u);
  EXPECT_LT(cpu, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace trelm::guardian
