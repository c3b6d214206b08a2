#include "guardian/servers/servers_route.h"

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/time_text.h"
#include "config/digest.h"
#include "coreapi/server_switch.h"
#include "setup/servers.h"
#include "trelmlink/code.h"

namespace trelm::guardian {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint32_t kOwner = 501;
constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kOtherUser[] = "0f6e2f7a-1111-4222-8333-944455556666";

std::string Reality(std::string_view user, std::string_view host) {
  return "vless://" + std::string(user) + "@" + std::string(host) +
         ":443?security=reality&pbk=PubKey1&sid=6ba8&sni=www.example.com";
}

const std::string kTokyo = "trojan://pw@tokyo.example:443";
const std::string kOsaka = "trojan://pw@osaka.example:443";

std::string TwoServers() {
  return "# mine\nservers:\n    - name: tokyo\n      link: " + kTokyo +
         "\n      udp: hysteria2://pw@tokyo.example:8443/\n    - name: Osaka\n      link: " + kOsaka +
         "\ncurrent: tokyo\n";
}

struct FakeWatch : ServerMoveWatch {
  std::function<void()> on_rename;
  bool RememberServerAddressMove(const std::string& name, const std::string& link,
                                 const std::optional<CurrentPair>& previous) override {
    remembered.push_back(name + " " + link + (previous ? " previous=" + previous->name : ""));
    return previous.has_value();
  }
  void RenamePendingMove(const std::string& old_name, const std::string& new_name) override {
    renames.push_back(old_name + "->" + new_name);
    if (on_rename) on_rename();
  }
  void NoteServerAddressSwitch(const std::string& name, const std::string& host, bool applied,
                               const std::string& outcome) override {
    switches.push_back(name + " " + host + " " + (applied ? "applied" : outcome));
  }
  std::vector<std::string> remembered, renames, switches;
};

class ServersRouteTest : public ::testing::Test {
 protected:
  ServersRouteTest() {
    files_.config_path = dir_.Join("config.yaml");
    files_.throughput_history = dir_.Join("throughput-history.json");
    files_.local_settings = dir_.Join("settings.json");
  }

  void Put(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(files_.config_path, text).has_value()); }
  std::string Contents() const { return base::ReadFile(files_.config_path).value_or("<unreadable>"); }
  std::string Current() const { return setup::ListServers(files_.config_path)->current; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    auto list = setup::ListServers(files_.config_path);
    for (const auto& s : list->servers) names.push_back(s.name);
    return names;
  }

  ServersRoute& Route() {
    if (!route_) {
      ServersRouteOptions options{.owner_uid = kOwner,
                                  .files = files_,
                                  .status = [this] { return live_; },
                                  .switch_to =
                                      [this](const std::string& name, const std::string& link, const std::string& udp) {
                                        switched_.push_back(name + " " + link + " " + udp);
                                        return switch_result_;
                                      },
                                  .probe = probe_,
                                  .switch_flag = &flag_,
                                  .edit_lock = &lock_,
                                  .move_watch = watch_,
                                  .fleet_issue_soon = [this] { ++issue_soon_; },
                                  .clock = &clock_};
      route_.emplace(std::move(options));
    }
    return *route_;
  }

  base::http::Response Post(const json& body, std::uint32_t uid = kOwner) {
    base::http::Request r{.method = "POST", .path = "/v1/servers", .body = body.dump()};
    r.peer = base::PeerCredentials{.uid = uid};
    return Route().Serve(r);
  }
  base::http::Response Get(std::uint32_t uid = kOwner) {
    base::http::Request r{.method = "GET", .path = "/v1/servers"};
    r.peer = base::PeerCredentials{.uid = uid};
    return Route().Serve(r);
  }

  base::TempDir dir_;
  ServerListFiles files_;
  base::ManualClock clock_{base::ParseRFC3339("2026-12-15T12:00:00Z")->time};
  std::optional<CoreLiveStatus> live_;
  base::Status switch_result_ = base::Ok();
  std::vector<std::string> switched_;
  ServerProbe probe_;
  SwitchInFlight flag_;
  ConfigEditLock lock_;
  std::shared_ptr<FakeWatch> watch_;
  int issue_soon_ = 0;
  std::optional<ServersRoute> route_;
};

json Body(const base::http::Response& r) { return json::parse(r.body); }

TEST_F(ServersRouteTest, ListComposition) {
  Put(TwoServers());
  ASSERT_TRUE(base::WriteFileAtomic(files_.throughput_history,
                                    R"({"schema_version":1,"servers":{"Osaka":{"peak_bps":900,"observed_at":"2026-12-15T11:59:00Z"},)"
                                    R"("tokyo":{"peak_bps":5,"observed_at":"2026-12-15T13:00:00Z"}}})")
                  .has_value());
  ASSERT_TRUE(base::WriteFileAtomic(files_.local_settings, R"({"servers_auto_switch":true})").has_value());
  const std::string fleet = dir_.Join("fleet");
  ASSERT_EQ(::mkdir(fleet.c_str(), 0700), 0);
  const std::string key64 = base::kBase64Std.Encode(std::string(64, 'k'));
  const std::string key32 = base::kBase64Std.Encode(std::string(32, 'k'));
  ASSERT_TRUE(base::WriteFileAtomic(fleet + "/admin.json",
                                    json{{"fleet_id", "f1"}, {"sign_priv", key64},
                                         {"servers", {{{"id", "s1"}, {"name", "TOKYO"}}}},
                                         {"members", {{{"name", "a"}}, {{"name", "b"}, {"revoked", true}}, {{"name", "c"}}}}}
                                        .dump())
                  .has_value());
  ASSERT_TRUE(base::WriteFileAtomic(fleet + "/member.json",
                                    json{{"fleet_id", "f2"}, {"key", key32}, {"sign_pub", key32}, {"admin", "Ann"},
                                         {"names", {{"x", "osaka"}}}}
                                        .dump())
                  .has_value());
  live_ = CoreLiveStatus{.ServerHost = "tokyo.example",
                         .TransportDigest = config::TransportDigest(kTokyo, "hysteria2://pw@tokyo.example:8443/"),
                         .UDPMode = "proxy",
                         .PeakBPS = 7000,
                         .PeakAt = clock_.Now() - std::chrono::seconds(30)};

  auto reply = Get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Body(reply), json::parse(R"({
    "servers": [
      {"name": "tokyo", "host": "tokyo.example", "port": 443, "udp_host": "tokyo.example", "current": true,
       "peak_bps": 7000, "peak_age_seconds": 30, "fleet": "shared"},
      {"name": "Osaka", "host": "osaka.example", "port": 443, "current": false,
       "peak_bps": 900, "peak_age_seconds": 60, "fleet": "from_admin"}],
    "current": "tokyo", "running": "tokyo", "config_path": ")" + files_.config_path + R"(",
    "single_server": false, "auto_switch": true, "fleet_admin": "Ann", "fleet_members": 2})"));
}

TEST_F(ServersRouteTest, ListWithoutCoreOrWithAmbiguousHosts) {
  Put("servers:\n    - name: a\n      link: trojan://pw@same.example:443\n    - name: b\n      link: "
      "trojan://pw@same.example:444\ncurrent: b\n");
  ASSERT_TRUE(base::WriteFileAtomic(files_.local_settings, "{not json").has_value());
  auto off = Body(Get());
  EXPECT_FALSE(off.contains("running"));
  EXPECT_FALSE(off.contains("auto_switch")) << "unreadable settings leave it out";
  EXPECT_FALSE(off.contains("fleet_members"));

  ASSERT_TRUE(base::WriteFileAtomic(files_.local_settings, "{}").has_value());
  live_ = CoreLiveStatus{.ServerHost = "same.example",
                         .TransportDigest = config::TransportDigest("trojan://pw@same.example:444", ""),
                         .PeakBPS = 100,
                         .PeakAt = clock_.Now()};
  auto on = Body(Get());
  EXPECT_EQ(on["running"], "b") << "the digest tells them apart";
  EXPECT_FALSE(on["servers"][1].contains("peak_bps")) << "two entries share the host: the live peak is nobody's";
  EXPECT_EQ(on["auto_switch"], false);
}

TEST_F(ServersRouteTest, ListOfALegacySingleServer) {
  Put("server: trojan://pw@old.example:443\nglobal: true\n");
  live_ = CoreLiveStatus{.ServerHost = "old.example"};
  auto body = Body(Get());
  EXPECT_EQ(body["single_server"], true);
  EXPECT_EQ(body["servers"], json::array());
  EXPECT_EQ(body["current_server"], json::parse(R"({"name":"","host":"old.example","port":443,"current":true})"));
  EXPECT_EQ(body["current_server_running"], true);
}

TEST_F(ServersRouteTest, RefusalsOfTheRoute) {
  Put(TwoServers());
  EXPECT_EQ(Get(1000).status, 403);
  EXPECT_EQ(Body(Get(1000))["error"], "servers require owner or root peer");
  EXPECT_EQ(Get(0).status, 200) << "root is admitted";
  base::http::Request put{.method = "PUT", .path = "/v1/servers"};
  put.peer = base::PeerCredentials{.uid = 0};
  EXPECT_EQ(Route().Serve(put).status, 405);

  base::http::Request trailing{.method = "POST", .path = "/v1/servers",
                               .body = R"({"action":"remove","name":"Osaka"} and then garbage)"};
  trailing.peer = base::PeerCredentials{.uid = kOwner};
  EXPECT_EQ(Route().Serve(trailing).status, 200) << "what follows the first value is not read";
}

struct EditCase {
  std::string name;
  std::string config;
  json body;
  int status;
  std::string code;  // for failures
  std::vector<std::string> names_after;
  std::string current_after;
};

TEST_F(ServersRouteTest, EditsAndTheirRefusals) {
  const std::string two = TwoServers();
  const std::string legacy = "server: trojan://pw@old.example:443\nglobal: true\n";
  const EditCase cases[] = {
      {"add with a name", two, {{"action", "add"}, {"name", "kyoto"}, {"link", "trojan://pw@k.example:443"}}, 200, "",
       {"tokyo", "Osaka", "kyoto"}, "tokyo"},
      {"add names a server after its host", two, {{"action", " ADD "}, {"link", "trojan://pw@k.example:443"}}, 200, "",
       {"tokyo", "Osaka", "k.example"}, "tokyo"},
      {"add of a taken name", two, {{"action", "add"}, {"name", "OSAKA"}, {"link", "trojan://pw@k.example:443"}}, 409,
       "servers_name_exists", {"tokyo", "Osaka"}, "tokyo"},
      {"add with a link without host", two, {{"action", "add"}, {"name", "x"}, {"link", "not a link"}}, 400,
       "servers_add_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"add deriving an invalid name", two, {{"action", "add"}, {"link", "trojan://pw@[2001:db8::1]:443"}}, 400,
       "servers_add_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"add with a UDP link without host", two,
       {{"action", "add"}, {"name", "x"}, {"link", "trojan://pw@k.example:443"}, {"udp", "not a link"}}, 400,
       "servers_add_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"add with an invalid given name", two, {{"action", "add"}, {"name", "a b"}, {"link", "trojan://pw@k:443"}}, 400,
       "servers_add_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"replace", two, {{"action", "replace"}, {"name", "osaka"}, {"link", "trojan://pw@o2.example:443"}}, 200, "",
       {"tokyo", "Osaka"}, "tokyo"},
      {"replace of an unknown name", two, {{"action", "replace"}, {"name", "nara"}, {"link", kTokyo}}, 400,
       "servers_unknown_name", {"tokyo", "Osaka"}, "tokyo"},
      {"replace without link", two, {{"action", "replace"}, {"name", "tokyo"}}, 400, "servers_bad_request",
       {"tokyo", "Osaka"}, "tokyo"},
      {"replace with a bad link", two, {{"action", "replace"}, {"name", "tokyo"}, {"link", "not a link"}}, 400,
       "servers_replace_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"replace with clear_udp and udp", two,
       {{"action", "replace"}, {"name", "tokyo"}, {"link", kTokyo}, {"udp", "hysteria2://pw@h:1/"}, {"clear_udp", true}},
       400, "servers_bad_request", {"tokyo", "Osaka"}, "tokyo"},
      {"replace with clear_udp and an unreadable udp", two,
       {{"action", "replace"}, {"name", "tokyo"}, {"link", kTokyo}, {"udp", "not a link"}, {"clear_udp", true}}, 400,
       "servers_replace_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"remove", two, {{"action", "remove"}, {"name", " osaka "}}, 200, "", {"tokyo"}, "tokyo"},
      {"remove the current server", two, {{"action", "remove"}, {"name", " TOKYO "}}, 409, "servers_remove_current",
       {"tokyo", "Osaka"}, "tokyo"},
      {"remove an unknown name", two, {{"action", "remove"}, {"name", "nara"}}, 400, "servers_unknown_name",
       {"tokyo", "Osaka"}, "tokyo"},
      {"remove without name", two, {{"action", "remove"}}, 400, "servers_bad_request", {"tokyo", "Osaka"}, "tokyo"},
      {"rename the current server", two, {{"action", "rename"}, {"name", "TOKYO"}, {"new_name", "kyoto"}}, 200, "",
       {"kyoto", "Osaka"}, "kyoto"},
      {"rename changing the case only", two, {{"action", "rename"}, {"name", "osaka"}, {"new_name", "OSAKA"}}, 200, "",
       {"tokyo", "OSAKA"}, "tokyo"},
      {"rename to the identical name", two, {{"action", "rename"}, {"name", "Osaka"}, {"new_name", "Osaka"}}, 400,
       "servers_bad_request", {"tokyo", "Osaka"}, "tokyo"},
      {"rename onto another server", two, {{"action", "rename"}, {"name", "tokyo"}, {"new_name", "osaka"}}, 409,
       "servers_name_exists", {"tokyo", "Osaka"}, "tokyo"},
      {"rename to an invalid name", two,
       {{"action", "rename"}, {"name", "tokyo"}, {"new_name", std::string(33, 'a')}}, 400, "servers_bad_name",
       {"tokyo", "Osaka"}, "tokyo"},
      {"rename of an unknown name", two, {{"action", "rename"}, {"name", "nara"}, {"new_name", "kobe"}}, 400,
       "servers_unknown_name", {"tokyo", "Osaka"}, "tokyo"},
      {"name_single", legacy, {{"action", "name_single"}, {"new_name", "home"}}, 200, "", {"home"}, "home"},
      {"name_single from the host", legacy, {{"action", "name_single"}}, 200, "", {"old.example"}, "old.example"},
      {"name_single with a bad name", legacy, {{"action", "name_single"}, {"new_name", "a/b"}}, 400,
       "servers_bad_name", {}, ""},
      {"name_single on a list", two, {{"action", "name_single"}, {"new_name", "x"}}, 200, "", {"tokyo", "Osaka"},
       "tokyo"},
      {"auto_switch without enabled", two, {{"action", "auto_switch"}}, 400, "servers_bad_request", {"tokyo", "Osaka"},
       "tokyo"},
      {"an unknown action", two, {{"action", "switch"}, {"name", "Osaka"}}, 400, "servers_unknown_action",
       {"tokyo", "Osaka"}, "tokyo"},
      {"an unknown key", two, {{"action", "remove"}, {"name", "Osaka"}, {"force", true}}, 400, "servers_bad_request",
       {"tokyo", "Osaka"}, "tokyo"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.config);
    const int issued_before = issue_soon_;
    auto reply = Post(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(Body(reply)["current"], c.current_after);
      EXPECT_EQ(issue_soon_, issued_before + 1);
    } else {
      EXPECT_EQ(Body(reply), json({{"code", c.code}}));
      EXPECT_EQ(Contents(), c.config) << "a refusal changes nothing";
      EXPECT_EQ(issue_soon_, issued_before);
    }
    EXPECT_EQ(Names(), c.names_after);
    EXPECT_EQ(Current(), c.current_after);
  }
}

TEST_F(ServersRouteTest, AddReportsTheAddedServer) {
  Put(TwoServers());
  auto body = Body(Post({{"action", "add"}, {"link", "trojan://pw@k.example:443"}, {"udp", "hysteria2://pw@k.example:1/"}}));
  EXPECT_EQ(body["added"], "k.example");
  EXPECT_EQ(body["servers"][2], json::parse(R"({"name":"k.example","host":"k.example","port":443,
                                                "udp_host":"k.example","current":false})"));
  EXPECT_FALSE(body.contains("moved"));
}

TEST_F(ServersRouteTest, ReplaceKeepsOrClearsTheUDPLink) {
  Put(TwoServers());
  ASSERT_EQ(Post({{"action", "replace"}, {"name", "tokyo"}, {"link", "trojan://pw@t2.example:443"}}).status, 200);
  EXPECT_EQ(setup::ListServers(files_.config_path)->servers[0].udp, "hysteria2://pw@tokyo.example:8443/");
  ASSERT_EQ(Post({{"action", "replace"}, {"name", "tokyo"}, {"link", "trojan://pw@t2.example:443"}, {"clear_udp", true}})
                .status,
            200);
  EXPECT_EQ(setup::ListServers(files_.config_path)->servers[0].udp, "");
}

TEST_F(ServersRouteTest, AutoSwitchWritesTheSettingsFile) {
  Put(TwoServers());
  auto on = Post({{"action", "auto_switch"}, {"enabled", true}});
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(Body(on)["auto_switch"], true);
  auto off = Post({{"action", "auto_switch"}, {"enabled", false}});
  EXPECT_EQ(Body(off)["auto_switch"], false);
  EXPECT_THAT(base::ReadFile(files_.local_settings).value_or(""), ::testing::Not(HasSubstr("servers_auto_switch")));
  EXPECT_EQ(issue_soon_, 0) << "auto_switch asks no fleet issue";
}

TEST_F(ServersRouteTest, FleetGivenServersAreNotEdited) {
  Put(TwoServers());
  const std::string fleet = dir_.Join("fleet");
  ASSERT_EQ(::mkdir(fleet.c_str(), 0700), 0);
  const std::string key32 = base::kBase64Std.Encode(std::string(32, 'k'));
  ASSERT_TRUE(base::WriteFileAtomic(fleet + "/member.json",
                                    json{{"fleet_id", "f"}, {"key", key32}, {"sign_pub", key32}, {"names", {{"x", "osaka"}}}}
                                        .dump())
                  .has_value());
  for (const char* action : {"remove", "rename", "replace"}) {
    auto reply = Post({{"action", action}, {"name", " Osaka "}, {"new_name", "n"}, {"link", kTokyo}});
    EXPECT_EQ(reply.status, 409) << action;
    EXPECT_EQ(Body(reply)["code"], "servers_fleet_managed") << action;
  }
  EXPECT_EQ(Post({{"action", "add"}, {"name", "kyoto"}, {"link", "trojan://pw@k:443"}}).status, 200);
}

// A credential rotated on the same deployment, or the deployment at a new address: the
// entry follows the new link instead of a second entry appearing.
TEST_F(ServersRouteTest, AddOfAKnownDeploymentMovesIt) {
  watch_ = std::make_shared<FakeWatch>();
  const std::string old_link = Reality(kUser, "203.0.113.1");
  Put("servers:\n    - name: 203.0.113.1\n      link: " + old_link +
      "\n      udp: hysteria2://pw@203.0.113.1:8443/\ncurrent: 203.0.113.1\n");

  const std::string moved = Reality(kUser, "198.51.100.7");
  auto body = Body(Post({{"action", "add"}, {"link", moved}}));
  EXPECT_EQ(body["added"], "198.51.100.7");
  EXPECT_EQ(body["moved"], true);
  EXPECT_EQ(body["renamed_from"], "203.0.113.1");
  EXPECT_EQ(body["move_recovery"], true) << "the moved server is the current one";
  auto list = setup::ListServers(files_.config_path);
  ASSERT_EQ(list->servers.size(), 1u);
  EXPECT_EQ(list->servers[0].link, moved);
  EXPECT_EQ(list->servers[0].udp, "hysteria2://pw@198.51.100.7:8443/") << "the UDP link follows the host";
  EXPECT_EQ(list->current, "198.51.100.7");

  const std::string rotated = Reality(kOtherUser, "198.51.100.7");
  auto again = Body(Post({{"action", "add"}, {"name", "home"}, {"link", rotated}}));
  EXPECT_EQ(again["moved"], true);
  EXPECT_EQ(again["added"], "home");
  list = setup::ListServers(files_.config_path);
  ASSERT_EQ(list->servers.size(), 1u);
  EXPECT_EQ(list->servers[0].link, rotated) << "the newer credential is kept";
}

TEST_F(ServersRouteTest, AMoveWhoseRenameFailsKeepsTheOldName) {
  const std::string old_link = Reality(kUser, "203.0.113.1");
  Put("servers:\n    - name: 203.0.113.1\n      link: " + old_link + "\n    - name: taken\n      link: " + kOsaka +
      "\ncurrent: taken\n");
  auto body = Body(Post({{"action", "add"}, {"name", "TAKEN"}, {"link", Reality(kUser, "198.51.100.7")}}));
  EXPECT_EQ(body["moved"], true);
  EXPECT_EQ(body["added"], "203.0.113.1");
  EXPECT_FALSE(body.contains("renamed_from"));
  EXPECT_FALSE(body.contains("move_recovery")) << "no tunnel watch";
}

TEST_F(ServersRouteTest, TheFlagRefusesEveryPostWhileHeld) {
  Put(TwoServers());
  auto held = flag_.TryTake();
  ASSERT_TRUE(held.owns_lock());
  for (json body : {json{{"action", "probe"}}, json{{"name", "Osaka"}}, json{{"action", "add"}}, json("garbage")}) {
    auto reply = Post(body);
    EXPECT_EQ(reply.status, 409) << body;
    EXPECT_EQ(Body(reply), json({{"code", "servers_switch_busy"}}));
  }
  EXPECT_EQ(Get().status, 200) << "a list takes no flag";
  EXPECT_EQ(Contents(), TwoServers());
  held.unlock();
  EXPECT_EQ(Post({{"action", "remove"}, {"name", "Osaka"}}).status, 200);
  EXPECT_TRUE(flag_.TryTake().owns_lock()) << "released after the answer";
}

TEST_F(ServersRouteTest, ProbesRunSideBySideAndLeaveTheFlagFree) {
  Put("servers:\n    - name: a\n      link: trojan://pw@a.example:443\n    - name: b\n      link: "
      "trojan://pw@b.example:443\n    - name: c\n      link: not a link\ncurrent: a\n");
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  probe_ = [&](const std::string& host, int port) -> base::Result<coreapi::ProbeResult> {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; })) {
      ADD_FAILURE() << "the probe of " << host << " was never released";
      return base::Fail(base::Error("probe never released"));
    }
    if (host == "b.example") return base::Fail(base::Error("dial unix: no such file"));
    return coreapi::ProbeResult{.Host = host, .Port = port, .Reachable = true, .RTTMS = 12};
  };
  const auto release_probes = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  auto probing = std::async(std::launch::async, [&] { return Post({{"action", "probe"}}); });
  // Released on every way out, before the future's end waits for the probes.
  base::Defer released_at_exit(release_probes);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; }))
        << "both probes are in flight at once";
  }
  EXPECT_EQ(Post({{"action", "add"}, {"name", "d"}, {"link", "trojan://pw@d.example:443"}}).status, 200)
      << "an edit while the probe runs is not refused";
  release_probes();
  ASSERT_EQ(probing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the probe answered";
  auto reply = probing.get();
  ASSERT_EQ(reply.status, 200);
  auto servers = Body(reply)["servers"];
  EXPECT_EQ(servers[0]["probe"], json::parse(R"({"measured":true,"reachable":true,"rtt_ms":12})"));
  EXPECT_EQ(servers[1]["probe"], json::parse(R"j({"measured":false,"reachable":false,
      "error":"could not measure (is trelm running?)","error_code":"core_unreachable"})j"));
  EXPECT_EQ(servers[2]["probe"], json::parse(R"({"measured":false,"reachable":false,
      "error":"no host could be parsed out of the link","error_code":"link_unparsed"})"));
}

TEST_F(ServersRouteTest, ProbeWithoutAProbeFunction) {
  Put(TwoServers());
  auto reply = Post({{"action", "probe"}});
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(Body(reply), json({{"error", "probe unavailable"}}));
}

base::Status Tagged(const base::Sentinel& tag) {
  base::Error err("switching failed for the test");
  err.WithCause(base::Error(tag));
  return base::Fail(std::move(err));
}

struct SwitchCase {
  std::string name;
  bool core_running;
  base::Status result;
  std::string outcome;  // empty: applied
  std::string current_after;
};

TEST_F(ServersRouteTest, SwitchOutcomesWithAFakeCore) {
  const SwitchCase cases[] = {
      {"committed", true, base::Ok(), "", "Osaka"},
      {"no Core running: the choice stays recorded", false, Tagged(coreapi::ErrSwitchArmFailed), "arm_failed",
       "Osaka"},
      {"the Core refused the arm", true, Tagged(coreapi::ErrSwitchArmFailed), "arm_failed", "tokyo"},
      {"not healthy, rolled back", true, Tagged(coreapi::ErrSwitchRolledBack), "rolled_back", "tokyo"},
      {"rollback failed: the Core's server is unknown, the choice stays", true,
       Tagged(coreapi::ErrSwitchRollbackFailed), "rollback_failed", "Osaka"},
      {"commit failed: unknown until the dead-man guard fires", true, Tagged(coreapi::ErrSwitchCommitFailed),
       "commit_failed", "Osaka"},
      {"untagged", true, base::Fail(base::Error("boom")), "servers_hot_switch_failed", "Osaka"},
  };
  watch_ = std::make_shared<FakeWatch>();
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put(TwoServers());
    live_ = c.core_running ? std::optional(CoreLiveStatus{.ServerHost = "tokyo.example"}) : std::nullopt;
    switch_result_ = c.result;
    switched_.clear();
    auto reply = Post({{"name", " osaka "}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    json want = {{"name", "Osaka"}, {"host", "osaka.example"}, {"applied", c.outcome.empty()}};
    if (!c.outcome.empty()) want["outcome"] = c.outcome;
    EXPECT_EQ(Body(reply), want);
    EXPECT_THAT(switched_, ElementsAre("Osaka " + kOsaka + " "));
    EXPECT_EQ(Current(), c.current_after);
    EXPECT_EQ(watch_->switches.back(), "Osaka osaka.example " + (c.outcome.empty() ? "applied" : c.outcome));
  }
}

TEST_F(ServersRouteTest, SwitchToAnUnknownNameTouchesNothing) {
  Put(TwoServers());
  auto reply = Post({{"name", "nara"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Body(reply), json({{"code", "servers_unknown_name"}}));
  EXPECT_TRUE(switched_.empty()) << "the Core is not contacted";
  EXPECT_EQ(Contents(), TwoServers());
}

TEST_F(ServersRouteTest, SwitchOpensEnvelopesAndPicksTheFirstOfDuplicateNames) {
  Put("servers:\n    - name: a\n      link: " + trelmlink::Encode("trojan://pw@first.example:443") +
      "\n    - name: A\n      link: trojan://pw@second.example:443\ncurrent: b\n");
  auto body = Body(Post({{"name", "A"}}));
  EXPECT_EQ(body["name"], "a");
  EXPECT_EQ(body["host"], "first.example");
  EXPECT_THAT(switched_, ElementsAre("a trojan://pw@first.example:443 "));
}

TEST_F(ServersRouteTest, AFileThatCannotBeWrittenIsTheGuardiansFailure) {
  Put(TwoServers());
  // A folder where the side file goes: the edit is allowed, but it cannot be stored.
  ASSERT_EQ(::mkdir((files_.config_path + ".tmp").c_str(), 0700), 0);
  const json edits[] = {
      {{"action", "remove"}, {"name", "Osaka"}},
      {{"action", "rename"}, {"name", "Osaka"}, {"new_name", "nara"}},
      {{"action", "replace"}, {"name", "Osaka"}, {"link", kTokyo}},
      {{"action", "add"}, {"name", "kyoto"}, {"link", "trojan://pw@k:443"}},
      {{"name", "Osaka"}},
  };
  for (const json& body : edits) {
    auto reply = Post(body);
    EXPECT_EQ(reply.status, 500) << body;
    EXPECT_EQ(Body(reply), json({{"code", "servers_write_failed"}})) << body;
  }
  EXPECT_EQ(Contents(), TwoServers());
  EXPECT_TRUE(switched_.empty());
}

TEST_F(ServersRouteTest, AStoredEditWhoseListFailsStillAnswersSuccess) {
  watch_ = std::make_shared<FakeWatch>();
  Put(TwoServers());
  // The file becomes unreadable between the stored edit and the reply's list.
  watch_->on_rename = [this] { ASSERT_TRUE(base::WriteFileAtomic(files_.config_path, "- not a mapping\n").has_value()); };
  base::LogCapture log;
  auto reply = Post({{"action", "rename"}, {"name", "Osaka"}, {"new_name", "nara"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Body(reply)["config_path"], files_.config_path);
  EXPECT_EQ(issue_soon_, 1) << "the change was stored, so the fleet hears of it";
  EXPECT_THAT(watch_->renames, ElementsAre("Osaka->nara"));
  EXPECT_THAT(log.Text(), HasSubstr("guardian_server_renamed name=\"nara\" current=unknown"));
}

TEST_F(ServersRouteTest, TheFleetAdministratorRecordFollowsARename) {
  const std::string old_link = Reality(kUser, "203.0.113.1");
  Put("servers:\n    - name: tokyo\n      link: " + kTokyo + "\n    - name: 203.0.113.1\n      link: " + old_link +
      "\ncurrent: tokyo\n");
  const std::string fleet = dir_.Join("fleet");
  ASSERT_EQ(::mkdir(fleet.c_str(), 0700), 0);
  const json admin = {{"fleet_id", "f1"},
                      {"sign_priv", base::kBase64Std.Encode(std::string(64, 'k'))},
                      {"servers",
                       {{{"id", "s1"}, {"name", "Tokyo"}, {"ssh", "root@t"}},
                        {{"id", "s2"}, {"name", "gone"}, {"ssh", "root@r"}, {"match_key", "reality:PubKey1:6ba8"}}}},
                      {"members", json::array()}};
  ASSERT_TRUE(base::WriteFileAtomic(fleet + "/admin.json", admin.dump(2) + "\n").has_value());

  ASSERT_EQ(Post({{"action", "rename"}, {"name", "tokyo"}, {"new_name", "kyoto"}}).status, 200);
  ASSERT_EQ(Post({{"action", "add"}, {"link", Reality(kUser, "198.51.100.7")}}).status, 200) << "a move renames too";
  auto stored = json::parse(base::ReadFile(fleet + "/admin.json").value_or("{}"));
  EXPECT_EQ(stored["servers"][0]["name"], "kyoto") << "found by name";
  EXPECT_EQ(stored["servers"][1]["name"], "198.51.100.7") << "found by the deployment key";
  EXPECT_EQ(stored["servers"][0]["ssh"], "root@t") << "other fields stay";
  EXPECT_EQ(stored["fleet_id"], "f1");
  struct stat info {};
  ASSERT_EQ(::stat((fleet + "/admin.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServersRouteTest, RequestDecoding) {
  EXPECT_EQ(DecodeServersRequest(R"( {"action":"add","enabled":false} {"x":1})")->Enabled, std::optional<bool>(false));
  EXPECT_FALSE(DecodeServersRequest(R"({"action":"add","extra":1})"));
  EXPECT_FALSE(DecodeServersRequest(""));
  EXPECT_FALSE(DecodeServersRequest(R"({"action":"add")"));
  EXPECT_FALSE(DecodeServersRequest(R"({"name":5})"));
  EXPECT_FALSE(DecodeServersRequest(R"({"enabled":null})")->Enabled.has_value());
}

// Twenty edits at once from two editors that share the configuration file (the servers route
// and another Guardian editor, as the rules route or the tunnel watch are): with the one
// edit lock none of them is lost.
TEST_F(ServersRouteTest, ConcurrentEditsThroughTheLockLoseNone) {
  Put("# header\nservers: []\ncurrent: \"\"\n");
  std::atomic<bool> go{false};
  std::jthread route_client([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) {
      auto reply = Post({{"action", "add"}, {"name", "route" + std::to_string(i)},
                         {"link", "trojan://pw@r" + std::to_string(i) + ".example:443"}});
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
  });
  std::jthread other_editor([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) {
      auto edit = lock_.Hold();
      EXPECT_TRUE(setup::AddServer(files_.config_path, "other" + std::to_string(i),
                                   "trojan://pw@o" + std::to_string(i) + ".example:443", "")
                      .has_value());
    }
  });
  go = true;
  route_client.join();
  other_editor.join();
  auto names = Names();
  EXPECT_EQ(names.size(), 20u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_THAT(names, ::testing::Contains("route" + std::to_string(i)));
    EXPECT_THAT(names, ::testing::Contains("other" + std::to_string(i)));
  }
  EXPECT_TRUE(Contents().starts_with("# header\n"));
}

}  // namespace
}  // namespace trelm::guardian
