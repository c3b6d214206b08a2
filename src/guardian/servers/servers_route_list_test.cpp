/*
 * Checks what a GET of the servers route answers and whom the route admits. Each test writes the
 * configuration and, where needed, the throughput history, settings and fleet records beside it,
 * sets live_ as the Core's status, and compares the JSON that comes back. The answer merges these
 * sources, so the fixtures give them overlapping or conflicting data to show which one wins. The
 * last test covers refusals by peer and method, and how much of a request body is read.
 */
#include "guardian/servers/servers_route_fixture.h"

namespace trelm::guardian {
namespace {

// Compares the whole answer, so a field too many fails as surely as a missing one. Osaka has no
// UDP link, for instance, and its entry must lack udp_host.
TEST_F(ServersRouteTest, ListComposition) {
  Put(TwoServers());
  // Ages count from the fixture's clock at 12:00:00: Osaka's record of 11:59:00 gives 60 seconds.
  // The tokyo record lies an hour ahead of the clock, and the answer shows the live 7000 in place
  // of its 5.
  ASSERT_TRUE(base::WriteFileAtomic(files_.throughput_history,
                                    R"({"schema_version":1,"servers":{"Osaka":{"peak_bps":900,"observed_at":"2026-12-15T11:59:00Z"},)"
                                    R"("tokyo":{"peak_bps":5,"observed_at":"2026-12-15T13:00:00Z"}}})")
                  .has_value());
  ASSERT_TRUE(base::WriteFileAtomic(files_.local_settings, R"({"servers_auto_switch":true})").has_value());
  const std::string fleet = dir_.Join("fleet");
  ASSERT_EQ(::mkdir(fleet.c_str(), 0700), 0);
  const std::string key64 = base::kBase64Std.Encode(std::string(64, 'k'));
  const std::string key32 = base::kBase64Std.Encode(std::string(32, 'k'));
  // "TOKYO" matches the entry tokyo without regard to case and marks it shared. Of the three
  // members b is revoked, so fleet_members is 2.
  ASSERT_TRUE(base::WriteFileAtomic(fleet + "/admin.json",
                                    json{{"fleet_id", "f1"}, {"sign_priv", key64},
                                         {"servers", {{{"id", "s1"}, {"name", "TOKYO"}}}},
                                         {"members", {{{"name", "a"}}, {{"name", "b"}, {"revoked", true}}, {{"name", "c"}}}}}
                                        .dump())
                  .has_value());
  // The names map ties "osaka" to the entry Osaka, again across case, which makes it from_admin;
  // the admin field becomes fleet_admin.
  ASSERT_TRUE(base::WriteFileAtomic(fleet + "/member.json",
                                    json{{"fleet_id", "f2"}, {"key", key32}, {"sign_pub", key32}, {"admin", "Ann"},
                                         {"names", {{"x", "osaka"}}}}
                                        .dump())
                  .has_value());
  // The digest covers the link and the UDP link together, so both of tokyo's are needed for it to
  // be reported as running. PeakAt is 30 seconds before the clock and becomes peak_age_seconds.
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

// Optional fields are left out of the answer when their source is absent or cannot be read, not
// sent as null or false. An empty but readable settings object does give auto_switch false.
TEST_F(ServersRouteTest, ListWithoutCoreOrWithAmbiguousHosts) {
  Put("servers:\n    - name: a\n      link: trojan://pw@same.example:443\n    - name: b\n      link: "
      "trojan://pw@same.example:444\ncurrent: b\n");
  ASSERT_TRUE(base::WriteFileAtomic(files_.local_settings, "{not json").has_value());
  auto off = Body(Get());
  EXPECT_FALSE(off.contains("running"));
  EXPECT_FALSE(off.contains("auto_switch")) << "unreadable settings leave it out";
  EXPECT_FALSE(off.contains("fleet_members"));

  ASSERT_TRUE(base::WriteFileAtomic(files_.local_settings, "{}").has_value());
  // The host alone fits both entries. The digest is taken over the link with port 444 and an empty
  // UDP link, which is exactly entry b.
  live_ = CoreLiveStatus{.ServerHost = "same.example",
                         .TransportDigest = config::TransportDigest("trojan://pw@same.example:444", ""),
                         .PeakBPS = 100,
                         .PeakAt = clock_.Now()};
  auto on = Body(Get());
  EXPECT_EQ(on["running"], "b") << "the digest tells them apart";
  EXPECT_FALSE(on["servers"][1].contains("peak_bps")) << "two entries share the host: the live peak is nobody's";
  EXPECT_EQ(on["auto_switch"], false);
}

// A configuration with one server line has no list to fill, so the entry appears under
// current_server with an empty name. The status sets just the host here, and that is enough to
// report the server as running.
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
  // Root passes the peer check, which leaves the method as the reason for the refusal.
  put.peer = base::PeerCredentials{.uid = 0};
  EXPECT_EQ(Route().Serve(put).status, 405);

  // Built by hand because Post dumps a json value and could not produce trailing text.
  base::http::Request trailing{.method = "POST", .path = "/v1/servers",
                               .body = R"({"action":"remove","name":"Osaka"} and then garbage)"};
  trailing.peer = base::PeerCredentials{.uid = kOwner};
  EXPECT_EQ(Route().Serve(trailing).status, 200) << "what follows the first value is not read";
}

}  // namespace
}  // namespace trelm::guardian
