/*
 * Drives the settings route through ServeSettings with files in a temporary folder and a fake
 * controller in place of the Core's. The fixture starts from a configuration with one server and
 * no settings file, so the tests begin from the defaults: mode "proxy", no egresses, automatic
 * update on. A table covers the changes to the configuration with their codes and restart counts;
 * the single tests cover the restart's deadline and failure, the root-only switch and unreadable
 * files.
 */
#include "guardian/settings/settings_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
namespace http = base::http;

constexpr std::string_view kServer = "server: ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388\n";

// Stands in for the Core restart: it counts the calls, notes whether the context had a deadline,
// and answers with `failure` when set, otherwise with `applied`.
class FakeSettingsController : public SettingsController {
 public:
  base::Result<std::string> RestartCoreForSettings(const base::Context& ctx) override {
    ++restarts;
    had_deadline = ctx.Deadline().has_value();
    if (failure) return base::Fail(*failure);
    return applied;
  }
  int restarts = 0;
  bool had_deadline = false;
  std::string applied = "now";
  std::optional<base::Error> failure;
};

class SettingsRoute : public ::testing::Test {
 protected:
  SettingsRoute() {
    options.config_path = dir.Join("config.yaml");
    // Keeps the tests away from the machine's own settings file, which the route would use without
    // this function.
    options.settings_path = [this] { return dir.Join("settings.json"); };
    options.controller = &controller;
    EXPECT_TRUE(base::WriteFileAtomic(options.config_path, kServer));
  }

  struct Reply {
    int status;
    nlohmann::json body;
  };
  // Sends as uid 501 unless told otherwise, so a test that needs root has to pass 0. The reply's
  // body is parsed as JSON whatever its status, so the refusals must be JSON too.
  Reply Send(std::string method, std::string body = {}, std::uint32_t uid = 501) {
    http::Request request;
    request.method = std::move(method);
    request.path = "/v1/settings";
    request.body = std::move(body);
    request.peer = base::PeerCredentials{.uid = uid, .gid = 20, .pid = 9};
    http::Response response = ServeSettings(options, base::Context::Background(), request);
    return {response.status, nlohmann::json::parse(response.body)};
  }

  base::TempDir dir;
  FakeSettingsController controller;
  ConfigEditLock edits;
  // `edits` has to be declared before this member, which binds a reference to it while the fixture
  // is built.
  SettingsRouteOptions options{.edit_lock = edits};
};

TEST_F(SettingsRoute, ReadingShowsModeEgressListAndTheSwitchWithoutChangeKeys) {
  Reply reply = Send("GET");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Comparing the whole object also proves that "changed" and "applied" are absent.
  EXPECT_EQ(reply.body, nlohmann::json::parse(R"({"udp_mode":"proxy","egresses":[],"auto_update":true})"));
}

TEST_F(SettingsRoute, AnUnreadableSettingsFileShowsTheFilesOwnDefault) {
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("settings.json"), "{not json"));
  base::LogCapture log;
  EXPECT_EQ(Send("GET").body["auto_update"], true);
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("guardian_settings_local_read_failed err=")));
}

struct SettingsCase {
  std::string name;
  std::string body;
  int status;
  std::string code;  // empty for a success
  // Must be set in a row without a code, since the test then dereferences it.
  std::optional<bool> changed;
  std::string applied;
  int restarts;
};

class SettingsChanges : public SettingsRoute, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsChanges, AnswerWithTheirCodeAndRestartTheCoreOnlyAfterAChange) {
  const SettingsCase& c = GetParam();
  Reply reply = Send("POST", c.body);
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (!c.code.empty()) {
    EXPECT_EQ(reply.body["code"], c.code) << reply.body;
  } else {
    EXPECT_EQ(reply.body["changed"], *c.changed) << reply.body;
    EXPECT_EQ(reply.body["applied"], c.applied) << reply.body;
  }
  // Counted in the refused rows too: a refused change must not restart the Core.
  EXPECT_EQ(controller.restarts, c.restarts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsChanges,
    ::testing::Values(
        SettingsCase{"udp_block", R"({"action":"set_udp_mode","udp_mode":"block"})", 200, "", true, "now", 1},
        SettingsCase{"udp_same", R"({"action":"set_udp_mode","udp_mode":"proxy"})", 200, "", false, "next_start", 0},
        SettingsCase{"udp_bad", R"({"action":"set_udp_mode","udp_mode":"fast"})", 400, "settings_invalid",
                     std::nullopt, "", 0},
        SettingsCase{"egress_add", R"({"action":"egress_add","name":"lab","socks5":"127.0.0.1:1081"})", 200, "", true,
                     "now", 1},
        SettingsCase{"egress_add_far", R"({"action":"egress_add","name":"lab","socks5":"192.0.2.1:1081"})", 400,
                     "settings_invalid", std::nullopt, "", 0},
        SettingsCase{"egress_route_missing", R"({"action":"egress_route","name":"lab","cidr":"10.0.0.0/8"})", 400,
                     "settings_invalid", std::nullopt, "", 0},
        SettingsCase{"egress_remove_missing", R"({"action":"egress_remove","name":"lab"})", 400, "settings_invalid",
                     std::nullopt, "", 0},
        SettingsCase{"action_case", R"({"action":"Set_udp_mode","udp_mode":"block"})", 400,
                     "settings_unknown_action", std::nullopt, "", 0},
        SettingsCase{"bad_json", R"([1])", 400, "settings_bad_request", std::nullopt, "", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsRoute, TheRestartRunsUnderItsOwnDeadlineAndItsAnswerIsPassedOn) {
  controller.applied = "deferred";
  // Each request here asks for a mode the file does not have yet, first "direct-realtime" and then
  // "block"; a repeated mode would change nothing and never reach the controller.
  Reply reply = Send("POST", R"({"action":"set_udp_mode","udp_mode":"direct-realtime"})");
  EXPECT_EQ(reply.body["applied"], "deferred");
  EXPECT_TRUE(controller.had_deadline);

  controller.failure = base::Error("core_stop_failed");
  base::LogCapture log;
  reply = Send("POST", R"({"action":"set_udp_mode","udp_mode":"block"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["code"], "settings_restart_failed");
  EXPECT_EQ(Send("GET").body["udp_mode"], "block") << "the configuration stays changed";
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("guardian_settings_restart_failed action=set_udp_mode err=")));
}

TEST_F(SettingsRoute, WithoutAControllerAChangeWaitsForTheNextStart) {
  options.controller = nullptr;
  Reply reply = Send("POST", R"({"action":"set_udp_mode","udp_mode":"block"})");
  EXPECT_EQ(reply.body["changed"], true);
  EXPECT_EQ(reply.body["applied"], "next_start");
}

// Egress names match without regard to case: "Lab" is added, routed as "lab" and removed as "LAB",
// while the listing keeps the spelling it was added with.
TEST_F(SettingsRoute, EgressesListWithTheirRoutes) {
  ASSERT_EQ(Send("POST", R"({"action":"egress_add","name":"Lab","socks5":"127.0.0.1:1081"})").status, 200);
  ASSERT_EQ(Send("POST", R"({"action":"egress_route","name":"lab","cidr":"10.8.0.0/16"})").status, 200);
  EXPECT_EQ(Send("GET").body["egresses"],
            nlohmann::json::parse(R"([{"name":"Lab","socks5":"127.0.0.1:1081","routes":["10.8.0.0/16"]}])"));
  Reply removed = Send("POST", R"({"action":"egress_remove","name":"LAB"})");
  // An empty list, not a missing key.
  EXPECT_EQ(removed.body["egresses"], nlohmann::json::array());
}

TEST_F(SettingsRoute, TheAutomaticUpdateSwitchIsRootsAndNeedsItsValue) {
  // Sent as uid 501, with a value that root may set.
  Reply owner = Send("POST", R"({"action":"set_auto_update","auto_update":false})");
  EXPECT_EQ(owner.body["error"], "auto update requires root peer");
  EXPECT_EQ(Send("POST", R"({"action":"set_auto_update"})", 0).body["code"], "settings_bad_request");

  Reply off = Send("POST", R"({"action":"set_auto_update","auto_update":false})", 0);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body["changed"], true);
  EXPECT_EQ(off.body["applied"], "saved");
  EXPECT_EQ(off.body["auto_update"], false);
  // The file says off already, so the same request succeeds again with no change.
  EXPECT_EQ(Send("POST", R"({"action":"set_auto_update","auto_update":false})", 0).body["changed"], false);
  // The switch lives in the settings file, so it never restarts the Core.
  EXPECT_EQ(controller.restarts, 0);
}

TEST_F(SettingsRoute, NoConfigPathIs501AndAnUnreadableConfigFailsTheReading) {
  // The path is set but the file does not exist: a reading and a change each fail with their own
  // code.
  options.config_path = dir.Join("missing.yaml");
  EXPECT_EQ(Send("GET").body["code"], "settings_read_failed");
  EXPECT_EQ(Send("POST", R"({"action":"set_udp_mode","udp_mode":"block"})").body["code"], "settings_change_failed");
  options.config_path = "";
  // DELETE is no supported method, yet the missing path is reported first.
  EXPECT_EQ(Send("DELETE").status, 501);
}

}  // namespace
}  // namespace trelm::guardian
