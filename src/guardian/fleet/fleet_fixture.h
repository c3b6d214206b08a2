// The fleet actions' test fixture: a client configuration with two VLESS-REALITY servers and
// one Hysteria2 server in a temporary folder, a manual clock, and calls of the actions that
// give back the status and the parsed body.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/dir.h"
#include "base/encoding.h"
#include "base/file.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/push_state.h"
#include "guardianapi/fleet.h"

// Not in an anonymous namespace: every test file of the suite sees the one fixture class.
namespace trelm::guardian {

// Each host is a deployment of its own: its own REALITY key, so its own deployment key.
inline std::string RealityLink(std::string_view user, std::string_view host) {
  const std::string name(host.substr(0, host.find('.')));
  return "vless://" + std::string(user) + "@" + std::string(host) + ":443?security=reality&pbk=Key-" + name +
         "&sid=6ba8&sni=www.example.com";
}

inline const std::string kAdminUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

inline std::string FleetConfig() {
  return "servers:\n"
         "    - name: tokyo\n      link: " + RealityLink(kAdminUser, "tokyo.example") + "\n"
         "      udp: hysteria2://pw@tokyo.example:8443/\n"
         "    - name: osaka\n      link: " + RealityLink(kAdminUser, "osaka.example") + "\n"
         "    - name: hy\n      link: hysteria2://pw@hy.example:8443/\n"
         "current: osaka\n"
         "rules:\n    - direct: [intra.example]\n      proxy: [chat.example]\n";
}

// Readable failures of outcome comparisons.
inline void PrintTo(const pushOutcome& o, std::ostream* out) {
  *out << "{" << o.Server << " pushed=" << o.Pushed << " err=" << o.Err << " missing=";
  for (const std::string& name : o.Missing) *out << name << ",";
  *out << "}";
}

struct FleetReplyBody {
  int status = 0;
  std::string raw;
  nlohmann::json body;
};

class FleetFixture : public ::testing::Test {
 public:
  using Action = fleetReply (*)(const fleetActionEnv&, const guardianapi::FleetRequest&);

 protected:
  FleetFixture() { WriteConfig(FleetConfig()); }

  void WriteConfig(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(config_path_, text, {.mode = 0600})); }

  fleetActionEnv Env() { return {.config_path = config_path_, .admin_path = admin_path_, .clock = &clock_}; }

  static FleetReplyBody Parsed(const fleetReply& reply) {
    return {.status = reply.status, .raw = reply.body, .body = nlohmann::json::parse(reply.body, nullptr, false)};
  }

  FleetReplyBody Run(Action action, guardianapi::FleetRequest request) { return Parsed(action(Env(), request)); }

  adminState State() {
    auto loaded = loadAdminState(admin_path_);
    EXPECT_TRUE(loaded && loaded->exists);
    return loaded && loaded->exists ? loaded->state : adminState{};
  }
  void Save(const adminState& state) { ASSERT_TRUE(saveAdminState(admin_path_, state)); }
  // "admin.json" as given, byte for byte, in its fleet folder (made as the product makes it).
  void WriteRecordFile(std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(dir_.Join("fleet"), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(admin_path_, text, {.mode = 0600}));
  }
  fleetPushState PushState() { return loadPushStateAt(pushStatePathFor(admin_path_)); }

  // init, then both VLESS servers; their ids in configuration order.
  std::pair<std::string, std::string> InitWithServers() {
    EXPECT_EQ(Run(fleetInit, {.Action = "init", .Admin = "Ops"}).status, 200);
    auto tokyo = Run(fleetServerAdd, {.Action = "server_add", .Name = "tokyo", .SSH = "root@tokyo.example"});
    auto osaka = Run(fleetServerAdd, {.Action = "server_add", .Name = "osaka", .SSH = "osaka"});
    EXPECT_EQ(tokyo.status, 200) << tokyo.raw;
    EXPECT_EQ(osaka.status, 200) << osaka.raw;
    return {tokyo.body.value("server_id", ""), osaka.body.value("server_id", "")};
  }

  base::TempDir dir_;
  std::string config_path_ = dir_.Join("config.yaml");
  std::string admin_path_ = adminStatePath(config_path_);
  base::ManualClock clock_{base::Clock::TimePoint(std::chrono::seconds(1'800'000'000))};
};

}  // namespace trelm::guardian
