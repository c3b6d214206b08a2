/*
 * Runs whole applies against a configuration and member record on disk, with a fake Core and hooks
 * standing in for restarts and server checks. The tests seal a manifest, apply it and compare the
 * result code, the saved record, the configuration and the log lines. Reset rebuilds the starting
 * point, version 1 applied with tokyo in use, so the table tests can run many independent cases in
 * one test. Two tables cover the result codes and the version floor; the other tests follow single
 * outcomes or call the two helper functions directly.
 */
#include "guardian/fleet/manifest_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/log.h"
#include "config/digest.h"
#include "fleetfile/write_json.h"
#include "guardian/fleet/member_fixture.h"
#include "guardian/servers/switch_flag.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kTokyoLink = UserLink(kMemberCred.uuid, "tokyo.example");

// A member whose Mac uses the fleet's tokyo server, with version 1 applied.
class ManifestApply : public MemberFixture {
 public:
  ManifestApply() { Reset(); }

  // Brings back the starting state within a test, too. The hooks are cleared along with the files,
  // since a hook left by one case would change the path of the next.
  void Reset() {
    std::filesystem::remove_all(FleetDir());
    core_ = FakeCore{};
    deps_ = fleetApplyDeps{};
    // Gives up the switch flag that the busy case takes; while it is held, later applies would end
    // in "servers_switch_busy".
    switching_ = SwitchToken();
    WriteConfig("servers:\n    - name: tokyo\n      link: " + kTokyoLink + "\n    - name: osaka\n      link: " +
                UserLink(kMemberCred.uuid, "osaka.example") + "\ncurrent: tokyo\n");
    memberState joined = Joined(1);
    // The configuration above sets no global flag either, so a manifest with global true counts as
    // a change.
    joined.applied_global = false;
    SaveMember(joined);
    // Assigns only the base part of the hooks. The ones added by fleetApplyDeps (restart, save,
    // running, currentDown, retryMoveDown) stay empty until a test sets them.
    static_cast<fleetMemberDeps&>(deps_) = core_.Deps();
  }

  applyResult Apply(const fleet::Manifest& manifest) { return Apply(Sealed(manifest)); }
  applyResult Apply(const std::string& blob) {
    return applyFleetBlob(base::Context::Background(), config_path_, blob, deps_);
  }
  // Manifest(v) with tokyo at another address.
  fleet::Manifest Moved(std::int64_t version) const {
    // Ids and names stay the same, so the only difference is the endpoint of the server in use,
    // which is what SwitchStep requires before it records a move to retry.
    return Manifest(version, {{.id = kTokyoID, .name = "tokyo", .link = FleetLink("tokyo2.example")},
                              {.id = kOsakaID, .name = "osaka", .link = FleetLink("osaka.example")}});
  }

  fleetApplyDeps deps_;
  // Keeps the process-wide flag taken for as long as a case needs another switch to be in flight.
  SwitchToken switching_;
};

TEST_F(ManifestApply, EveryResultCodeWithItsTransientFlag) {
  struct Case {
    const char* name;
    std::function<std::string(ManifestApply&)> blob;  // may also prepare the Mac
    applyResult want;
  };
  // Returns a function rather than a blob, so that sealing happens after Reset and a case can
  // prepare the Mac in the same step.
  auto plain = [](std::int64_t version) { return [version](ManifestApply& t) { return t.Sealed(t.Manifest(version)); }; };
  const Case cases[] = {
      {"applied", plain(2), {.Code = ""}},
      {"not a member",
       [](ManifestApply& t) {
         // With no record file, the apply ends before the blob is opened.
         std::filesystem::remove(t.StatePath());
         return t.Sealed(t.Manifest(2));
       },
       {.Code = "fleet_not_a_member"}},
      {"another member key",
       [](ManifestApply& t) { return t.Sealed(t.Manifest(2), base::RandomBytes(32)); }, {.Code = "fleet_manifest_untrusted"}},
      {"another member",
       [](ManifestApply& t) {
         // Sealed with this member's own key, so it opens; the refusal comes from comparing the
         // member name.
         fleet::Manifest m = t.Manifest(2);
         m.member = "bob";
         return t.Sealed(m);
       },
       {.Code = "fleet_manifest_untrusted"}},
      {"another fleet",
       [](ManifestApply& t) {
         // Key and member match here, which leaves fleet::Accept to refuse it.
         fleet::Manifest m = t.Manifest(2);
         m.fleet_id = "ffffffffffffffffffffffffffffffff";
         return t.Sealed(m);
       },
       {.Code = "fleet_manifest_untrusted"}},
      {"not newer", plain(1), {.Code = "fleet_manifest_stale"}},
      {"another switch in flight",
       [](ManifestApply& t) {
         // Held in the fixture beyond this function, so that the apply's own TryTake fails.
         t.switching_ = ProcessSwitchInFlight().TryTake();
         return t.Sealed(t.Manifest(2));
       },
       {.Code = "servers_switch_busy", .Transient = true}},
      {"a server name that is not usable",
       [](ManifestApply& t) {
         // The manifest passes the acceptance checks and is refused by planApply, before the
         // servers or shared rules are written. The result is final, as the same content would
         // fail again.
         return t.Sealed(t.Manifest(2, {{.id = kNaraID, .name = "nara east", .link = FleetLink("nara.example")}}));
       },
       {.Code = "fleet_manifest_unusable"}},
      {"the configuration does not parse",
       [](ManifestApply& t) {
         // A broken local file is transient, unlike a broken manifest: once the file is mended,
         // the same version can be applied.
         t.WriteConfig("servers: [");
         return t.Sealed(t.Manifest(2));
       },
       {.Code = "fleet_apply_failed", .Transient = true}},
      {"the Core does not reload",
       [](ManifestApply& t) {
         t.core_.reload_fails = true;
         return t.Sealed(t.Manifest(2));
       },
       {.Code = "fleet_core_unreachable", .Transient = true}},
      {"a failed switch while the server in use is down keeps the new links",
       [](ManifestApply& t) {
         // The rollback alone would be final; it is currentDown that turns the same outcome into a
         // transient one.
         t.core_.switch_fails = &coreapi::ErrSwitchRolledBack;
         t.deps_.currentDown = [] { return true; };
         return t.Sealed(t.Moved(2));
       },
       {.Code = "rolled_back", .Transient = true}},
      {"a failed switch otherwise skips the version",
       [](ManifestApply& t) {
         // No currentDown hook is set, so KeepNew is false and the version is recorded as skipped.
         t.core_.switch_fails = &coreapi::ErrSwitchCommitFailed;
         return t.Sealed(t.Moved(2));
       },
       {.Code = "commit_failed"}},
      {"a deferred restart for a new global flag",
       [](ManifestApply& t) {
         t.deps_.restart = [](const base::Context&) { return base::Result<std::string>("deferred"); };
         fleet::Manifest m = t.Manifest(2);
         m.rules.global = true;
         return t.Sealed(m);
       },
       {.Code = "settings_restart_deferred", .Transient = true}},
      {"a failed restart for a new global flag is tried again",
       [](ManifestApply& t) {
         t.deps_.restart = [](const base::Context&) -> base::Result<std::string> {
           return base::Fail(base::Errorf("mutation slot busy"));
         };
         fleet::Manifest m = t.Manifest(2);
         m.rules.global = true;
         return t.Sealed(m);
       },
       {.Code = "settings_restart_failed", .Transient = true}},
      {"a revocation", [](ManifestApply& t) {
         fleet::Manifest m = t.Manifest(2);
         m.revoked = true;
         return t.Sealed(m);
       },
       {.Code = "", .Revoked = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the blob is built, because building it may change files, hooks or the
    // switch flag.
    Reset();  // every case on a Mac of its own
    const std::string blob = c.blob(*this);
    EXPECT_EQ(Apply(blob), c.want);
  }
}

TEST_F(ManifestApply, TheFloorReapplyAndAddressMoveRetriesFormOneStateTable) {
  // The UDP part is empty because the configuration written by Reset has no UDP link.
  const std::string old_digest = config::TransportDigest(kTokyoLink, "");
  struct Case {
    const char* name;
    std::function<void(memberState&)> record;
    std::function<fleet::Manifest(ManifestApply&)> manifest;
    // No answer and false differ: without the hook WorkOutMove does not consider a retry, while
    // false lets it start and ApplyAccepted then stops it. Both end as stale with the record
    // unchanged.
    std::optional<bool> down;  // retryMoveDown's answer; none: no hook
    std::string code;
    // The record afterwards.
    std::int64_t applied, skipped;
    bool move_digest_kept = false;
    bool move_manifest_kept = false;
  };
  auto moved = [](std::int64_t v) { return [v](ManifestApply& t) { return t.Moved(v); }; };
  // Builds the record that a failed address move leaves: the version, the digest of the old link
  // and the digest of the manifest.
  auto skip_move = [&](std::int64_t v, std::string manifest_digest) {
    return [v, manifest_digest, old_digest](memberState& s) {
      s.skipped_version = v;
      s.skipped_move_digest = old_digest;
      s.skipped_move_manifest = manifest_digest;
    };
  };
  const std::string move2 = addressMoveManifestDigest(Moved(2));
  // In the successful retry, applied 1 and skipped 2 give a floor of 2, lowered to 1. Version 2
  // passes, skipped_version is saved as 1 before the servers are written, and the record ends with
  // applied 2 and skipped 1. In the first case a reapply lowers the floor from 1 to 0, so version
  // 1 is accepted once more.
  const Case cases[] = {
      {"reapply lowers the floor by one", [](memberState& s) { s.reapply = true; }, moved(1), std::nullopt, "", 1, 0},
      {"a skipped version is stale", [](memberState& s) { s.skipped_version = 2; }, moved(2), std::nullopt,
       "fleet_manifest_stale", 1, 2},
      {"a skipped move is retried while its server is down", skip_move(2, move2), moved(2), true, "", 2, 1},
      {"no retry while the server answers", skip_move(2, move2), moved(2), false, "fleet_manifest_stale", 1, 2, true,
       true},
      {"no retry without the hook", skip_move(2, move2), moved(2), std::nullopt, "fleet_manifest_stale", 1, 2, true, true},
      {"no retry of other content", skip_move(2, addressMoveManifestDigest(Manifest(2))), moved(2), true,
       "fleet_manifest_stale", 1, 2, true, true},
      {"an interrupted retry is resumed",
       [&](memberState& s) {
         // This is the record a retry of version 2 saves just before it writes the servers. The
         // old link is still configured and there is no hook, so KeepNew is false and an ordinary
         // switch follows.
         s.skipped_version = 1;
         s.skipped_move_manifest = move2;
       },
       moved(2), std::nullopt, "", 2, 1},
      {"reapply never retries a move",
       [&](memberState& s) {
         // Both routes would let version 2 through, since each lowers the floor from 2 to 1. The
         // skipped version staying at 2 shows that the retry branch, which would have saved 1, was
         // not taken.
         skip_move(2, move2)(s);
         s.reapply = true;
       },
       moved(2), true, "", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    memberState state = Member().value();
    c.record(state);
    SaveMember(state);
    if (c.down) {
      deps_.retryMoveDown = [down = *c.down](const base::Context&, const currentPair&) { return down; };
    }
    const fleet::Manifest manifest = c.manifest(*this);
    EXPECT_EQ(Apply(manifest).Code, c.code);
    const memberState after = Member().value();
    EXPECT_EQ(after.applied_version, c.applied);
    EXPECT_EQ(after.skipped_version, c.skipped);
    // A refused retry must keep both digests, or a later pull could not try the move when the
    // server does go down.
    EXPECT_EQ(after.skipped_move_digest, c.move_digest_kept ? old_digest : "");
    EXPECT_EQ(after.skipped_move_manifest.empty(), !c.move_manifest_kept);
    if (c.code.empty()) {
      EXPECT_FALSE(after.reapply);
    }
  }
}

TEST_F(ManifestApply, AMoveWhoseSwitchRollsBackIsRecordedAndTheOldLinkPutBack) {
  // With no currentDown hook the old pair is handed over as the fallback, so the rollback restores
  // it in the configuration.
  core_.switch_fails = &coreapi::ErrSwitchRolledBack;
  base::LogCapture log;
  EXPECT_EQ(Apply(Moved(2)), (applyResult{.Code = "rolled_back"}));
  const memberState after = Member().value();
  EXPECT_EQ(after.skipped_version, 2);
  // The applied version stays behind; it is skipped_version that makes version 2 stale from now
  // on.
  EXPECT_EQ(after.applied_version, 1);
  EXPECT_EQ(after.last_error, "rolled_back");
  EXPECT_EQ(after.skipped_move_digest, config::TransportDigest(kTokyoLink, ""));
  EXPECT_EQ(after.skipped_move_manifest, addressMoveManifestDigest(Moved(2)));
  EXPECT_EQ(readCurrentPair(config_path_).link, kTokyoLink);
  EXPECT_THAT(log.Messages(), Contains("guardian_fleet_manifest_switch_failed version=2 outcome=rolled_back"));
  // No retryMoveDown hook is set, so the floor stays at 2 and the recorded move is not retried.
  EXPECT_EQ(Apply(Moved(2)).Code, "fleet_manifest_stale") << "until the server is down";
}

TEST_F(ManifestApply, RenamesRemovalsRulesAndTheGlobalFlag) {
  // Keeps tokyo's id and address under a new name and leaves osaka out, so one manifest brings a
  // rename and a removal without a move.
  fleet::Manifest m = Manifest(2, {{.id = kTokyoID, .name = "kanto", .link = FleetLink("tokyo.example")}});
  m.rules = {.global = true, .direct = {"a.example"}, .proxy = {"b.example"}};
  std::vector<std::string> restarts;
  deps_.restart = [&](const base::Context&) -> base::Result<std::string> {
    restarts.push_back("restart");
    return std::string("now");
  };
  base::LogCapture log;
  EXPECT_EQ(Apply(m), applyResult{});
  auto listed = setup::ListServers(config_path_).value();
  ASSERT_EQ(listed.servers.size(), 1u) << "osaka left the fleet";
  EXPECT_EQ(listed.servers[0].name, "kanto");
  EXPECT_EQ(listed.current, "kanto") << "current follows the new name";
  EXPECT_THAT(core_.switches, IsEmpty()) << "the link did not change";
  EXPECT_THAT(restarts, ElementsAre("restart"));
  // Compared as parsed JSON, so key order and spacing in the file do not matter.
  EXPECT_EQ(nlohmann::json::parse(SharedPolicy()),
            nlohmann::json::parse(R"({"global":true,"direct":["a.example"],"proxy":["b.example"]})"));
  const memberState after = Member().value();
  EXPECT_EQ(after.applied_version, 2);
  EXPECT_EQ(after.applied_global, true);
  EXPECT_EQ(after.names, (std::map<std::string, std::string>{{kTokyoID, "kanto"}}));
  EXPECT_THAT(log.Messages(), Contains("guardian_fleet_global_applied global=true applied=now"));
  EXPECT_THAT(log.Messages(), Contains(fmt::format("guardian_fleet_manifest_applied fleet_id={} version=2 servers=1 "
                                                   "removed=1 current_removed=false switched=false global_changed=true "
                                                   "core_reloaded=true",
                                                   admin_.fleet_id)));
  // The floor is now 2, so applying the same manifest again must end before the shared rules are
  // written.
  const std::string policy = SharedPolicy();
  EXPECT_EQ(Apply(m).Code, "fleet_manifest_stale");
  EXPECT_EQ(SharedPolicy(), policy);
}

TEST_F(ManifestApply, AFailedRestartLeavesTheVersionForTheNextPull) {
  fleet::Manifest m = Manifest(2);
  m.rules.global = true;
  deps_.restart = [](const base::Context&) -> base::Result<std::string> { return base::Fail(base::Errorf("busy")); };
  EXPECT_EQ(Apply(m), (applyResult{.Code = "settings_restart_failed", .Transient = true}));
  // The links and rules are already written at this point, but the version stays at 1. That keeps
  // the floor at 1 and lets version 2 in again below.
  EXPECT_EQ(Member()->applied_version, 1);
  EXPECT_EQ(Member()->applied_global, false);
  EXPECT_EQ(Member()->last_error, "settings_restart_failed");
  deps_.restart = [](const base::Context&) { return base::Result<std::string>("now"); };
  EXPECT_EQ(Apply(m), applyResult{}) << "the same version restarts again";
  EXPECT_EQ(Member()->applied_global, true);
  EXPECT_TRUE(Member()->last_error.empty());
}

TEST_F(ManifestApply, TheServerInUseLeavingTheFleetStaysAndIsMarked) {
  // Leaves out tokyo, the server in use. Removing it would cut the Mac off from its current link,
  // so it stays configured, keeps its entry in the names and is marked in the record.
  EXPECT_EQ(Apply(Manifest(2, {{.id = kOsakaID, .name = "osaka", .link = FleetLink("osaka.example")}})), applyResult{});
  EXPECT_EQ(readCurrentPair(config_path_).link, kTokyoLink);
  EXPECT_TRUE(Member()->current_removed);
  EXPECT_EQ(Member()->names.at(kTokyoID), "tokyo");
}

TEST_F(ManifestApply, RevocationDropsTheSharedRulesEvenWhenThereAreNone) {
  // The second pass has no shared rules file, which must count as already removed and not as a
  // failure.
  for (const bool policy_there : {true, false}) {
    SCOPED_TRACE(policy_there);
    Reset();
    if (policy_there) {
      ASSERT_TRUE(fleetfile::WriteJSONAtomic(fleetfile::SharedPolicyPath(config_path_), fleet::ToJSON(fleet::Rules{}), 0600));
    }
    // Version 3 follows version 1 directly: a manifest has to be newer than the floor, not the
    // next in line.
    fleet::Manifest m = Manifest(3);
    // Revokes through the device list instead of the manifest's own flag; WorkOutMove treats the
    // two alike.
    m.revoked_devices = {"d0d0d0d0d0d0d0d0"};
    const std::string config = ConfigText();
    EXPECT_EQ(Apply(m), (applyResult{.Code = "", .Revoked = true}));
    EXPECT_FALSE(SharedPolicyExists());
    EXPECT_EQ(ConfigText(), config) << "the servers stay";
    EXPECT_TRUE(Member()->revoked);
    EXPECT_EQ(Member()->applied_version, 3);
    EXPECT_EQ(core_.reloads, 1);
  }
  fleet::Manifest stale = Manifest(1);
  stale.revoked = true;
  // The loop left a revoked record, which would give "fleet_not_a_member" before the version is
  // looked at.
  Reset();
  EXPECT_EQ(Apply(stale).Code, "fleet_manifest_stale") << "a revocation not newer than the floor";
  EXPECT_FALSE(Member()->revoked);
}

TEST_F(ManifestApply, TheManifestDigestIgnoresTheIssueTime) {
  fleet::Manifest a = Manifest(4);
  fleet::Manifest b = a;
  // Only the issue time differs, as when the same manifest is issued again an hour later.
  b.issued_at += 3600;
  EXPECT_EQ(addressMoveManifestDigest(a), addressMoveManifestDigest(b));
  EXPECT_EQ(addressMoveManifestDigest(a).size(), 64u);
  // A change of content must give another digest, or a retry could let a different manifest in
  // under the skipped version.
  b.rules.direct.push_back("other.example");
  EXPECT_NE(addressMoveManifestDigest(a), addressMoveManifestDigest(b));
}

TEST_F(ManifestApply, TheSwitchNeedComparesTheRunningDigestAsTheServerListDoes) {
  const std::string udp = "hysteria2://" + kMemberCred.hy2_password + "@tokyo.example:8443/";
  struct Case {
    const char* name;
    std::string mode;
    std::optional<std::string> running;
    std::string switch_to;
    // The first three cases have a running digest and an empty plan, so the third shows a switch
    // forced by the digest alone. The second expects no switch although a UDP link is configured:
    // the digest of the main link on its own also counts as a match. The last two have no digest,
    // and the answer follows switch_to.
    bool want;
  } cases[] = {
      {"proxy mode, both links running", "proxy", config::TransportDigest(kTokyoLink, udp), "", false},
      {"proxy mode, the main link alone", "proxy", config::TransportDigest(kTokyoLink, ""), "", false},
      {"another transport runs", "proxy", config::TransportDigest(UserLink("x", "osaka.example"), ""), "", true},
      {"no digest: the plan decides", "proxy", std::nullopt, "tokyo", true},
      {"no digest, nothing planned", "proxy", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("servers:\n    - name: tokyo\n      link: " + kTokyoLink + "\n      udp: " + udp +
                "\ncurrent: tokyo\nudp:\n  mode: " + c.mode + "\n");
    deps_.running = [running = c.running](const base::Context&) { return running; };
    // Only SwitchTo is filled in, because memberNeedsSwitch reads nothing else from the plan.
    applyPlan plan;
    plan.SwitchTo = c.switch_to;
    EXPECT_EQ(memberNeedsSwitch(base::Context::Background(), config_path_, plan, deps_), c.want);
  }
}

}  // namespace
}  // namespace trelm::guardian
