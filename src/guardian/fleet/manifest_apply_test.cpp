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

  void Reset() {
    std::filesystem::remove_all(FleetDir());
    core_ = FakeCore{};
    deps_ = fleetApplyDeps{};
    switching_ = SwitchToken();
    WriteConfig("servers:\n    - name: tokyo\n      link: " + kTokyoLink + "\n    - name: osaka\n      link: " +
                UserLink(kMemberCred.uuid, "osaka.example") + "\ncurrent: tokyo\n");
    memberState joined = Joined(1);
    joined.applied_global = false;
    SaveMember(joined);
    static_cast<fleetMemberDeps&>(deps_) = core_.Deps();
  }

  applyResult Apply(const fleet::Manifest& manifest) { return Apply(Sealed(manifest)); }
  applyResult Apply(const std::string& blob) {
    return applyFleetBlob(base::Context::Background(), config_path_, blob, deps_);
  }
  // Manifest(v) with tokyo at another address.
  fleet::Manifest Moved(std::int64_t version) const {
    return Manifest(version, {{.id = kTokyoID, .name = "tokyo", .link = FleetLink("tokyo2.example")},
                              {.id = kOsakaID, .name = "osaka", .link = FleetLink("osaka.example")}});
  }

  fleetApplyDeps deps_;
  SwitchToken switching_;
};

TEST_F(ManifestApply, EveryResultCodeWithItsTransientFlag) {
  struct Case {
    const char* name;
    std::function<std::string(ManifestApply&)> blob;  // may also prepare the Mac
    applyResult want;
  };
  auto plain = [](std::int64_t version) { return [version](ManifestApply& t) { return t.Sealed(t.Manifest(version)); }; };
  const Case cases[] = {
      {"applied", plain(2), {.Code = ""}},
      {"not a member",
       [](ManifestApply& t) {
         std::filesystem::remove(t.StatePath());
         return t.Sealed(t.Manifest(2));
       },
       {.Code = "fleet_not_a_member"}},
      {"another member key",
       [](ManifestApply& t) { return t.Sealed(t.Manifest(2), base::RandomBytes(32)); }, {.Code = "fleet_manifest_untrusted"}},
      {"another member",
       [](ManifestApply& t) {
         fleet::Manifest m = t.Manifest(2);
         m.member = "bob";
         return t.Sealed(m);
       },
       {.Code = "fleet_manifest_untrusted"}},
      {"another fleet",
       [](ManifestApply& t) {
         fleet::Manifest m = t.Manifest(2);
         m.fleet_id = "ffffffffffffffffffffffffffffffff";
         return t.Sealed(m);
       },
       {.Code = "fleet_manifest_untrusted"}},
      {"not newer", plain(1), {.Code = "fleet_manifest_stale"}},
      {"another switch in flight",
       [](ManifestApply& t) {
         t.switching_ = ProcessSwitchInFlight().TryTake();
         return t.Sealed(t.Manifest(2));
       },
       {.Code = "servers_switch_busy", .Transient = true}},
      {"a server name that is not usable",
       [](ManifestApply& t) {
         return t.Sealed(t.Manifest(2, {{.id = kNaraID, .name = "nara east", .link = FleetLink("nara.example")}}));
       },
       {.Code = "fleet_manifest_unusable"}},
      {"the configuration does not parse",
       [](ManifestApply& t) {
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
         t.core_.switch_fails = &coreapi::ErrSwitchRolledBack;
         t.deps_.currentDown = [] { return true; };
         return t.Sealed(t.Moved(2));
       },
       {.Code = "rolled_back", .Transient = true}},
      {"a failed switch otherwise skips the version",
       [](ManifestApply& t) {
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
    Reset();  // every case on a Mac of its own
    const std::string blob = c.blob(*this);
    EXPECT_EQ(Apply(blob), c.want);
  }
}

}  // namespace
}  // namespace trelm::guardian
