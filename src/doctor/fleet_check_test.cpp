/*
 * Covers the reason and fix for each push code, then the single "fleet" line for members,
 * administrators and machines that are both. The helpers build facts with the unrelated fields
 * empty, so a row shows only what matters to it. The second table depends on the order of tests
 * inside FleetCheck: a failed lookup, then an update that could not be used, then plain
 * membership, then pending servers.
 */
#include "doctor/fleet_check.h"

#include <gtest/gtest.h>

namespace trelm::doctor {
namespace {

// The parameters run name, code, ssh while the struct runs Name, SSH, Code. All are strings, so
// swapped arguments would still compile.
PendingServer Pending(std::string name, std::string code, std::string ssh = "") {
  return {.Name = std::move(name), .SSH = std::move(ssh), .Code = std::move(code)};
}

// The server count is separate from the pending list and defaults to 3, which is where "all 3 of
// your shared servers" comes from.
FleetFact Admin(std::vector<PendingServer> pending, std::int64_t servers = 3) {
  return {.Err = "", .MemberOf = "", .LastCode = "", .Admin = true, .Servers = servers, .Pending = std::move(pending)};
}

TEST(FleetPendingReason, EachCode) {
  struct Case {
    PendingServer server;
    std::string why;
    std::string fix;
  };
  const std::string unreachable = "its store does not answer through the tunnel (usually it is not turned on)";
  // The unreachable code appears twice, with and without an ssh address, because only the fix
  // differs. The last row uses a code with no wording of its own, which must be echoed with no
  // fix.
  const std::vector<Case> cases = {
      {Pending("tokyo", ""), "", ""},
      {Pending("tokyo", "fleet_push_core_busy"), "trelm was busy with another change", "it retries in about 30 seconds"},
      {Pending("tokyo", "fleet_push_unreachable", "root@203.0.113.5"), unreachable,
       "trelm fleet server add tokyo --ssh root@203.0.113.5 (turns it on over ssh), or on that server: sudo trelm "
       "server enable-sync"},
      {Pending("tokyo", "fleet_push_unreachable"), unreachable, "on that server: sudo trelm server enable-sync"},
      {Pending("tokyo", "fleet_push_core_too_old"), "this machine's trelm core is too old to push through it",
       "restart trelm (trelm down && trelm up) or update it"},
      {Pending("tokyo", "fleet_push_store_refused"), "its store refused the update",
       "update trelm on that server (trelm update)"},
      {Pending("tokyo", "fleet_push_server_not_in_config"), "it is no longer in your server list",
       "add it back to your server list"},
      {Pending("tokyo", "fleet_push_weird"), "last attempt: fleet_push_weird", ""},
  };
  for (const Case& c : cases) {
    auto [why, fix] = FleetPendingReason(c.server);
    EXPECT_EQ(why.String(), c.why) << c.server.Code;
    // An empty fix is compared as an empty string without calling String on it.
    EXPECT_EQ(fix.Empty() ? "" : fix.String(), c.fix) << c.server.Code;
  }
}

TEST(FleetCheck, MembersAndAdministrators) {
  struct Case {
    std::optional<FleetFact> fact;
    std::string status;
    std::string detail;
    std::string hint;
  };
  // Also an administrator with a refused push, so the expected warning about alice's update proves
  // that the member's problem is reported first.
  FleetFact member_with_code = Admin({Pending("tokyo", "fleet_push_store_refused")});
  member_with_code.MemberOf = "alice";
  member_with_code.LastCode = "fleet_manifest_expired";
  FleetFact member{.Err = "", .MemberOf = "alice", .LastCode = "", .Admin = false, .Servers = 0, .Pending = {}};
  // A member without an error code who is also an administrator must get the administrator's line,
  // not the membership one.
  FleetFact member_and_admin = Admin({});
  member_and_admin.MemberOf = "alice";
  // In the row with tokyo, osaka and kyoto, tokyo has no code and is only waiting, so it drops out
  // of the message. The reason and hint are those of osaka, the first stuck server, which has no
  // ssh address and so gets the shorter fix.
  const std::vector<Case> cases = {
      {FleetFact{.Err = "open admin.json: permission denied", .MemberOf = "", .LastCode = "", .Admin = false,
                 .Servers = 0, .Pending = {}},
       "not_checked", "could not ask whether this machine shares trelm with others: open admin.json: permission denied",
       ""},
      {member_with_code, "warn",
       "the last update from alice's trelm could not be used (fleet_manifest_expired); trelm keeps using the one before",
       "fetch again: trelm fleet status --refresh; if it keeps happening, tell alice"},
      {member, "ok", "this device is in alice's trelm and uses its latest update", ""},
      {member_and_admin, "ok", "all 3 of your shared servers have the latest servers and rules", ""},
      {Admin({Pending("tokyo", ""), Pending("osaka", "fleet_push_core_busy")}), "ok",
       "the latest servers and rules are on their way to tokyo, osaka; trelm retries every 10 minutes", ""},
      {Admin({Pending("tokyo", ""), Pending("osaka", "fleet_push_unreachable"), Pending("kyoto", "fleet_push_core_too_old")}),
       "warn",
       "the latest servers and rules have not reached osaka, kyoto: its store does not answer through the tunnel "
       "(usually it is not turned on) (osaka)",
       "on that server: sudo trelm server enable-sync"},
      {Admin({Pending("tokyo", "fleet_push_weird")}), "warn",
       "the latest servers and rules have not reached tokyo: last attempt: fleet_push_weird (tokyo)", ""},
      {Admin({}, 0), "ok", "all 0 of your shared servers have the latest servers and rules", ""},
  };
  for (const Case& c : cases) {
    const auto check = FleetCheck(c.fact);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(check) << c.detail;
    EXPECT_EQ(check->Name, "fleet");
    EXPECT_EQ(check->Status, c.status) << c.detail;
    EXPECT_EQ(check->Detail, c.detail);
    EXPECT_EQ(check->Hint, c.hint) << c.detail;
  }
  // An absent fact gives no line at all, unlike a failed lookup, which gives not_checked.
  EXPECT_FALSE(FleetCheck(std::nullopt));
}

}  // namespace
}  // namespace trelm::doctor
