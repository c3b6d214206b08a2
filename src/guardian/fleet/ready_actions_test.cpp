/*
 * Checks that one creds_ready request is recorded as a unit: accepted credentials are saved and an
 * issue becomes owed, while one refusal leaves the admin file unchanged. The tests send requests
 * through the fixture, then compare the parsed state, the raw file and the dirty flag in the push
 * state.
 */
#include <tuple>

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/fleet/fleet_fixture.h"

namespace trelm::guardian {
namespace {

using guardianapi::FleetCredential;
using guardianapi::FleetRequest;

std::string Code(std::string_view code) { return "{\"code\":\"" + std::string(code) + "\"}\n"; }

// Ana with five slots, Bo with his shared credential alone, Cy revoked.
class CredsReady : public FleetFixture {
 protected:
  // Order matters: slots_ takes Ana's five ids before the fifth device is removed, so slots_[4]
  // names a device that existed and is now refused. The push state's dirty flag is cleared last,
  // so that finding it set later means the request under test set it.
  void SetUp() override {
    std::tie(tokyo_, osaka_) = InitWithServers();
    for (const char* name : {"Ana", "Bo", "Cy"}) ASSERT_EQ(Run(fleetMemberAdd, {.Name = name}).status, 200);
    ASSERT_EQ(Run(fleetSlotsAdd, {.Name = "Ana"}).status, 200);
    ASSERT_EQ(Run(fleetMemberRm, {.Name = "Cy"}).status, 200);
    const adminState state = State();  // kept: a loop over the temporary's member would read freed memory
    for (const adminSlot& slot : state.members[0].slots) slots_.push_back(slot.id);
    ASSERT_EQ(Run(fleetDeviceRm, {.Name = "Ana", .Device = slots_[4]}).status, 200);
    fleetPushState push = PushState();
    push.dirty = false;
    savePushStateAt(pushStatePathFor(admin_path_), push);
  }
  FleetReplyBody Ready(const std::string& server, std::vector<FleetCredential> creds) {
    return Run(fleetCredsReady, {.Action = "creds_ready", .ServerID = server, .Creds = std::move(creds)});
  }
  std::string tokyo_;
  std::string osaka_;
  std::vector<std::string> slots_;
};

TEST_F(CredsReady, AWholeServerIsRecordedInOneWrite) {
  // The three spellings of Ana show that member names match whatever their case.
  const auto ready = Ready(tokyo_, {{.Member = "ana"}, {.Member = "Ana", .Device = slots_[0]},
                                    {.Member = "ANA", .Device = slots_[1]}, {.Member = "Bo"}});
  ASSERT_EQ(ready.status, 200) << ready.raw;
  const adminState state = State();
  const std::vector<std::string> on_tokyo{tokyo_};
  EXPECT_EQ(state.members[0].ready, on_tokyo);
  EXPECT_EQ(state.members[0].slots[0].ready, on_tokyo);
  EXPECT_EQ(state.members[0].slots[1].ready, on_tokyo);
  // A slot the request did not name stays unmarked, even though its owner's shared credential and
  // two other slots were marked.
  EXPECT_TRUE(state.members[0].slots[2].ready.empty());
  EXPECT_EQ(state.members[1].ready, on_tokyo);
  EXPECT_TRUE(PushState().dirty);
  EXPECT_EQ(ready.body["members"][1]["ready"], nlohmann::json(on_tokyo)) << "the reply is the fleet's view";

  // Recorded already: nothing written, no push owed.
  fleetPushState push = PushState();
  push.dirty = false;
  savePushStateAt(pushStatePathFor(admin_path_), push);
  // Compared as raw text, so even a rewrite that changed just the formatting would show.
  const std::string before = base::ReadFile(admin_path_).value();
  ASSERT_EQ(Ready(tokyo_, {{.Member = "Bo"}, {.Member = "Ana", .Device = slots_[0]}}).status, 200);
  EXPECT_EQ(base::ReadFile(admin_path_).value(), before);
  EXPECT_FALSE(PushState().dirty);
}

TEST_F(CredsReady, OneRefusedCredentialLeavesTheRecordAsItWas) {
  // Sent ahead of the bad credential. Where the server is known, it has already been marked in
  // memory when the refusal comes, so an unchanged file shows that the mark was not saved.
  const FleetCredential fine{.Member = "Ana", .Device = slots_[2]};
  struct refusal {
    const char* what;
    std::string server;
    FleetCredential cred;
    std::string code;
  };
  // The cases share one fixture because none may change the record. With the unknown server, the
  // good credential is itself the one refused, as both are checked against the same server id.
  const refusal cases[] = {
      {"unknown member", tokyo_, {.Member = "Zed"}, "fleet_member_unknown"},
      {"revoked member", tokyo_, {.Member = "cy"}, "fleet_member_revoked"},
      {"unknown device", tokyo_, {.Member = "Ana", .Device = "nope"}, "fleet_device_unknown"},
      {"removed device", tokyo_, {.Member = "Ana", .Device = slots_[4]}, "fleet_device_removed"},
      {"unknown server", "ffffffffffffffff", {.Member = "Bo"}, "fleet_server_unknown"},
  };
  const std::string before = base::ReadFile(admin_path_).value();
  for (const refusal& c : cases) {
    EXPECT_EQ(Ready(c.server, {fine, c.cred}).raw, Code(c.code)) << c.what;
    EXPECT_EQ(base::ReadFile(admin_path_).value(), before) << c.what;
  }
  EXPECT_FALSE(PushState().dirty);
  // An empty list is an invalid request rather than a success with nothing to do.
  EXPECT_EQ(Ready(tokyo_, {}).raw,
            "{\"code\":\"fleet_invalid\",\"error\":\"creds_ready needs the credentials the server now holds\"}\n");
}

}  // namespace
}  // namespace trelm::guardian
