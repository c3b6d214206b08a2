// The fleet's end-to-end fixture: a real `trelm guardian` protecting its client namespace, with
// two VLESS servers, each a v2ray VLESS server in a server namespace of its own beside the real
// `trelm server sync-store` ("tokyo" leads on to "osaka"), and the calls of "/v1/fleet" with
// curl on the Guardian's socket.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "fleet/keys.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/push_state.h"
#include "guardian_daemon_fixture.h"
#include "support/fleet_oracle.h"

namespace trelm::e2e {

inline constexpr char kAdminUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr int kVlessPort = 443;
inline constexpr char kStoreDir[] = "/var/lib/trelm/sync";
inline constexpr char kPassphrase[] = "a long passphrase";
inline const nlohmann::json kFailed = nlohmann::json::parse(R"({"code":"fleet_failed"})");

inline std::string Reality(const std::string& host, const std::string& key) {
  return "vless://" + std::string(kAdminUUID) + "@" + host + ":" + std::to_string(kVlessPort) +
         "?security=reality&pbk=" + key + "&sid=6ba8&sni=www.example.com";
}

// v2ray's VLESS server on ip for these users, leaving from its host; each connection it lets in
// is written to the access log with its user.
inline std::string VlessServerConfig(const std::string& ip, const std::vector<std::string>& users,
                                     const std::string& access_log) {
  nlohmann::json clients = nlohmann::json::array();
  for (const std::string& user : users) clients.push_back({{"id", user}, {"email", user}});
  return nlohmann::json{
      {"log", {{"loglevel", "warning"}, {"access", access_log}}},
      {"inbounds",
       {{{"listen", ip},
         {"port", kVlessPort},
         {"protocol", "vless"},
         {"settings", {{"clients", clients}, {"decryption", "none"}}}}}},
      {"outbounds", {{{"protocol", "freedom"}}}}}
      .dump();
}

class FleetE2EFixture : public GuardianDaemonFixture {
 protected:
  FleetE2EFixture() {
    // Each server keeps its own store folder; the stand-in carries VLESS through v2ray; the
    // issuer retries every 10 s instead of every 10 min.
    server_options_.system_paths = true;
    extra_env_ = {"TRELM_STANDIN_VLESS=v2ray", "TRELM_FLEET_RETRY_EVERY=10s"};
  }

  void SetUp() override {
    for (const char* tool : {"v2ray", "python3", "base64"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartOsaka());
    tokyo_ip_ = server_ip_;
    ASSERT_NO_FATAL_FAILURE(ServeFleetServer(*server_, *peers_, tokyo_ip_));
    ASSERT_NO_FATAL_FAILURE(ServeFleetServer(*osaka_, *osaka_peers_, osaka_ip_));
    WriteConfig(config_);
    admin_path_ = guardian::adminStatePath(config_);
  }

  // The second server behind the first: its own namespace on a link of its own, reached through
  // tokyo, which forwards.
  void StartOsaka() {
    auto osaka = testsupport::NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(osaka) << osaka.error().message();
    osaka_ = std::move(*osaka);
    const std::string subnet = "10.243." + std::to_string(::getpid() % 250 + 1) + ".";
    osaka_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    ASSERT_TRUE(osaka_->AddVeth({.name = "fob" + tag, .address = osaka_ip_ + "/24"},
                                {.name = "foa" + tag, .address = subnet + "1/24"}, server_.get()));
    ASSERT_TRUE(osaka_->Exec({"ip", "route", "add", "default", "via", subnet + "1"}));
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    // The tunnels' health probe target, as tokyo has it.
    ASSERT_TRUE(osaka_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    osaka_peers_ = std::make_unique<Peers>(*osaka_);
    osaka_peers_->Serve(ProbeServer(dir_, "1.1.1.1:443"));
  }

  // v2ray's VLESS server and the sync store on the server's own loopback.
  void ServeFleetServer(testsupport::NetNamespace& ns, Peers& peers, const std::string& ip) {
    ASSERT_NO_FATAL_FAILURE(ServeVless(peers, ip, {kAdminUUID}));
    ASSERT_NE(peers.Serve({TRELM_EXE_PATH, "server", "sync-store"}), nullptr);
    ASSERT_TRUE(WaitAccepting(ns, ip, kVlessPort)) << ip;
    ASSERT_TRUE(WaitAccepting(ns, "127.0.0.1", 51781)) << ip;
  }

  // v2ray for these users on ip, in place of the one serving there before.
  void ServeVless(Peers& peers, const std::string& ip, const std::vector<std::string>& users) {
    if (auto running = vless_.find(ip); running != vless_.end()) {
      ASSERT_TRUE(running->second->Kill());
      running->second->Wait();
    }
    const std::string config = dir_.Join("v2ray-" + ip + ".json");
    ASSERT_TRUE(base::WriteFileAtomic(config, VlessServerConfig(ip, users, VlessAccessLog(ip)), {.mode = 0644}));
    base::Process* served = peers.Serve({"v2ray", "-config", config});
    ASSERT_NE(served, nullptr);
    vless_[ip] = served;
  }
  // The users v2ray on ip let in, one connection a line.
  std::string VlessAccessLog(const std::string& ip) { return dir_.Join("v2ray-access-" + ip + ".log"); }

  // A configuration of the two fleet servers, tokyo in use.
  void WriteConfig(const std::string& path) {
    ASSERT_TRUE(base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(
        path, "servers:\n    - name: tokyo\n      link: \"" + Reality(tokyo_ip_, "TokyoKey") +
                  "\"\n    - name: osaka\n      link: \"" + Reality(osaka_ip_, "OsakaKey") +
                  "\"\ncurrent: tokyo\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\nowner_uid: " +
                  std::to_string(kOwnerUID) + "\ndns:\n  china: \"" + server_ip_ + ":53\"\n"));
  }

  nlohmann::json Fleet(const std::string& body, int want = 200, const std::string& user = kOwner) {
    auto [code, reply] = Curl(user, "POST", "/v1/fleet", body, 120s);
    EXPECT_EQ(code, want) << body.substr(0, 160) << " -> " << reply << "\n" << GuardianLog();
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{{"raw", reply}} : parsed;
  }

  void Protect(const std::string& route) {
    auto changed = Curl("root", "POST", route, "", 120s);
    ASSERT_EQ(changed.first, 200) << route << " " << changed.second << GuardianLog() << CoreLog();
  }

  guardian::adminState Record() { return guardian::loadAdminState(admin_path_).value().state; }
  guardian::fleetPushState PushState() {
    return guardian::loadPushStateAt(guardian::pushStatePathFor(admin_path_));
  }

  // The member's manifest as the server's store holds it, opened by the oracle with the keys
  // the record holds; empty when the store has none.
  nlohmann::json StoredManifest(testsupport::NetNamespace& ns, const guardian::adminState& record,
                                const std::string& member) {
    for (const guardian::adminMember& m : record.members) {
      if (m.name != member) continue;
      auto encoded = ns.Exec({"base64", "-w0", std::string(kStoreDir) + "/" + fleet::BlobID(m.key)});
      if (!encoded) return {};
      const std::string blob = base::kBase64Std.Decode(base::TrimSpace(*encoded)).value_or("");
      auto opened = oracle_.Run({"open-manifest", base::HexEncode(guardian::adminPublicKey(record)),
                                 base::HexEncode(m.key), oracle_.File("manifest", blob)});
      EXPECT_TRUE(opened.ok) << opened.out;
      return nlohmann::json::parse(opened.out, nullptr, false);
    }
    return {};
  }

  // The pushes of an explicit issue, with what each carried.
  static std::map<std::string, nlohmann::json> Pushes(const nlohmann::json& issued) {
    std::map<std::string, nlohmann::json> by_server;
    for (const auto& push : issued.value("pushes", nlohmann::json::array())) {
      by_server[push.value("name", "")] = push;
    }
    return by_server;
  }

  // Until nothing is owed and both servers hold the record's version: the retries' work.
  bool WaitUntilCaughtUp(std::chrono::seconds limit = 60s) {
    return WaitUntil(
        [&] {
          const auto pushed = PushState();
          const std::int64_t version = Record().version;
          return !pushed.dirty && version > 0 && pushed.pushed.size() == 2 &&
                 std::all_of(pushed.pushed.begin(), pushed.pushed.end(), [&](const auto& p) { return p.second == version; });
        },
        limit);
  }

  // Ana's code and credential, once the administrator's Guardian has made the fleet with tokyo
  // and osaka, invited her, recorded her credential on both, and protects through tokyo.
  struct InvitedMember {
    std::string code;
    std::string uuid;
  };
  void InviteAnaAndProtect(InvitedMember& ana) {
    StartGuardian();
    Fleet(R"({"action":"init","admin":"Ops"})");
    const std::string tokyo = Fleet(R"({"action":"server_add","name":"tokyo","ssh":"tokyo"})")["server_id"];
    const std::string osaka = Fleet(R"({"action":"server_add","name":"osaka","ssh":"osaka"})")["server_id"];
    ana.uuid = Fleet(R"({"action":"member_add","name":"Ana"})")["creds"][0]["uuid"];
    for (const std::string& id : {tokyo, osaka}) {
      Fleet(R"({"action":"member_ready","name":"Ana","server_id":")" + id + "\"}");
    }
    ana.code = Fleet(R"({"action":"member_add","name":"Ana"})")["code"];
    ASSERT_NO_FATAL_FAILURE(ServeVless(*peers_, tokyo_ip_, {kAdminUUID, ana.uuid}));
    ASSERT_NO_FATAL_FAILURE(ServeVless(*osaka_peers_, osaka_ip_, {kAdminUUID, ana.uuid}));
    ASSERT_TRUE(WaitAccepting(*server_, tokyo_ip_, kVlessPort));
    ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
    ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();
  }

  // How many times the log says a version was issued.
  int IssuedCount() {
    const std::string log = GuardianLog();
    int count = 0;
    for (auto at = log.find("guardian_fleet_issued "); at != std::string::npos;
         at = log.find("guardian_fleet_issued ", at + 1)) {
      ++count;
    }
    return count;
  }

  std::map<std::string, base::Process*> vless_;
  std::unique_ptr<testsupport::NetNamespace> osaka_;
  std::unique_ptr<Peers> osaka_peers_;
  std::string tokyo_ip_;
  std::string osaka_ip_;
  std::string admin_path_;
  ::testsupport::FleetOracle oracle_;
};

}  // namespace trelm::e2e
