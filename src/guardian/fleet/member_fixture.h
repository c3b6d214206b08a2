// The member side's test fixture: an administrator's keys and a member key, manifests sealed
// for the member, enrollment codes, a client configuration in a temporary folder, and a
// recording stand-in for the running Core's reload and switch.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "coreapi/server_switch.h"
#include "fleet/records.h"
#include "fleet/seal.h"
#include "fleetfile/fleetfile.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/fleet_fixture.h"
#include "guardian/fleet/member_record.h"
#include "trelmlink/enrollment.h"

namespace trelm::guardian {

// The two credentials have different ids and passwords, so an adopted link or a saved record shows
// which of them a join used.
inline const fleet::Credential kMemberCred{.uuid = "6f1c2b0e-4d1a-4c8e-9b7a-1d2e3f405162",
                                           .hy2_password = "00112233445566778899aabbccddeeff"};
inline const fleet::Credential kDeviceCred{.uuid = "0b0b0b0b-4d1a-4c8e-9b7a-1d2e3f405162",
                                           .hy2_password = "ffeeddccbbaa99887766554433221100"};
// Server ids as the manifest carries them. The member record maps them to names, so tests use the
// same constants on both sides.
inline constexpr char kTokyoID[] = "aaaa000000000001";
inline constexpr char kOsakaID[] = "aaaa000000000002";
inline constexpr char kNaraID[] = "aaaa000000000003";

// A fleet server's link as the manifest carries it: no user.
inline std::string FleetLink(std::string_view host, int port = 443) {
  // The text before the first dot goes into the key: "tokyo.example" gives "Key-tokyo", so links
  // to different hosts differ in more than the host. A host without a dot is used whole, since
  // substr then runs to the end.
  const std::string name(host.substr(0, host.find('.')));
  return fmt::format("vless://{}:{}?security=reality&pbk=Key-{}&sid=6ba8&sni=www.example.com", host, port, name);
}
// The same link with a user.
inline std::string UserLink(std::string_view user, std::string_view host, int port = 443) {
  // Everything except the user has to match FleetLink, because tests compare an adopted link with
  // this text character by character.
  const std::string name(host.substr(0, host.find('.')));
  return fmt::format("vless://{}@{}:{}?security=reality&pbk=Key-{}&sid=6ba8&sni=www.example.com", user, host, port,
                     name);
}

// What the stand-in Core was asked, and how it answers.
struct FakeCore {
  // An empty udp leaves a trailing space in the entry, which expectations have to include.
  std::vector<std::string> switches;  // "name link udp"
  int reloads = 0;
  bool reload_fails = false;
  // Wins over switch_fails_generic when both are set. Only the address is kept, so the sentinel
  // has to outlive the switch.
  const base::Sentinel* switch_fails = nullptr;  // the outcome's sentinel; any error when generic
  bool switch_fails_generic = false;

  // The callbacks capture this object by pointer, so it must outlive the deps. They read the
  // failure settings when called, so a test may set them before or after this call.
  fleetMemberDeps Deps() {
    return {.reload =
                [this]() -> base::Status {
                  // Counted before the failure is decided, so a reload that fails is counted too;
                  // switches are recorded the same way.
                  ++reloads;
                  if (reload_fails) return base::Fail(base::Errorf("connect: no such file"));
                  return base::Ok();
                },
            .switchTo = [this](const std::string& name, const std::string& link,
                               const std::string& udp) -> base::Status {
              switches.push_back(name + " " + link + " " + udp);
              if (switch_fails) return base::Fail(*switch_fails);
              if (switch_fails_generic) return base::Fail(base::Errorf("the Core went away"));
              return base::Ok();
            },
            .eraseStatus = {},
            .pullNow = {}};
  }
};

class MemberFixture : public FleetFixture {
 public:
  using FleetFixture::WriteConfig;
  // Runs for each test before its body, so a test that needs another starting point overwrites or
  // removes this file.
  MemberFixture() { WriteConfig(MemberConfig()); }

  // A member's own Mac: one server of its own, in use.
  static std::string MemberConfig() {
    // The server in use is none of the fleet's, so adopting the fleet's servers leaves the link in
    // use alone and calls for no switch.
    return "servers:\n    - name: home\n      link: hysteria2://pw@home.example:8443/\ncurrent: home\n";
  }

  // An empty list means the two standard servers, so a manifest without servers is made by
  // clearing the list afterwards. The default stays Osaka even when the caller's own list lacks
  // it. The issue time follows the version: version 2 gives 1'800'000'002.
  fleet::Manifest Manifest(std::int64_t version, std::vector<fleet::Server> servers = {}) const {
    if (servers.empty()) {
      servers = {{.id = kTokyoID, .name = "tokyo", .link = FleetLink("tokyo.example"), .udp = ""},
                 {.id = kOsakaID, .name = "osaka", .link = FleetLink("osaka.example"), .udp = ""}};
    }
    return {.fleet_id = admin_.fleet_id, .member = "alice", .version = version, .issued_at = 1'800'000'000 + version,
            .servers = std::move(servers), .default_id = kOsakaID,
            .rules = {.global = false, .direct = {"intra.example"}, .proxy = {}}};
  }

  // An empty key stands for the fixture's member key; another key gives a blob that the code's
  // member key cannot open. The signature is the administrator's in both cases.
  std::string Sealed(const fleet::Manifest& manifest, const std::string& key = {}) const {
    auto blob = fleet::Seal(admin_.sign_priv, manifest, key.empty() ? member_key_ : key);
    EXPECT_TRUE(blob) << (blob ? "" : blob.error().message());
    return blob.value_or("");
  }

  // Keys, fleet id and member name agree with those in Manifest, so the code passes the join's
  // checks unless a test changes something. It carries the shared credential only; a device code
  // needs both device and device_cred set.
  trelmlink::Enrollment Enrollment(const fleet::Manifest& manifest) const {
    return {.fleet_id = admin_.fleet_id, .admin = "Ops", .sign_pub = adminPublicKey(admin_),
            .member_key = member_key_, .member = "alice",
            .cred = {.uuid = kMemberCred.uuid, .hy2_password = kMemberCred.hy2_password},
            .manifest = Sealed(manifest), .device = "", .device_cred = std::nullopt};
  }
  static std::string Code(const trelmlink::Enrollment& enrollment) {
    auto code = trelmlink::EncodeEnrollment(enrollment);
    EXPECT_TRUE(code);
    return code.value_or("");
  }

  // The record a join of Manifest(version) leaves, without running it.
  memberState Joined(std::int64_t applied) const {
    // The names match the standard servers of Manifest. cred_id stays empty because the credential
    // is the shared one, although a device id is present.
    return {.fleet_id = admin_.fleet_id, .admin = "Ops", .sign_pub = adminPublicKey(admin_), .key = member_key_,
            .member = "alice", .cred = kMemberCred, .applied_version = applied,
            .names = {{kTokyoID, "tokyo"}, {kOsakaID, "osaka"}}, .device = "d0d0d0d0d0d0d0d0"};
  }

  std::string StatePath() const { return memberStatePath(config_path_); }
  std::string FleetDir() const { return fleetfile::Dir(config_path_); }
  void SaveMember(const memberState& state) { ASSERT_TRUE(saveMemberState(StatePath(), state)); }
  // Empty for a missing record and for one that cannot be read, so it does not tell the two apart.
  std::optional<memberState> Member() const {
    auto loaded = loadMemberState(StatePath());
    if (!loaded || !loaded->exists) return std::nullopt;
    return loaded->state;
  }
  // A file that cannot be read gives empty text, as does an empty one; for the shared policy,
  // SharedPolicyExists tells them apart.
  std::string ConfigText() const { return base::ReadFile(config_path_).value_or(""); }
  std::string SharedPolicy() const { return base::ReadFile(fleetfile::SharedPolicyPath(config_path_)).value_or(""); }
  bool SharedPolicyExists() const { return base::ReadFile(fleetfile::SharedPolicyPath(config_path_)).has_value(); }

  // Made anew for each test. Sealed, Enrollment and Joined all draw on this one state and the
  // member key below, which is what makes their results fit together.
  adminState admin_ = newAdminState("Ops");
  std::string member_key_ = base::RandomBytes(32);
  FakeCore core_;
};

}  // namespace trelm::guardian
