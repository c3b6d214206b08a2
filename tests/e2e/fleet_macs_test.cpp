// A fleet of Macs end to end: the administrator's and its members', each a real
// `trelm guardian` with its own real Core in network and mount namespaces of its own, all
// reaching the same two fleet servers (v2ray VLESS beside the real sync store). Member A joins
// by its member code, member B by a device code; both follow the administrator's servers and
// shared rules, and the administrator sees both devices up to date under their computer names.
// A user of the first server who is no fleet member writes into its store: A's files stay as
// they were. A's tunnel to the first server is cut for over a minute: A follows through the
// second server's relay and delivers its report there. In a fleet of its own, a server renamed
// and one dropped from the administrator's list are followed, and B, whose tunnel to the
// dropped one is cut for over a minute, follows through the other's relay; a report of A's
// with a recording goes through the book and is deleted from it and the store; B, removed, is
// revoked at its next pull; C, a second Mac of A's member, joins by a device code, and
// removing that device revokes C alone. Each cut waits on the product's own minute, so each
// is a test of its own and the two run side by side. A capture on each Mac's physical link
// for the whole run sees nothing but the two servers, and each Mac's routing tables end as
// they began.
#include <gmock/gmock.h>

#include <filesystem>
#include <map>

#include "fleet_fixture.h"
#include "fleet_mac.h"
#include "fleet_store_stranger.h"
#include "base/file.h"
#include "guardian/fleet/member_state.h"
#include "guardian/fleet/report_book.h"

namespace trelm::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kAnaMac[] = "Ana\u2019s MacBook";
// B's computer name carries an escape sequence and a bidi override, and its device slot was
// issued unnamed. The members view and a report's summary show the name without its control
// characters (the terminal filter of the fleet commands deals with the rest); a note loses its
// format characters too.
constexpr char kBoMac[] = "Bo\u2019s Mac\x1b[2J mini\u202e";
constexpr char kBoShown[] = "Bo\u2019s Mac[2J mini\u202e";

class FleetMacsE2ETest : public FleetE2EFixture {
 protected:
  FleetMac::Setup MacSetup(const std::string& name, int second_octet, const std::string& computer_name) {
    return {.name = name,
            .subnet = "10." + std::to_string(second_octet) + "." + std::to_string(::getpid() % 250 + 1) + ".",
            .computer_name = computer_name,
            .nameserver = server_ip_,
            .env = extra_env_};
  }
  void StartMac(FleetMac& mac, const FleetMac::Setup& setup) {
    ASSERT_NO_FATAL_FAILURE(
        mac.Start(setup, *server_, dir_.Join("mac-" + setup.name), [this](const std::string& path) { WriteConfig(path); }));
    ASSERT_NO_FATAL_FAILURE(mac.Protect("/v1/up"));
  }

  std::vector<std::string> StoreBlobs(testsupport::NetNamespace& ns) {
    std::vector<std::string> ids;
    const std::string listing = ns.Exec({"ls", "-1", kStoreDir}).value_or("");
    for (auto name : base::Split(listing, "\n")) {
      if (!name.empty()) ids.emplace_back(name);
    }
    return ids;
  }
  nlohmann::json Members() { return Fleet(R"({"action":"members","refresh":true})"); }
  // The member's devices in the administrator's members view.
  static nlohmann::json DevicesOf(const nlohmann::json& members, const std::string& name) {
    for (const auto& view : members.value("member_views", nlohmann::json::array())) {
      if (view.value("name", "") == name) return view["devices"];
    }
    return nullptr;
  }
  static bool OneUpToDate(const nlohmann::json& devices, const std::string& computer_name) {
    return devices.is_array() && devices.size() == 1 && devices[0].value("state", "") == "up_to_date" &&
           devices[0].value("name", "") == computer_name;
  }
  void AddSharedRule(const std::string& kind, const std::string& pattern) {
    auto added = Curl(kOwner, "POST", "/v1/rules",
                      R"({"action":"add","kind":")" + kind + R"(","pattern":")" + pattern + "\"}");
    ASSERT_EQ(added.first, 200) << added.second;
  }
  // Nothing owed, and the server holds the record's version.
  bool CaughtUpOn(const std::string& server_id) {
    const auto pushed = PushState();
    const auto found = pushed.pushed.find(server_id);
    return !pushed.dirty && found != pushed.pushed.end() && found->second == Record().version;
  }
  std::string StoredBlob(testsupport::NetNamespace& ns, const std::string& id) {
    auto encoded = ns.Exec({"base64", "-w0", std::string(kStoreDir) + "/" + id});
    return encoded ? base::kBase64Std.Decode(base::TrimSpace(*encoded)).value_or("") : "";
  }
  static std::string ManifestID(FleetMac& mac) {
    auto member = guardian::loadMemberState(guardian::memberStatePath(mac.config()));
    return member && member->exists ? fleet::BlobID(member->state.key) : "";
  }
  static std::string Files(FleetMac& mac) {
    return base::ReadFile(mac.config()).value_or("<none>") + base::ReadFile(mac.SharedPolicyPath()).value_or("<none>");
  }
  static std::string LastCode(FleetMac& mac) {
    return mac.Fleet(R"({"action":"status","refresh":true})").value("last_code", "");
  }
  static std::size_t Count(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }
  static bool TunnelDown(FleetMac& mac) {
    auto [code, body] = mac.Curl("root", "GET", "/v1/status", "", 10s);
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    return code == 200 && parsed.is_object() && parsed.contains("tunnel_down");
  }
  // The version the member record says was applied, read without a pull.
  static std::int64_t ManifestVersion(FleetMac& mac) {
    auto member = guardian::loadMemberState(guardian::memberStatePath(mac.config()));
    return member && member->exists ? member->state.applied_version : 0;
  }
  static std::int64_t Applied(FleetMac& mac) {
    return mac.Fleet(R"({"action":"status","refresh":true})").value("applied", std::int64_t{0});
  }

  // What forming the fleet handed out: the servers' identifiers, the members' credentials and
  // the codes their Macs join with.
  struct TwoServerFleet {
    std::string tokyo;
    std::string osaka;
    std::string ana;
    std::string code_a;
    std::string bo;
    std::string bo_device;
    std::string code_b;
    nlohmann::json ana_slot;
    std::string ana_device;
  };

  // The administrator protected, with two servers serving every credential: member A by its
  // member code, member B by a device code, and a device slot of A's for a second Mac.
  void FormTheFleet() {
    tables_before_ = Tables();
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    StartGuardian();
    Fleet(R"({"action":"init","admin":"Ops"})");
    fleet_.tokyo = Fleet(R"({"action":"server_add","name":"tokyo","ssh":"tokyo"})")["server_id"];
    fleet_.osaka = Fleet(R"({"action":"server_add","name":"osaka","ssh":"osaka"})")["server_id"];
    fleet_.ana = Fleet(R"({"action":"member_add","name":"Ana"})")["creds"][0]["uuid"];
    for (const std::string& id : {fleet_.tokyo, fleet_.osaka}) {
      Fleet(R"({"action":"member_ready","name":"Ana","server_id":")" + id + "\"}");
    }
    fleet_.code_a = Fleet(R"({"action":"member_add","name":"Ana"})")["code"];
    Fleet(R"({"action":"member_add","name":"Bo"})");
    const nlohmann::json slot = Fleet(R"({"action":"slots_add","name":"Bo"})")["creds"][0];
    fleet_.bo = slot["uuid"];
    fleet_.bo_device = slot["device"];
    for (const std::string& id : {fleet_.tokyo, fleet_.osaka}) {
      Fleet(R"({"action":"slot_ready","name":"Bo","server_id":")" + id + R"(","device":")" + fleet_.bo_device + "\"}");
    }
    const nlohmann::json issued_device =
        Fleet(R"({"action":"device_issue","name":"Bo"})");
    ASSERT_EQ(issued_device.value("device", ""), fleet_.bo_device) << issued_device.dump();
    fleet_.code_b = issued_device["code"];
    // A device slot of Ana's, ready on both servers, for a second Mac of hers later.
    fleet_.ana_slot = Fleet(R"({"action":"slots_add","name":"Ana"})")["creds"][0];
    fleet_.ana_device = fleet_.ana_slot["device"];
    for (const std::string& id : {fleet_.tokyo, fleet_.osaka}) {
      Fleet(R"({"action":"slot_ready","name":"Ana","server_id":")" + id + R"(","device":")" + fleet_.ana_device + "\"}");
    }
    for (auto [peers, ip] : {std::pair{peers_.get(), tokyo_ip_}, std::pair{osaka_peers_.get(), osaka_ip_}}) {
      ASSERT_NO_FATAL_FAILURE(
          ServeVless(*peers, ip, {kAdminUUID, fleet_.ana, fleet_.bo, fleet_.ana_slot.value("uuid", ""), kStrangerUUID}));
    }
    ASSERT_TRUE(WaitAccepting(*server_, tokyo_ip_, kVlessPort));
    ASSERT_TRUE(WaitAccepting(*osaka_, osaka_ip_, kVlessPort));
    ASSERT_NO_FATAL_FAILURE(AddSharedRule("direct", "shared.example"));
    ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
    ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();
  }
  void StartBothMacs() {
    ASSERT_NO_FATAL_FAILURE(StartMac(a_, MacSetup("a", 244, kAnaMac)));
    ASSERT_NO_FATAL_FAILURE(StartMac(b_, MacSetup("b", 245, kBoMac)));
  }
  static nlohmann::json Join(FleetMac& mac, const std::string& code) {
    return mac.Fleet(R"({"action":"join","code":")" + code + "\"}")["member_servers"];
  }
  // Every Mac stops with nothing outside its tunnels, then the administrator's.
  void StopAndProve(const std::vector<FleetMac*>& macs) {
    const std::vector<std::string> servers = {tokyo_ip_, osaka_ip_};
    for (FleetMac* mac : macs) ASSERT_NO_FATAL_FAILURE(mac->StopAndProve(servers));
    ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
    ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
    EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_EQ(Tables(), tables_before_) << GuardianLog();
    EXPECT_THAT(capture_->Leaks(servers), IsEmpty()) << GuardianLog() << CoreLog();
  }

  TwoServerFleet fleet_;
  std::string tables_before_;
  FleetMac a_;
  FleetMac b_;
  FleetMac c_;
};

TEST_F(FleetMacsE2ETest, MembersFollowTheAdministratorOutlastAStrangerAndFollowThroughTheOtherServer) {
  ASSERT_NO_FATAL_FAILURE(FormTheFleet());
  const auto& [tokyo, osaka, ana, code_a, bo, bo_device, code_b, ana_slot, ana_device] = fleet_;

  // Both members join: their configurations gain both servers with their own credentials,
  // each of which the server sees, and the fleet's shared direct name goes direct on both.
  ASSERT_NO_FATAL_FAILURE(StartBothMacs());
  EXPECT_EQ(Join(a_, code_a), nlohmann::json({"tokyo", "osaka"}));
  // A code with one byte changed is refused, and nothing is written.
  std::string flipped = code_b;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string b_config = base::ReadFile(b_.config()).value_or("");
  EXPECT_THAT(b_.Fleet(R"({"action":"join","code":")" + flipped + "\"}", 400).value("code", ""),
              AnyOf(Eq("fleet_not_a_code"), Eq("fleet_code_untrusted")));
  EXPECT_EQ(base::ReadFile(b_.config()).value_or(""), b_config);
  EXPECT_FALSE(std::filesystem::exists(b_.SharedPolicyPath()));
  EXPECT_EQ(Join(b_, code_b), nlohmann::json({"tokyo", "osaka"}));
  for (auto [mac, uuid] : {std::pair{&a_, ana}, std::pair{&b_, bo}}) {
    const std::string config = base::ReadFile(mac->config()).value_or("");
    EXPECT_THAT(config, HasSubstr(uuid + "@" + tokyo_ip_));
    EXPECT_THAT(config, HasSubstr(uuid + "@" + osaka_ip_));
    EXPECT_THAT(config, Not(HasSubstr(kAdminUUID))) << "the administrator's credential is replaced";
    EXPECT_TRUE(WaitUntil([&] { return base::ReadFile(VlessAccessLog(tokyo_ip_)).value_or("").find(uuid) != std::string::npos; },
                          60s))
        << "tokyo never saw " << uuid << "\n" << mac->Log();
  }

  // The first pull applies the version issued, with the fleet's shared rules; the
  // administrator sees both devices up to date under the computer names their Macs give.
  std::int64_t version = Record().version;
  for (FleetMac* mac : {&a_, &b_}) {
    EXPECT_EQ(Applied(*mac), version) << mac->Log();
    EXPECT_THAT(base::ReadFile(mac->SharedPolicyPath()).value_or(""), HasSubstr("shared.example"));
    EXPECT_EQ(mac->CoreRoute("shared.example"), "direct") << mac->Log();
    EXPECT_EQ(mac->CoreRoute("elsewhere.example"), "tunnel");
  }
  nlohmann::json members;
  ASSERT_TRUE(WaitUntil(
      [&] {
        members = Members();
        return OneUpToDate(DevicesOf(members, "Ana"), kAnaMac) && OneUpToDate(DevicesOf(members, "Bo"), kBoShown);
      },
      90s))
      << members.dump() << GuardianLog();
  EXPECT_EQ(DevicesOf(members, "Bo")[0].value("device", ""), bo_device);
  const std::string a_manifest = ManifestID(a_);
  ASSERT_FALSE(a_manifest.empty());
  const std::string older = StoredBlob(*server_, a_manifest);
  ASSERT_FALSE(older.empty());

  // A rule change is issued, and both members converge on it; a damaged members view is
  // counted as none and built again.
  ASSERT_TRUE(base::WriteFileAtomic((std::filesystem::path(config_).parent_path() / "fleet" / "members-view.json").string(),
                                    "{\"collected_at\":", {.mode = 0600}));
  ASSERT_NO_FATAL_FAILURE(AddSharedRule("direct", "later.example"));
  ASSERT_TRUE(WaitUntil([&] { return Record().version > version; }, 30s)) << GuardianLog();
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();
  version = Record().version;
  for (FleetMac* mac : {&a_, &b_}) {
    EXPECT_EQ(Applied(*mac), version) << mac->Log();
    EXPECT_THAT(base::ReadFile(mac->SharedPolicyPath()).value_or(""), HasSubstr("later.example"));
    EXPECT_EQ(mac->CoreRoute("later.example"), "direct");
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        members = Members();
        return OneUpToDate(DevicesOf(members, "Ana"), kAnaMac) && OneUpToDate(DevicesOf(members, "Bo"), kBoShown);
      },
      90s))
      << members.dump();

  // A hostile store: a user of tokyo who is no fleet member overwrites A's manifest with
  // garbage (which the administrator sees as A's code), then with A's own older sealed manifest,
  // then deletes it. A's files stay byte-equal throughout.
  StoreStranger stranger;
  ASSERT_NO_FATAL_FAILURE(stranger.Start(*server_, tokyo_ip_, kVlessPort,
                                         "10.246." + std::to_string(::getpid() % 250 + 1) + ".", dir_.Join("stranger")));
  const std::string a_files = Files(a_);
  ASSERT_TRUE(stranger.Put(a_manifest, "garbage"));
  EXPECT_EQ(LastCode(a_), "fleet_manifest_untrusted") << a_.Log();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto devices = DevicesOf(Members(), "Ana");
        return devices.is_array() && devices.size() == 1 && devices[0].value("last_code", "") == "fleet_manifest_untrusted";
      },
      60s))
      << Members().dump();
  ASSERT_TRUE(stranger.Put(a_manifest, older));
  EXPECT_EQ(Applied(a_), version) << "an older manifest is stale";
  EXPECT_EQ(LastCode(a_), "fleet_manifest_untrusted") << "a stale one neither clears nor replaces the rejection";
  const std::string settled = "guardian_fleet_pull_result code=\"\"";
  const std::size_t settled_before = Count(a_.Log(), settled);
  ASSERT_TRUE(stranger.Delete(a_manifest));
  EXPECT_EQ(LastCode(a_), "fleet_manifest_untrusted") << "no blob yet leaves the rejection as it was";
  EXPECT_EQ(Count(a_.Log(), settled), settled_before + 1) << "and settles the pull";
  EXPECT_EQ(Applied(a_), version);
  EXPECT_EQ(Files(a_), a_files);

  // A's tunnel to tokyo is cut (tokyo resets A's connections to its VLESS port; A still reaches
  // osaka through tokyo). Past a minute down, A's puller fetches a newer manifest through
  // osaka's relay, and a report of A's is delivered to osaka's store.
  const std::string a_address = MacSetup("a", 244, "").subnet + "1";
  ASSERT_TRUE(server_->Exec({"nft", "add table inet cut_a; add chain inet cut_a input { type filter hook input priority 0; }; "
                                    "add rule inet cut_a input ip saddr " + a_address + " tcp dport " +
                                    std::to_string(kVlessPort) + " reject with tcp reset"}));
  ASSERT_TRUE(WaitUntil([&] { return TunnelDown(a_); }, 120s)) << a_.Log();
  ASSERT_NO_FATAL_FAILURE(AddSharedRule("direct", "outage.example"));
  ASSERT_TRUE(WaitUntil([&] { return Record().version > version; }, 30s)) << GuardianLog();
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();
  version = Record().version;
  ASSERT_TRUE(WaitUntil([&] { return ManifestVersion(a_) == version; }, 180s)) << "never applied through osaka\n" << a_.Log();
  EXPECT_THAT(a_.Log(), HasSubstr("guardian_fleet_pull_via_result server=\"osaka\" code=\"\" transient=false"));
  auto outage_report = a_.Fleet(R"({"action":"report_send","report":{"note":"tokyo is gone"}})");
  EXPECT_EQ(outage_report.value("delivered", ""), "other") << outage_report.dump() << a_.Log();
  EXPECT_THAT(StoreBlobs(*osaka_), Contains(outage_report.value("report_id", "none")));
  ASSERT_TRUE(server_->Exec({"nft", "delete table inet cut_a"}));
  ASSERT_TRUE(WaitUntil([&] { return !TunnelDown(a_); }, 120s)) << a_.Log();

  ASSERT_NO_FATAL_FAILURE(StopAndProve({&a_, &b_}));
}

TEST_F(FleetMacsE2ETest, MembersFollowARenameAndARemovalReportAndAreRevoked) {
  ASSERT_NO_FATAL_FAILURE(FormTheFleet());
  const auto& [tokyo, osaka, ana, code_a, bo, bo_device, code_b, ana_slot, ana_device] = fleet_;
  ASSERT_NO_FATAL_FAILURE(StartBothMacs());
  ASSERT_EQ(Join(a_, code_a), nlohmann::json({"tokyo", "osaka"})) << a_.Log();
  ASSERT_EQ(Join(b_, code_b), nlohmann::json({"tokyo", "osaka"})) << b_.Log();
  std::int64_t version = Record().version;
  for (FleetMac* mac : {&a_, &b_}) ASSERT_EQ(Applied(*mac), version) << mac->Log();

  // B moves to osaka; the administrator renames tokyo and drops osaka from its own server list,
  // so osaka's store hears no more from it. A follows both at its next pull; B, on osaka, keeps
  // what it had.
  auto moved = b_.Curl(kOwner, "POST", "/v1/servers", R"({"name":"osaka"})");
  ASSERT_EQ(moved.first, 200) << moved.second << b_.Log();
  for (const char* change : {R"({"action":"rename","name":"tokyo","new_name":"tokyo-east"})",
                             R"({"action":"remove","name":"osaka"})"}) {
    auto changed = Curl(kOwner, "POST", "/v1/servers", change);
    ASSERT_EQ(changed.first, 200) << change << " " << changed.second;
  }
  ASSERT_TRUE(WaitUntil([&] { return Record().version > version && CaughtUpOn(tokyo); }, 60s)) << GuardianLog();
  version = Record().version;
  EXPECT_EQ(Applied(a_), version) << a_.Log();
  EXPECT_LT(Applied(b_), version) << "osaka's store holds the version before";
  const std::string a_config = base::ReadFile(a_.config()).value_or("");
  EXPECT_THAT(a_config, HasSubstr("name: tokyo-east")) << a_config;
  EXPECT_THAT(a_config, Not(HasSubstr(osaka_ip_))) << a_config;
  // Only when B's tunnel to osaka is down for over a minute does B reach tokyo's store, through
  // tokyo's relay: B applies the version, keeps osaka, which it uses, and is told it was removed.
  const std::string b_address = MacSetup("b", 245, "").subnet + "1";
  ASSERT_TRUE(osaka_->Exec({"nft", "add table inet cut_b; add chain inet cut_b input { type filter hook input priority 0; }; "
                                   "add rule inet cut_b input ip saddr " + b_address + " tcp dport " +
                                   std::to_string(kVlessPort) + " reject with tcp reset"}));
  ASSERT_TRUE(WaitUntil([&] { return TunnelDown(b_); }, 120s)) << b_.Log();
  ASSERT_TRUE(WaitUntil([&] { return ManifestVersion(b_) == version; }, 180s)) << "never applied through tokyo\n" << b_.Log();
  auto b_status = b_.Fleet(R"({"action":"status","refresh":true})");
  EXPECT_EQ(b_status.value("current_removed", false), true) << b_status.dump();
  const std::string b_kept = base::ReadFile(b_.config()).value_or("");
  EXPECT_THAT(b_kept, HasSubstr(bo + "@" + osaka_ip_)) << b_kept;
  EXPECT_THAT(b_kept, HasSubstr("name: tokyo-east")) << b_kept;
  ASSERT_TRUE(osaka_->Exec({"nft", "delete table inet cut_b"}));
  ASSERT_TRUE(WaitUntil([&] { return !TunnelDown(b_); }, 120s)) << b_.Log();
  moved = b_.Curl(kOwner, "POST", "/v1/servers", R"({"name":"tokyo-east"})");
  ASSERT_EQ(moved.first, 200) << moved.second << b_.Log();

  // A's report and B's: in the administrator's book with clean summaries; A's is read, then
  // deleted there and from the store. A note of 200 KiB is refused for its length.
  EXPECT_EQ(a_.Fleet(R"({"action":"report_send","report":{"note":")" + std::string(200 << 10, 'n') + "\"}}", 400)
                .value("error", ""),
            "invalid report: the note is 204800 characters; at most 500");
  // The recording the fleet command made of which applications connected where.
  const nlohmann::json recording = {{{"app", "Safari"},
                                     {"path", "/Applications/Safari.app"},
                                     {"dests", {"intra.example:443"}},
                                     {"bytes_up", 1200},
                                     {"bytes_down", 56000}}};
  const nlohmann::json report_request = {
      {"action", "report_send"},
      {"report", {{"note", "pages stall"}, {"site", "intra.example"}, {"record", recording}, {"record_seconds", 30}}}};
  auto sent = a_.Fleet(report_request.dump());
  ASSERT_EQ(sent.value("delivered", ""), "current") << sent.dump() << a_.Log();
  const std::string report = sent["report_id"];
  ASSERT_THAT(StoreBlobs(*server_), Contains(report));
  auto sent_b = b_.Fleet(R"({"action":"report_send","report":{"note":"slow \u202eeverywhere"}})");
  ASSERT_EQ(sent_b.value("delivered", ""), "current") << sent_b.dump() << b_.Log();
  // A report file of the book that does not decode is left out of the listing, and left.
  const std::string undecodable = guardian::fleetReportPath(config_, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(base::MkdirAll(std::filesystem::path(undecodable).parent_path().string(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(undecodable, "not a report", {.mode = 0600}));
  std::map<std::string, nlohmann::json> listed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Members();
        listed.clear();
        for (const auto& summary : Fleet(R"({"action":"reports"})").value("reports", nlohmann::json::array())) {
          listed[summary.value("id", "")] = summary;
        }
        return listed.size() == 2;
      },
      60s))
      << GuardianLog();
  ASSERT_TRUE(listed.contains(report));
  EXPECT_EQ(listed[report]["member"], "Ana");
  EXPECT_EQ(listed[report]["device_name"], kAnaMac);
  EXPECT_EQ(listed[report]["note"], "pages stall");
  EXPECT_TRUE(std::filesystem::exists(undecodable));
  const nlohmann::json& from_b = listed[sent_b.value("report_id", "")];
  EXPECT_EQ(from_b.value("member", ""), "Bo") << from_b.dump();
  EXPECT_EQ(from_b.value("device_name", ""), kBoShown);
  EXPECT_EQ(from_b.value("note", ""), "slow everywhere");
  EXPECT_EQ(listed[report]["has_record"], true);
  const nlohmann::json got = Fleet(R"({"action":"report_get","name":")" + report + "\"}")["report"];
  EXPECT_EQ(got.value("site", ""), "intra.example") << got.dump();
  EXPECT_EQ(got.value("record", nlohmann::json()), recording) << got.dump();
  EXPECT_EQ(got.value("record_seconds", 0), 30);
  auto deleted = Fleet(R"({"action":"report_delete","name":")" + report + "\"}");
  EXPECT_EQ(deleted.value("unreachable_servers", nlohmann::json()), nlohmann::json({"osaka"}))
      << "the server the administrator no longer has: " << deleted.dump();
  EXPECT_FALSE(std::filesystem::exists(guardian::fleetReportPath(config_, report)));
  EXPECT_THAT(StoreBlobs(*server_), Not(Contains(report)));

  // B removed: its next pull revokes it; the shared rules go, its servers stay, and it may send
  // no report. A is untouched.
  Fleet(R"({"action":"member_rm","name":"Bo"})");
  ASSERT_TRUE(WaitUntil([&] { return Record().version > version && CaughtUpOn(tokyo); }, 60s)) << GuardianLog();
  auto revoked = b_.Fleet(R"({"action":"status","refresh":true})");
  EXPECT_EQ(revoked.value("member_revoked", false), true) << revoked.dump() << b_.Log();
  EXPECT_FALSE(std::filesystem::exists(b_.SharedPolicyPath()));
  EXPECT_THAT(base::ReadFile(b_.config()).value_or(""), HasSubstr(bo + "@" + tokyo_ip_));
  EXPECT_EQ(b_.Fleet(R"({"action":"report_send","report":{"note":"again"}})", 409)["code"], "fleet_member_revoked");
  auto still = a_.Fleet(R"({"action":"status","refresh":true})");
  EXPECT_FALSE(still.value("member_revoked", false)) << still.dump();
  EXPECT_TRUE(std::filesystem::exists(a_.SharedPolicyPath()));

  // Ana's second Mac, C, joins with a device code; removing that device revokes C alone.
  version = Record().version;
  const nlohmann::json issued_c = Fleet(R"({"action":"device_issue","name":"Ana"})");
  ASSERT_EQ(issued_c.value("device", ""), ana_device) << issued_c.dump();
  ASSERT_NO_FATAL_FAILURE(StartMac(c_, MacSetup("c", 247, "Ana\u2019s iMac")));
  c_.Fleet(R"({"action":"join","code":")" + issued_c.value("code", "") + "\"}");
  EXPECT_THAT(base::ReadFile(c_.config()).value_or(""), HasSubstr(ana_slot.value("uuid", "") + "@" + tokyo_ip_));
  EXPECT_EQ(c_.Fleet(R"({"action":"status","refresh":true})").value("device", ""), ana_device);
  Fleet(R"({"action":"device_rm","name":"Ana","device":")" + ana_device + "\"}");
  ASSERT_TRUE(WaitUntil([&] { return Record().version > version && CaughtUpOn(tokyo); }, 60s)) << GuardianLog();
  auto c_revoked = c_.Fleet(R"({"action":"status","refresh":true})");
  EXPECT_EQ(c_revoked.value("member_revoked", false), true) << c_revoked.dump() << c_.Log();
  EXPECT_FALSE(std::filesystem::exists(c_.SharedPolicyPath()));
  EXPECT_EQ(c_.Fleet(R"({"action":"report_send","report":{"note":"again"}})", 409)["code"], "fleet_member_revoked");
  still = a_.Fleet(R"({"action":"status","refresh":true})");
  EXPECT_FALSE(still.value("member_revoked", false)) << "A's device is not the one removed: " << still.dump();
  EXPECT_EQ(still.value("applied", std::int64_t{0}), Record().version);
  EXPECT_TRUE(std::filesystem::exists(a_.SharedPolicyPath()));

  ASSERT_NO_FATAL_FAILURE(StopAndProve({&a_, &b_, &c_}));
}

}  // namespace
}  // namespace trelm::e2e
