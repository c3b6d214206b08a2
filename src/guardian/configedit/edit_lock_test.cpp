// Two writers of the same file at once, through the Guardian's real routes and the tunnel watch
// on real files sharing the daemon's one edit lock: after every round both changes are there.
#include "guardian/configedit/edit_lock.h"

#include <functional>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "coreapi/server_switch.h"
#include "guardian/rules/rules_route.h"
#include "guardian/servers/servers_route.h"
#include "guardian/settings/settings_route.h"
#include "guardian/watch/watch_fixture.h"
#include "localsettings/localsettings.h"
#include "setup/egress.h"
#include "setup/rules.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace {

namespace http = base::http;
using testing_watch::Servers;
using testing_watch::Tagged;

constexpr int kRounds = 300;

// Both start at the same moment, so their reads and writes overlap.
void RunTogether(const std::function<void()>& first, const std::function<void()>& second) {
  std::latch go(2);
  std::thread a([&] {
    go.arrive_and_wait();
    first();
  });
  std::thread b([&] {
    go.arrive_and_wait();
    second();
  });
  a.join();
  b.join();
}

http::Request Post(std::string path, nlohmann::json body, std::uint32_t uid) {
  http::Request request;
  request.method = "POST";
  request.path = std::move(path);
  request.body = body.dump();
  request.peer = base::PeerCredentials{.uid = uid, .gid = 0, .pid = 9};
  return request;
}

// The watch fixture's configuration (servers a, b, c and one the servers route renames), its
// settings file and its edit lock, with every route of the daemon over them.
class ConcurrentEditsTest : public testing_watch::WatchFixture {
 protected:
  ConcurrentEditsTest() {
    Put(Servers({"a", "b", "c", "x0"}, "a"));
    origins_ = dir_.Join("rule-origins.json");
  }

  http::Response Settings(nlohmann::json body) {
    SettingsRouteOptions options{.config_path = config_, .settings_path = [this] { return settings_; }, .edit_lock = lock_};
    return ServeSettings(options, base::Context::Background(), Post("/v1/settings", std::move(body), 0));
  }
  http::Response Rules(nlohmann::json body) {
    RulesRouteOptions options{.config_path = config_, .origins_path = origins_, .edit_lock = lock_};
    return ServeRules(options, Post("/v1/rules", std::move(body), 0));
  }
  http::Response ServersEdit(nlohmann::json body) {
    if (!servers_) {
      servers_.emplace(ServersRouteOptions{.files = {.config_path = config_, .local_settings = settings_},
                                           .switch_flag = &flag_,
                                           .edit_lock = lock_});
    }
    return servers_->Serve(Post("/v1/servers", std::move(body), 0));
  }

  static std::string Name(int round) { return "x" + std::to_string(round); }
  http::Response RenameForRound(int round) {
    return ServersEdit({{"action", "rename"}, {"name", Name(round - 1)}, {"new_name", Name(round)}});
  }
  std::vector<std::string> ServerNames() {
    std::vector<std::string> names;
    auto list = setup::ListServers(config_);
    if (!list) return names;
    for (const auto& server : list->servers) names.push_back(server.name);
    return names;
  }
  bool Listed(const std::string& name) {
    const auto names = ServerNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  bool DirectRule(const std::string& pattern) {
    const auto rules = setup::ListRules(config_);
    return rules && std::find(rules->Direct.begin(), rules->Direct.end(), pattern) != rules->Direct.end();
  }

  std::string origins_;
  std::optional<ServersRoute> servers_;
};

TEST_F(ConcurrentEditsTest, SettingsAndServersBothWritingTheSettingsFileLoseNothing) {
  for (int round = 1; round <= kRounds; ++round) {
    const bool update = round % 2 == 0;
    const bool auto_switch = round % 3 != 0;
    int settings_status = 0, servers_status = 0;
    RunTogether([&] { settings_status = Settings({{"action", "set_auto_update"}, {"auto_update", update}}).status; },
                [&] { servers_status = ServersEdit({{"action", "auto_switch"}, {"enabled", auto_switch}}).status; });
    ASSERT_EQ(settings_status, 200) << "round " << round;
    ASSERT_EQ(servers_status, 200) << "round " << round;
    auto saved = localsettings::Load(settings_);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_EQ(saved->AutoUpdateOn(), update) << "round " << round << ": the settings route's change was lost";
    ASSERT_EQ(saved->servers_auto_switch, auto_switch) << "round " << round << ": the servers route's change was lost";
  }
}

TEST_F(ConcurrentEditsTest, SettingsAndRulesBothEditingTheConfigurationLoseNothing) {
  for (int round = 1; round <= kRounds; ++round) {
    const std::string mode = round % 2 == 0 ? "block" : "proxy";
    const std::string pattern = "r" + std::to_string(round) + ".example";
    int settings_status = 0, rules_status = 0;
    RunTogether([&] { settings_status = Settings({{"action", "set_udp_mode"}, {"udp_mode", mode}}).status; },
                [&] { rules_status = Rules({{"action", "add"}, {"kind", "direct"}, {"pattern", pattern}}).status; });
    ASSERT_EQ(settings_status, 200) << "round " << round;
    ASSERT_EQ(rules_status, 200) << "round " << round;
    ASSERT_EQ(setup::UDPMode(config_).value_or(""), mode) << "round " << round << ": the UDP mode was lost";
    ASSERT_TRUE(DirectRule(pattern)) << "round " << round << ": the rule was lost";
  }
  EXPECT_EQ(setup::ListRules(config_)->Direct.size(), static_cast<std::size_t>(kRounds));
}

TEST_F(ConcurrentEditsTest, RulesAndServersBothEditingTheConfigurationLoseNothing) {
  for (int round = 1; round <= kRounds; ++round) {
    const std::string pattern = "r" + std::to_string(round) + ".example";
    int rules_status = 0, servers_status = 0;
    RunTogether([&] { rules_status = Rules({{"action", "add"}, {"kind", "direct"}, {"pattern", pattern}}).status; },
                [&] { servers_status = RenameForRound(round).status; });
    ASSERT_EQ(rules_status, 200) << "round " << round;
    ASSERT_EQ(servers_status, 200) << "round " << round;
    ASSERT_TRUE(DirectRule(pattern)) << "round " << round << ": the rule was lost";
    ASSERT_TRUE(Listed(Name(round))) << "round " << round << ": the rename was lost";
  }
}

// Each round the watch finds the tunnel down, names b current, sees the switch rolled back,
// names a again, then names c and keeps it; meanwhile the servers route renames another server.
// Both also take the process's switch flag, so either may be turned away as busy (the route
// answers 409, the watch skips its attempt); what is not turned away must stand.
TEST_F(ConcurrentEditsTest, TheWatchAndTheServersRouteBothEditingTheConfigurationLoseNothing) {
  AutoSwitch(true);
  probes_["a.example"] = Answer(true);
  std::string renamed = Name(0);
  for (int round = 1; round <= kRounds; ++round) {
    watch_.reset();
    switch_results_ = {Tagged(coreapi::ErrSwitchRolledBack), base::Ok()};
    const std::size_t switches_before = switched_.size();
    http::Response rename;
    RunTogether(
        [&] {
          for (int tick = 0; tick < 7; ++tick) Check();
        },
        [&] { rename = ServersEdit({{"action", "rename"}, {"name", renamed}, {"new_name", Name(round)}}); });
    const bool watch_switched = switched_.size() > switches_before;
    if (rename.status == 200) {
      renamed = Name(round);
    } else {
      ASSERT_EQ(rename.status, 409) << "round " << round << ": " << rename.body;
      ASSERT_THAT(rename.body, ::testing::HasSubstr("servers_switch_busy"));
    }
    ASSERT_EQ(Current(), watch_switched ? "c" : "a") << "round " << round << ": the watch's change was lost";
    ASSERT_TRUE(Listed(renamed)) << "round " << round << ": the rename was lost";
    // Back to a for the next round, through the same lock as every other writer.
    auto edit = lock_.Hold();
    ASSERT_TRUE(setup::SetCurrentServer(config_, "a"));
  }
  EXPECT_EQ(ServerNames(), (std::vector<std::string>{"a", "b", "c", renamed}));
}

}  // namespace
}  // namespace trelm::guardian
