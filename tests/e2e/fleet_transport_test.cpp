// The Guardian's way to the fleet's stores end to end: a real `trelm guardian` protecting its
// client namespace runs a real Core on tokyo's VLESS link, and each of the two servers runs
// v2ray's VLESS server beside the real `trelm server sync-store`. The store calls, made from a
// thread inside the Guardian's namespaces as the Guardian makes them, reach tokyo's store on
// tokyo's own loopback through the tunnel, and osaka's through the Core's blob relay. Beside
// it: another VLESS user of tokyo, who is no fleet member, guesses listing prefixes and finds
// nothing of the fleet's.
#include <set>

#include <gmock/gmock.h>

#include "base/crypto.h"
#include "fleet_fixture.h"
#include "guardian/fleet/blob_transport.h"
#include "guardian/fleet/fleet_collector.h"
#include "socks5/dialer.h"

namespace trelm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kID = "0123456789abcdef0123456789abcdef";
constexpr char kStrangerUUID[] = "5d0f4c2a-8e7b-4a91-b3c6-2f1e0d9c8b7a";
constexpr int kStrangerSocksPort = 10808;

// Blobs "b0" to "b599" as the store keeps them, under the identifiers 0 to 599.
constexpr char kPlant600[] =
    "set -e; mkdir -p -m 0700 /var/lib/trelm/sync; cd /var/lib/trelm/sync; i=0; "
    "while [ $i -lt 600 ]; do printf 'b%d' $i > $(printf '%032x' $i); i=$((i+1)); done";

std::string StoredPath(const std::string& id) { return std::string(kStoreDir) + "/" + id; }

class FleetTransportE2ETest : public FleetE2EFixture {
 protected:
  config::Config ClientConfig() {
    auto parsed = config::Parse(base::ReadFile(config_).value());
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed.value_or(config::Config{});
  }

  // The relay requests of `method` to `ip` the Core has carried out, each as the rest of its
  // log line ("items=256 ok=256").
  std::vector<std::string> RelayedTo(const std::string& method, const std::string& ip) {
    const std::string log = CoreLog();
    const std::string line = "blob_via_done method=" + method + " host=" + ip + " ";
    std::vector<std::string> done;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      const auto rest = at + line.size();
      done.push_back(log.substr(rest, log.find('\n', rest) - rest));
    }
    return done;
  }

  // v2ray's VLESS client in osaka's namespace, as another machine of the stranger's, with its
  // SOCKS port on osaka's loopback.
  void StartStrangersClient() {
    const nlohmann::json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"}, {"port", kStrangerSocksPort}, {"protocol", "socks"}, {"settings", {{"udp", false}}}}}},
        {"outbounds",
         {{{"protocol", "vless"},
           {"settings",
            {{"vnext",
              {{{"address", tokyo_ip_},
                {"port", kVlessPort},
                {"users", {{{"id", kStrangerUUID}, {"encryption", "none"}}}}}}}}}}}}};
    const std::string path = dir_.Join("v2ray-stranger.json");
    ASSERT_TRUE(base::WriteFileAtomic(path, config.dump(), {.mode = 0644}));
    ASSERT_NE(osaka_peers_->Serve({"v2ray", "-config", path}), nullptr);
    ASSERT_TRUE(WaitAccepting(*osaka_, "127.0.0.1", kStrangerSocksPort));
  }
};

TEST_F(FleetTransportE2ETest, TheServerInUseIsReachedThroughTheTunnelAndTheOtherThroughTheRelay) {
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
  const auto ctx = base::Context::Background();
  const guardian::DialFunc tunnel = guardian::dialThroughTunnel;

  ASSERT_TRUE(pid_ns_->RunAlongside([&] {
    const auto put = guardian::putBlob(ctx, tunnel, kID, "sealed by the test");
    EXPECT_TRUE(put.has_value()) << put.error().message();
  }));
  EXPECT_EQ(server_->Exec({"cat", StoredPath(kID)}).value_or("(none)"), "sealed by the test");
  EXPECT_FALSE(osaka_->Exec({"test", "-e", StoredPath(kID)}));
  ASSERT_TRUE(pid_ns_->RunAlongside([&] {
    EXPECT_EQ(guardian::getBlob(ctx, tunnel, kID).value_or("(failed)"), "sealed by the test");
    auto listed = guardian::listBlobs(ctx, tunnel, kID.substr(0, 8));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_THAT(*listed, ElementsAre(kID));
  }));

  // The collector's source: tokyo, which the Core runs, through the tunnel; osaka through the
  // relay in requests of at most 256 items. Each holds 600 blobs.
  for (auto* ns : {server_.get(), osaka_.get()}) {
    auto planted = ns->Exec({"sh", "-c", kPlant600});
    ASSERT_TRUE(planted) << planted.error().message();
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) ids.push_back(fmt::format("{:032x}", i));
  const config::Config config = ClientConfig();
  const guardian::adminServer tokyo{.id = "1111111111111111", .name = "tokyo"};
  const guardian::adminServer osaka{.id = "2222222222222222", .name = "osaka"};
  guardian::blobSource::gotBlobs from_tokyo, many_from_tokyo, from_osaka;
  base::Result<std::vector<std::string>> osaka_listed = base::Fail(base::Error("not listed"));
  ASSERT_TRUE(pid_ns_->RunAlongside([&] {
    auto source = guardian::newLiveBlobSource(ctx, config);
    from_tokyo = source->Get(ctx, tokyo, {kID});
    many_from_tokyo = source->Get(ctx, tokyo, ids);
    from_osaka = source->Get(ctx, osaka, ids);
    osaka_listed = source->List(ctx, osaka, {"00000000"});
  }));
  EXPECT_FALSE(from_tokyo.err) << from_tokyo.err->message();
  EXPECT_EQ(from_tokyo.blobs[kID], "sealed by the test");
  EXPECT_FALSE(many_from_tokyo.err) << many_from_tokyo.err->message();
  EXPECT_EQ(many_from_tokyo.blobs.size(), 600u);
  EXPECT_THAT(RelayedTo("GET", tokyo_ip_), IsEmpty());
  ASSERT_FALSE(from_osaka.err) << from_osaka.err->message() << "\n" << CoreLog();
  ASSERT_EQ(from_osaka.blobs.size(), 600u);
  EXPECT_EQ(from_osaka.blobs[ids[599]], "b599");
  EXPECT_THAT(RelayedTo("GET", osaka_ip_), ElementsAre("items=256 ok=256", "items=256 ok=256", "items=88 ok=88"));
  ASSERT_TRUE(osaka_listed) << osaka_listed.error().message();
  EXPECT_EQ(osaka_listed->size(), 600u);
  EXPECT_THAT(RelayedTo("LIST", osaka_ip_), ElementsAre("ids=600"));

  ASSERT_TRUE(pid_ns_->RunAlongside([&] {
    EXPECT_TRUE(guardian::deleteBlob(ctx, tunnel, kID).has_value());
    auto gone = guardian::getBlob(ctx, tunnel, kID);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(base::Is(gone.error(), guardian::errFleetBlobAbsent)) << gone.error().message();
  }));
  EXPECT_FALSE(server_->Exec({"test", "-e", StoredPath(kID)}));
  // The store is the server's alone: nothing of it listens on the client.
  EXPECT_THAT(client_->Exec({"ss", "-Htlna"}).value(), Not(HasSubstr(":51781 ")));
  EXPECT_THAT(InsideOutput({"ss", "-Htln"}), Not(HasSubstr(":51781 ")));

  // With the Core stopped, a put says where to look.
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
  std::string refused;
  ASSERT_TRUE(pid_ns_->RunAlongside([&] {
    auto put = guardian::putBlob(ctx, tunnel, kID, "x");
    refused = put ? "(stored)" : put.error().message();
  }));
  EXPECT_THAT(refused, testing::StartsWith("the server's sync store is not reachable through the tunnel (on the "
                                           "server: sudo trelm server enable-sync): "));
  EXPECT_THAT(refused, HasSubstr(": Core is not answering: "));
  EXPECT_FALSE(server_->Exec({"test", "-e", StoredPath(kID)}));
}

TEST_F(FleetTransportE2ETest, AnotherUserOfTheServerGuessesPrefixesAndFindsNothingOfTheFleets) {
  ASSERT_NO_FATAL_FAILURE(ServeVless(*peers_, tokyo_ip_, {kAdminUUID, kStrangerUUID}));
  ASSERT_TRUE(WaitAccepting(*server_, tokyo_ip_, kVlessPort));
  StartGuardian();
  EXPECT_EQ(Fleet(R"({"action":"init","admin":"Ops"})")["initialized"], true);
  const std::string tokyo = Fleet(R"({"action":"server_add","name":"tokyo","ssh":"tokyo"})")["server_id"];
  const std::string osaka = Fleet(R"({"action":"server_add","name":"osaka","ssh":"osaka"})")["server_id"];
  Fleet(R"({"action":"member_add","name":"Ana"})");
  for (const std::string& id : {tokyo, osaka}) {
    Fleet(R"({"action":"member_ready","name":"Ana","server_id":")" + id + "\"}");
  }
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog() << CoreLog();
  const std::string listing = server_->Exec({"ls", "-A", kStoreDir}).value();
  std::vector<std::string> stored;
  for (std::string_view id : base::Fields(listing)) stored.emplace_back(id);
  ASSERT_THAT(stored, Not(IsEmpty()));
  std::set<std::string> stored_prefixes;
  for (const std::string& id : stored) stored_prefixes.insert(id.substr(0, 8));

  ASSERT_NO_FATAL_FAILURE(StartStrangersClient());
  std::vector<std::string> found;
  std::vector<std::string> failures;
  std::vector<std::string> with_a_known_prefix;
  int guessed = 0;
  ASSERT_TRUE(osaka_->RunInside([&] {
    const auto ctx = base::Context::Background();
    auto socks = socks5::NewDialer("127.0.0.1:" + std::to_string(kStrangerSocksPort));
    ASSERT_TRUE(socks) << socks.error().message();
    std::shared_ptr<socks5::Dialer> dialer = std::move(*socks);
    const guardian::DialFunc through_the_stranger = [dialer](const base::Context& c, std::string_view network,
                                                             std::string_view address) {
      return dialer->DialContext(c, network, address);
    };
    // Knowing an identifier's first 8 digits is what it takes to list it: the stranger's path
    // reaches tokyo's store.
    auto known = guardian::listBlobs(ctx, through_the_stranger, stored.front().substr(0, 8));
    ASSERT_TRUE(known) << known.error().message();
    with_a_known_prefix = *known;
    while (guessed < 1000) {
      const std::string prefix = base::HexEncode(base::RandomBytes(4));
      // A guess that hits a stored identifier is the one in 2^32 the prefix's length allows.
      if (stored_prefixes.contains(prefix)) continue;
      ++guessed;
      auto listed = guardian::listBlobs(ctx, through_the_stranger, prefix);
      if (!listed) {
        failures.push_back(prefix + ": " + listed.error().message());
        continue;
      }
      found.insert(found.end(), listed->begin(), listed->end());
    }
  }));
  EXPECT_THAT(with_a_known_prefix, testing::Contains(stored.front()));
  EXPECT_EQ(guessed, 1000);
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_THAT(found, IsEmpty());
  // Every listing went in as the stranger, who is not in the fleet.
  const std::string access = base::ReadFile(VlessAccessLog(tokyo_ip_)).value_or("");
  EXPECT_THAT(access, HasSubstr(std::string("email: ") + kStrangerUUID));
}

}  // namespace
}  // namespace trelm::e2e
