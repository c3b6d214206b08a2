/*
 * Checks what buildManifestsAt makes of hand-written member states: the servers and default a
 * member is given, the removed slots it is told about, and the cases where a member gets no
 * manifest or the whole build fails. Each test fills the members of an administrator state and
 * builds from it together with the fixture's two-server configuration. Expected server lists
 * follow from intersecting the ready sets of the active credentials.
 */
#include "guardian/fleet/manifests.h"

#include <gtest/gtest.h>

#include "guardian/fleet/fleet_fixture.h"

namespace trelm::guardian {
namespace {

class ManifestBuild : public FleetFixture {
 protected:
  void SetUp() override {
    // The configuration is read only after InitWithServers, so that it holds the two servers whose
    // ids the tests compare with.
    std::tie(tokyo_, osaka_) = InitWithServers();
    config_ = readFleetConfig(config_path_).value();
  }
  // For states that must build; the failing case calls buildManifestsAt itself to look at the
  // error.
  std::map<std::string, fleet::Manifest> Build(const adminState& state) {
    return buildManifestsAt(config_, 9, 1'800'000'000, state).value();
  }
  std::vector<std::string> Servers(const fleet::Manifest& manifest) {
    std::vector<std::string> ids;
    for (const auto& s : manifest.servers) ids.push_back(s.id);
    return ids;
  }
  std::string tokyo_;
  std::string osaka_;
  config::Config config_;
};

TEST_F(ManifestBuild, AMemberGetsTheServersEveryActiveCredentialIsOn) {
  adminState state = State();
  adminMember both = newAdminMember("Both");
  both.ready = {tokyo_, osaka_};
  adminMember narrowed = newAdminMember("Narrowed");
  narrowed.ready = {tokyo_, osaka_};
  // The shared credential is on both servers and s1 only on Tokyo, which leaves Tokyo. The spare
  // s2 is installed nowhere and would empty the list if it counted. s3 stands before s0 to show
  // that the removed ids come out sorted.
  narrowed.slots = {{.id = "s1", .ready = {tokyo_}, .state = "issued"},
                    {.id = "s2", .ready = {}, .state = "spare"},
                    {.id = "s3", .ready = {osaka_}, .state = "removed"},
                    {.id = "s0", .ready = {tokyo_}, .state = "removed"}};
  adminMember retired = newAdminMember("Retired");
  retired.ready = {tokyo_};
  // Retired, the shared credential no longer counts. If it did, Tokyo and Osaka would have nothing
  // in common and the list would be empty.
  retired.shared_retired = true;
  retired.slots = {{.id = "s4", .ready = {osaka_}, .state = "issued"}};
  adminMember none = newAdminMember("None");
  state.members = {both, narrowed, retired, none};

  const auto manifests = Build(state);
  const fleet::Manifest& b = manifests.at("Both");
  EXPECT_EQ(Servers(b), (std::vector<std::string>{tokyo_, osaka_}));
  EXPECT_EQ(b.default_id, osaka_) << "the configuration's current server";
  EXPECT_EQ(b.rules, (fleet::Rules{.direct = {"intra.example"}, .proxy = {"chat.example"}}));
  EXPECT_EQ(b.servers[0].udp, "hysteria2://tokyo.example:8443/");
  EXPECT_EQ(b.servers[0].link.find(kAdminUser), std::string::npos);
  EXPECT_EQ(b.version, 9);

  const fleet::Manifest& n = manifests.at("Narrowed");
  EXPECT_EQ(Servers(n), std::vector<std::string>{tokyo_});
  EXPECT_EQ(n.default_id, tokyo_) << "the first listed when the current one is not the member's";
  EXPECT_EQ(n.revoked_devices, (std::vector<std::string>{"s0", "s3"}));
  EXPECT_EQ(Servers(manifests.at("Retired")), std::vector<std::string>{osaka_});
  EXPECT_TRUE(manifests.at("None").servers.empty());
  EXPECT_EQ(manifests.at("None").default_id, "");
}

TEST_F(ManifestBuild, ARevokedMemberIsToldSoWhileACredentialIsLeft) {
  adminState state = State();
  adminMember on_server = newAdminMember("Left");
  on_server.revoked = true;
  // s1 is still on Tokyo, so its member gets a manifest that carries the revocation, while s2 is
  // on no server and its member drops out of the map.
  on_server.slots = {{.id = "s1", .ready = {tokyo_}, .state = "removed"}};
  adminMember gone = newAdminMember("Gone");
  gone.revoked = true;
  gone.slots = {{.id = "s2", .state = "removed"}};
  state.members = {on_server, gone};
  const auto manifests = Build(state);
  EXPECT_FALSE(manifests.contains("Gone"));
  const fleet::Manifest& left = manifests.at("Left");
  EXPECT_TRUE(left.revoked);
  EXPECT_TRUE(left.servers.empty());
  EXPECT_EQ(left.rules, fleet::Rules{});
  EXPECT_TRUE(left.revoked_devices.empty());
  // The positions agree when the key is followed directly by an empty array; a null there would
  // make the first search find nothing.
  EXPECT_EQ(fleet::EncodeManifest(left).find("\"servers\":[]"), fleet::EncodeManifest(left).find("\"servers\""));
}

TEST_F(ManifestBuild, AServerGoneFromTheConfigurationIsLeftOutAndAnUnshareableLinkFailsAll) {
  adminState state = State();
  adminMember member = newAdminMember("Ana");
  member.ready = {tokyo_, osaka_};
  state.members = {member};
  // Tokyo is first in the configuration, so this removes it while the member's ready set still
  // names it.
  config_.servers.erase(config_.servers.begin());
  EXPECT_EQ(Servers(Build(state).at("Ana")), std::vector<std::string>{osaka_});

  // Osaka has moved to index 0, and the unclosed bracket makes its link unparsable.
  config_.servers[0].link = "vless://[bad";
  auto failed = buildManifestsAt(config_, 1, 1, state);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("fleet server " + osaka_ + ": its link cannot be shared ("))
      << failed.error().message();
}

}  // namespace
}  // namespace trelm::guardian
