/*
 * Drives the slot and device actions through the fixture's Run and checks both the reply and the
 * record saved on disk. Each test starts with two servers and the member Ana, and its steps build
 * on the state left by the steps before, so they cannot be reordered freely. Refusals are compared
 * as raw reply text, and the dirty flag of the push state shows whether an action left an issue
 * owed. One test has a separate oracle decode the enrollment code, and the last calls
 * unfinishedRemoval directly on a member built by hand.
 */
#include <cctype>
#include <tuple>

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/fleet/fleet_fixture.h"
#include "support/fleet_oracle.h"

namespace trelm::guardian {
namespace {

using guardianapi::FleetRequest;

// The whole body including its final newline, since it is compared with the raw reply.
std::string Code(std::string_view code) { return "{\"code\":\"" + std::string(code) + "\"}\n"; }
constexpr std::string_view kBadDevice =
    "{\"code\":\"fleet_invalid\",\"error\":\"the device name must be 1–64 characters with no control characters\"}\n";

class DeviceSlots : public FleetFixture {
 protected:
  void SetUp() override {
    std::tie(tokyo_, osaka_) = InitWithServers();
    ASSERT_EQ(Run(fleetMemberAdd, {.Name = "Ana"}).status, 200);
  }
  // A copy: a range-for over a member of the temporary State() would read freed memory.
  std::vector<adminSlot> Slots() { return State().members[0].slots; }
  // In record order. New slots are appended and removed ones stay, so ids[n] and slots[n] keep
  // meaning the same slot throughout a test.
  std::vector<std::string> SlotIDs() {
    std::vector<std::string> ids;
    for (const adminSlot& slot : Slots()) ids.push_back(slot.id);
    return ids;
  }
  // Resets only the flag and writes the rest back as read, so a later check sees just what the
  // next action did.
  void ClearDirty() {
    fleetPushState state = PushState();
    state.dirty = false;
    savePushStateAt(pushStatePathFor(admin_path_), state);
  }
  std::string tokyo_;
  std::string osaka_;
};

TEST_F(DeviceSlots, SlotsAddTopsThePoolUpToFiveSpares) {
  // The member was added as "Ana": names are matched without regard to case.
  auto first = Run(fleetSlotsAdd, {.Name = "ana"});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["creds"].size(), 5u);
  const auto ids = SlotIDs();
  ASSERT_EQ(ids.size(), 5u);
  for (const adminSlot& slot : Slots()) {
    EXPECT_EQ(slot.state, "spare");
    EXPECT_TRUE(slot.ready.empty());
  }
  // Asking again with a full pool must return the same number of credentials and leave the file's
  // bytes unchanged.
  const std::string before = base::ReadFile(admin_path_).value();
  EXPECT_EQ(Run(fleetSlotsAdd, {.Name = "Ana"}).body["creds"].size(), 5u);
  EXPECT_EQ(base::ReadFile(admin_path_).value(), before);

  ASSERT_EQ(Run(fleetDeviceRm, {.Name = "Ana", .Device = ids[0]}).status, 200);
  ASSERT_EQ(Run(fleetDeviceRm, {.Name = "Ana", .Device = ids[1]}).status, 200);
  ASSERT_EQ(Run(fleetDeviceRm, {.Name = "Ana", .Device = ids[2]}).status, 200);
  // Five slots less three removed leaves two spares, so three are added. The removed ones stay in
  // the record, which makes eight in all.
  auto topped = Run(fleetSlotsAdd, {.Name = "Ana"});
  EXPECT_EQ(topped.body["creds"].size(), 5u);
  EXPECT_EQ(SlotIDs().size(), 8u);
  // The first three slots are now removed and are skipped, and the new ones come at the end, so
  // the list starts with the fourth.
  EXPECT_EQ(topped.body["creds"][0]["device"], ids[3]);
}

TEST_F(DeviceSlots, EveryTransitionOfASlot) {
  Run(fleetSlotsAdd, {.Name = "Ana"});
  const auto ids = SlotIDs();
  // Drops whatever the setup left owed, so the flag below speaks for slot_ready alone.
  ClearDirty();

  // spare + slot_ready: still spare, an issue owed; again: nothing written or owed.
  ASSERT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = tokyo_, .Device = ids[1]}).status, 200);
  EXPECT_EQ(State().members[0].slots[1].state, "spare");
  EXPECT_TRUE(PushState().dirty);
  ClearDirty();
  ASSERT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = tokyo_, .Device = ids[1]}).status, 200);
  EXPECT_FALSE(PushState().dirty);

  // device_issue needs every fleet server: the first spare ready everywhere wins.
  EXPECT_EQ(Run(fleetDeviceIssue, {.Name = "Ana", .DeviceName = "\t"}).raw, Code("fleet_no_spare"));
  // Slots 2 and 3 become ready on both servers while slot 1 stays on tokyo alone. The next issue
  // has to pass over 0 and 1 and take 2, and the one after that takes 3.
  ASSERT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = osaka_, .Device = ids[2]}).status, 200);
  ASSERT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = tokyo_, .Device = ids[2]}).status, 200);
  ASSERT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = osaka_, .Device = ids[3]}).status, 200);
  ASSERT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = tokyo_, .Device = ids[3]}).status, 200);
  // Refused for its name while slot 2 was already usable. The next call still gets slot 2, so the
  // refusal used nothing up.
  EXPECT_EQ(Run(fleetDeviceIssue, {.Name = "Ana", .DeviceName = "a\x01"}).raw, kBadDevice);
  auto issued = Run(fleetDeviceIssue, {.Name = "Ana", .DeviceName = " Ana's Mac "});
  ASSERT_EQ(issued.status, 200) << issued.raw;
  EXPECT_EQ(issued.body["device"], ids[2]);
  ASSERT_TRUE(issued.body.contains("code"));
  adminSlot slot = State().members[0].slots[2];
  EXPECT_EQ(slot.state, "issued");
  EXPECT_EQ(slot.name, "Ana's Mac");
  EXPECT_EQ(slot.issued_at, 1'800'000'000);
  // With no device name the slot is issued unnamed.
  auto unnamed = Run(fleetDeviceIssue, {.Name = "Ana"});
  ASSERT_EQ(unnamed.status, 200);
  EXPECT_EQ(unnamed.body["device"], ids[3]);
  EXPECT_EQ(State().members[0].slots[3].name, "");

  // issued + slot_ready: stays issued.
  ASSERT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = tokyo_, .Device = ids[2]}).status, 200);
  EXPECT_EQ(State().members[0].slots[2].state, "issued");

  // A server removal before the device removal is refused; the removal hands back the credential.
  EXPECT_EQ(Run(fleetDeviceRm, {.Name = "Ana", .ServerID = tokyo_, .Device = ids[2]}).raw,
            Code("fleet_device_not_removed"));
  // The first stage of removal: it returns this slot's credential and leaves both servers in its
  // ready list.
  auto removed = Run(fleetDeviceRm, {.Name = "Ana", .Device = ids[2]});
  ASSERT_EQ(removed.status, 200);
  ASSERT_EQ(removed.body["creds"].size(), 1u);
  EXPECT_EQ(removed.body["creds"][0]["device"], ids[2]);
  EXPECT_EQ(State().members[0].slots[2].state, "removed");
  // A late report from a server is refused, so it cannot add a server to a slot being removed.
  EXPECT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = tokyo_, .Device = ids[2]}).raw,
            Code("fleet_device_removed"));
  auto confirmed = Run(fleetDeviceRm, {.Name = "Ana", .ServerID = tokyo_, .Device = ids[2]});
  ASSERT_EQ(confirmed.status, 200);
  EXPECT_FALSE(confirmed.body.contains("creds"));
  // Only tokyo was confirmed; osaka still counts as holding the credential.
  EXPECT_EQ(State().members[0].slots[2].ready, std::vector<std::string>{osaka_});

  // A removed slot may be renamed, not with an empty or too long name.
  ASSERT_EQ(Run(fleetDeviceRename, {.Name = "Ana", .Device = ids[2], .DeviceName = "old"}).status, 200);
  EXPECT_EQ(State().members[0].slots[2].name, "old");
  EXPECT_EQ(Run(fleetDeviceRename, {.Name = "Ana", .Device = ids[2], .DeviceName = " "}).raw, kBadDevice);
  // 65 characters is one over the limit.
  EXPECT_EQ(Run(fleetDeviceRename, {.Name = "Ana", .Device = ids[2], .DeviceName = std::string(65, 'x')}).raw,
            kBadDevice);

  // member_rm removes every slot.
  ASSERT_EQ(Run(fleetMemberRm, {.Name = "Ana"}).status, 200);
  for (const adminSlot& s : Slots()) EXPECT_EQ(s.state, "removed");
}

TEST_F(DeviceSlots, TheSharedCredentialIsRetiredAndTakenOffServersByName) {
  ASSERT_EQ(Run(fleetMemberReady, {.Name = "Ana", .ServerID = tokyo_}).status, 200);
  // Taking the shared credential off a server works before it is retired, where a slot would
  // answer fleet_device_not_removed.
  auto off_one = Run(fleetDeviceRm, {.Name = "Ana", .ServerID = tokyo_, .Device = "shared"});
  ASSERT_EQ(off_one.status, 200);
  EXPECT_TRUE(State().members[0].ready.empty());
  auto retired = Run(fleetDeviceRm, {.Name = "Ana", .Device = "shared"});
  ASSERT_EQ(retired.status, 200);
  EXPECT_TRUE(State().members[0].shared_retired);
  // The shared credential belongs to no slot, so it carries no device id.
  EXPECT_FALSE(retired.body["creds"][0].contains("device"));
  // osaka was never in the ready list; confirming it still succeeds and changes nothing.
  EXPECT_EQ(Run(fleetDeviceRm, {.Name = "Ana", .ServerID = osaka_, .Device = "shared"}).status, 200);
}

TEST_F(DeviceSlots, RefusalsComeInTheirOrder) {
  Run(fleetSlotsAdd, {.Name = "Ana"});
  const std::string slot = SlotIDs()[0];
  const std::pair<FleetFixture::Action, FleetRequest> unknown_member[] = {
      {fleetSlotsAdd, {.Name = "Bo"}},       {fleetSlotReady, {.Name = "Bo"}},
      {fleetDeviceIssue, {.Name = "Bo"}},    {fleetDeviceRm, {.Name = "Bo"}},
      {fleetDeviceRename, {.Name = "Bo"}},
  };
  // The other fields are left out of these requests, so the answer shows that the member is looked
  // up before they are checked.
  for (const auto& [action, request] : unknown_member) EXPECT_EQ(Run(action, request).raw, Code("fleet_member_unknown"));
  // Both the device and the server are wrong here, and the device is reported. The next request
  // has a real slot, and only then does the server matter.
  EXPECT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = "nope", .Device = "NOPE"}).raw,
            Code("fleet_device_unknown"));
  EXPECT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = "nope", .Device = slot}).raw,
            Code("fleet_server_unknown"));
  std::string upper = slot;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made only of digits has no different uppercase form, so there would be nothing to test.
  // Otherwise the changed case must not match: ids, unlike names, are compared exactly.
  if (upper != slot) {
    EXPECT_EQ(Run(fleetDeviceRm, {.Name = "Ana", .Device = upper}).raw, Code("fleet_device_unknown"));
  }
  // The blank name would be refused as well, but the unknown device comes first.
  EXPECT_EQ(Run(fleetDeviceRename, {.Name = "Ana", .Device = "x", .DeviceName = "\t"}).raw,
            Code("fleet_device_unknown"));
  EXPECT_EQ(Run(fleetSelf, {.Name = "a\nb"}).raw,
            "{\"code\":\"fleet_invalid\",\"error\":\"the name must be 1–64 characters with no control characters\"}\n");

  adminState state = State();
  // Cleared directly in the record. The device name in the request is invalid too, yet the missing
  // servers are reported before it.
  state.servers.clear();
  Save(state);
  EXPECT_EQ(Run(fleetDeviceIssue, {.Name = "Ana", .DeviceName = "\x01"}).raw, Code("fleet_no_servers"));

  ASSERT_EQ(Run(fleetMemberRm, {.Name = "Ana"}).status, 200);
  // Once the member is revoked, each of these actions stops there, self included, and the
  // different case still finds the member.
  for (FleetFixture::Action action : {fleetSlotsAdd, fleetSlotReady, fleetDeviceIssue, fleetDeviceRm,
                                      fleetDeviceRename, fleetSelf}) {
    EXPECT_EQ(Run(action, {.Name = "ANA"}).raw, Code("fleet_member_revoked"));
  }
}

TEST_F(DeviceSlots, SelfNamesTheAdministratorsOwnMember) {
  // The spaces are trimmed and the case ignored, so this picks the existing member instead of
  // adding one.
  auto existing = Run(fleetSelf, {.Name = " ana "});
  ASSERT_EQ(existing.status, 200);
  EXPECT_EQ(existing.body["self"], "Ana");
  auto created = Run(fleetSelf, {.Name = "Me"});
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(State().self, "Me");
  // Ana and the newly created Me; the first request added nobody.
  EXPECT_EQ(State().members.size(), 2u);
}

TEST_F(DeviceSlots, TheDeviceCodeListsTheServersItsSlotIsReadyOn) {
  Run(fleetSlotsAdd, {.Name = "Ana"});
  const std::string slot = SlotIDs()[0];
  // The slot must be ready on both servers before the issue below, or that would answer
  // fleet_no_spare. The other four slots are ready nowhere, so this one is certain to be chosen.
  for (const std::string& server : {tokyo_, osaka_}) {
    ASSERT_EQ(Run(fleetSlotReady, {.Name = "Ana", .ServerID = server, .Device = slot}).status, 200);
  }
  const std::string code = Run(fleetDeviceIssue, {.Name = "Ana", .DeviceName = "phone"}).body["code"];
  testsupport::FleetOracle oracle;
  auto decoded = oracle.Run({"decode-enrollment", code});
  ASSERT_TRUE(decoded.ok) << decoded.out;
  const auto enrollment = nlohmann::json::parse(decoded.out);
  const adminSlot issued = State().members[0].slots[0];
  EXPECT_EQ(enrollment["device"], slot);
  EXPECT_EQ(enrollment["cred"]["uuid"], issued.cred.uuid);
  // Both credential fields of the code carry the slot's own credential.
  EXPECT_EQ(enrollment["device_cred"]["uuid"], issued.cred.uuid);
  // The manifest travels in the code as base64 of the sealed bytes; the oracle opens it with the
  // administrator's public key and the member's key.
  const std::string blob = base::kBase64Std.Decode(enrollment["manifest"].get<std::string>()).value();
  auto opened = oracle.Run({"open-manifest", base::HexEncode(adminPublicKey(State())),
                            base::HexEncode(State().members[0].key), oracle.File("m", blob)});
  ASSERT_TRUE(opened.ok) << opened.out;
  const auto manifest = nlohmann::json::parse(opened.out);
  EXPECT_EQ(manifest["servers"].size(), 2u);
  EXPECT_EQ(manifest["default"], osaka_);
}

TEST(UnfinishedRemoval, NamesEachServerOnceAndTheSlotsStillOut) {
  // The revoked member counts with its own server A. Slot s2 adds A again and B, s1 is finished
  // because it has no servers, and s0 is only issued, so C must not appear.
  adminMember member{.name = "Ana", .ready = {"A"}, .revoked = true};
  member.slots = {{.id = "s2", .ready = {"A", "B"}, .state = "removed"},
                  {.id = "s1", .ready = {}, .state = "removed"},
                  {.id = "s0", .ready = {"C"}, .state = "issued"}};
  auto result = unfinishedRemoval({{"A", "tokyo"}, {"B", ""}}, member);
  // A is shown once under its name, and B by its id because its name is blank. Capitals sort
  // before lowercase letters, which puts B first.
  EXPECT_EQ(result.still_on, (std::vector<std::string>{"B", "tokyo"}));
  EXPECT_EQ(result.unfinished_devices, std::vector<std::string>{"s2"});
}

}  // namespace
}  // namespace trelm::guardian
