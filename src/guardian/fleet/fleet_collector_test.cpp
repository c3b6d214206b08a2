/*
 * Runs the collector against fake per-server stores and a clock that moves only when a test
 * advances it. A test seals statuses and reports into the stores of tokyo and osaka, collects,
 * then checks the returned cache, the reports kept under the configuration path, and the list, get
 * and delete calls the stores recorded. Cache and books carry over from one collection to the next
 * within a test, so the order of store edits, clock advances and collections is what decides each
 * result. Later tests enter through step, Run and members, which share one slot that admits a
 * single collection at a time.
 */
#include "guardian/fleet/fleet_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/cpu_time.h"
#include "base/file.h"
#include "base/log.h"
#include "coreapi/blob_via.h"
#include "guardian/fleet/collector_fixture.h"
#include "guardian/fleet/member_views.h"
#include "guardian/fleet/report_book.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Reduces a cache to "server/device" strings, so that a test can say which statuses survived
// without spelling out their times. The server is part of the string because the same device name
// may sit on two stores. Order follows cache.statuses, which is why tests expecting several
// entries use an unordered matcher.
std::vector<std::string> Devices(const fleetMembersCache& cache) {
  std::vector<std::string> devices;
  for (const cachedStatus& status : cache.statuses) devices.push_back(status.source + "/" + status.device);
  return devices;
}

class FleetCollectorTest : public CollectorFixture {};

TEST_F(FleetCollectorTest, StatusesAreAllReadAndReportsComeTwentyPerPrefixPerRound) {
  const adminMember ann = AddMembers({"ann"})[0];
  std::vector<std::string> expected;
  // 25 is five over the report limit of 20, so one round cannot finish the reports and a second
  // one can. The device names are 16 hex digits: i = 24 gives "0000000000000018".
  for (int i = 0; i < 25; ++i) {
    const std::string device = fmt::format("{:016x}", i);
    PutStatus(tokyo_, ann, device, Now() - 30);
    expected.push_back(tokyo_ + "/" + device);
  }
  std::set<std::string> reports;
  for (int i = 0; i < 25; ++i) reports.insert(PutReport(tokyo_, ann));

  const fleetMembersCache first = Collect();
  EXPECT_THAT(Devices(first), UnorderedElementsAreArray(expected));
  EXPECT_EQ(first.collected_at, Now());
  // Only 20 of the 25 listed reports were stored, while the limit left the 25 statuses checked
  // above untouched.
  EXPECT_EQ(storedReportIDs(config_path_).size(), 20u);

  // Forgetting the first round's gets makes the counts below describe the second round alone.
  stores_->gets.clear();
  const fleetMembersCache second = Collect();
  EXPECT_EQ(second.statuses.size(), 25u);
  const std::vector<std::string> stored = storedReportIDs(config_path_);
  // Compared as sets, since the order of the stored ids is not part of what is promised here.
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), reports);
  // The second round reads the statuses again and only the five reports not yet kept.
  ASSERT_EQ(stores_->gets.size(), 1u);
  // One get carries both kinds of blob: 25 statuses plus 25 - 20 = 5 reports makes 30 ids.
  EXPECT_EQ(stores_->gets[0].ids.size(), 30u);
  // Reports kept here stay on the store: the collector does not erase them.
  EXPECT_EQ(stores_->stores[tokyo_].size(), 50u);
  // A stored report must name the member and server it came from, and starts unread.
  auto kept = loadStoredReport(config_path_, *stored.begin());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->member, "ann");
  EXPECT_EQ(kept->source, tokyo_);
  EXPECT_FALSE(kept->read);
}

TEST_F(FleetCollectorTest, AListingCarriesAtMostSixtyFourPrefixes) {
  std::vector<std::string> names;
  // Each member adds a status prefix and a report prefix, so 40 members make 80 prefixes per
  // server, split as 64 + 16.
  for (int i = 0; i < 40; ++i) names.push_back(fmt::format("m{:02}", i));
  AddMembers(names);
  Collect();
  std::vector<std::size_t> sizes;
  // The record holds the calls to both servers. Without this filter osaka's listings would be
  // mixed into the sizes.
  for (const auto& call : stores_->lists) {
    if (call.server == tokyo_) sizes.push_back(call.ids.size());
  }
  EXPECT_THAT(sizes, ElementsAre(64u, 16u));
}

TEST_F(FleetCollectorTest, ARevokedMembersStatusesAreNotListedWhileItsReportsAre) {
  auto members = AddMembers({"ann", "bob"});
  adminState state = State();
  // Index 1 is bob. His key is unchanged by this edit, so the blobs sealed below with the earlier
  // copy in members still belong to his record. Revoking him must drop his status prefix from the
  // listing but not his report prefix, so his last reports can still arrive.
  state.members[1].revoked = true;
  state.members[0].key = "short";  // a key that is not 32 bytes: ignored entirely
  Save(state);
  PutStatus(tokyo_, members[1], "00000000000000b1", Now());
  const std::string report = PutReport(tokyo_, members[1]);
  const fleetMembersCache cache = Collect();
  EXPECT_THAT(cache.statuses, IsEmpty());
  EXPECT_THAT(storedReportIDs(config_path_), ElementsAre(report));
  std::vector<std::string> prefixes;
  // Flattening every call on every server lets the negative checks below cover osaka as well as
  // tokyo.
  for (const auto& call : stores_->lists) prefixes.insert(prefixes.end(), call.ids.begin(), call.ids.end());
  EXPECT_THAT(prefixes, Not(Contains(fleet::StatusPrefix(members[1].key))));
  EXPECT_THAT(prefixes, Contains(fleet::DiagPrefix(members[1].key)));
  EXPECT_THAT(prefixes, Not(Contains(fleet::DiagPrefix(members[0].key))));
}

TEST_F(FleetCollectorTest, AForgottenStatusIsErasedAtItsSecondSightingUnlessTheDeviceReportedAgain) {
  const adminMember ann = AddMembers({"ann"})[0];
  // 31 days, or 2678400 seconds, is old enough for a status to be forgotten. Both devices start
  // out equally old, so what happens between the two rounds is their only difference.
  const std::int64_t old = Now() - 31 * 86400;
  const std::string stale = PutStatus(tokyo_, ann, "00000000000000a1", old);
  const std::string refreshed = PutStatus(tokyo_, ann, "00000000000000a2", old);
  // The first sighting only notes the age: both statuses are still returned and no delete is sent.
  EXPECT_EQ(Collect().statuses.size(), 2u);
  EXPECT_TRUE(stores_->deletes.empty());

  clock_.Advance(std::chrono::minutes(15));
  // This device reports again before the second sighting. The decision to erase must therefore
  // rest on the time read in the second round, not on what the first round saw.
  PutStatus(tokyo_, ann, "00000000000000a2", Now());
  const fleetMembersCache second = Collect();
  EXPECT_THAT(Devices(second), ElementsAre(tokyo_ + "/00000000000000a2"));
  EXPECT_FALSE(stores_->stores[tokyo_].contains(stale));
  EXPECT_TRUE(stores_->stores[tokyo_].contains(refreshed));
}

TEST_F(FleetCollectorTest, ChangedAtIsKeptWhileTheReportTimeStaysTheSame) {
  const adminMember ann = AddMembers({"ann"})[0];
  PutStatus(tokyo_, ann, "00000000000000a1", Now() - 100);
  // changed_at is the collector's own time when it first saw a given report time, not the report
  // time itself, which here is 100 seconds earlier.
  const std::int64_t first_seen = Now();
  Collect();
  clock_.Advance(std::chrono::minutes(15));
  // With T as the first collection, the second runs at T + 900 and finds the same report time, so
  // changed_at stays T. After the new status below, stamped T + 895, it becomes T + 900.
  EXPECT_EQ(Collect().statuses[0].changed_at, first_seen);
  PutStatus(tokyo_, ann, "00000000000000a1", Now() - 5);
  EXPECT_EQ(Collect().statuses[0].changed_at, Now());
}

TEST_F(FleetCollectorTest, AServerNotReadKeepsItsStatusesAndARemovedServerLosesThem) {
  const adminMember ann = AddMembers({"ann"})[0];
  PutStatus(tokyo_, ann, "00000000000000a1", Now());
  PutStatus(osaka_, ann, "00000000000000a2", Now());
  EXPECT_EQ(Collect().statuses.size(), 2u);

  // osaka fails, and tokyo is no longer in the configuration: both keep their statuses.
  stores_->list_failure.emplace(osaka_, base::Error("connection refused"));
  // Only the configuration changes: the administrator record still lists tokyo. That is why tokyo
  // counts as skipped rather than removed, and keeps its statuses.
  WriteConfig("servers:\n    - name: osaka\n      link: " + RealityLink(kAdminUser, "osaka.example") + "\n");
  base::LogCapture log;
  fleetMembersCache cache = Collect();
  EXPECT_THAT(Devices(cache), UnorderedElementsAreArray({tokyo_ + "/00000000000000a1", osaka_ + "/00000000000000a2"}));
  // The cache lists these servers by name, while the log lines checked below carry their ids.
  EXPECT_THAT(cache.unreachable_servers, UnorderedElementsAreArray({"tokyo", "osaka"}));
  EXPECT_THAT(log.Messages(),
              Contains(fmt::format("guardian_fleet_collect_skipped server={} reason=not_in_config", tokyo_)));
  EXPECT_THAT(log.Messages(), Contains(fmt::format("guardian_fleet_collect_failed server={} err=connection refused",
                                                   osaka_)));

  // A store too old to list, and a Core that cannot relay: their own lists, statuses kept.
  stores_->list_failure.clear();
  // The clear above has to come first, because emplace leaves an existing key alone and osaka
  // would keep its "connection refused" error.
  stores_->list_failure.emplace(osaka_, base::Error(coreapi::ErrBlobStoreTooOld));
  WriteConfig(FleetConfig());
  stores_->list_failure.emplace(tokyo_, base::Error(coreapi::ErrBlobViaUnsupported));
  cache = Collect();
  EXPECT_EQ(cache.statuses.size(), 2u);
  // Each of the two errors puts the server in a list of its own, apart from unreachable_servers,
  // so that the view can tell an old store from a server that did not answer.
  EXPECT_THAT(cache.stale_servers, ElementsAre("osaka"));
  EXPECT_THAT(cache.core_too_old_servers, ElementsAre("tokyo"));

  // osaka leaves the fleet: its statuses go at the next collection.
  stores_->list_failure.clear();
  adminState state = State();
  // osaka is the last server, so this takes it out of the administrator record while the
  // configuration still names it. Membership in the record is what decides whether old statuses
  // are kept.
  state.servers.pop_back();
  Save(state);
  EXPECT_THAT(Devices(Collect()), ElementsAre(tokyo_ + "/00000000000000a1"));
}

TEST_F(FleetCollectorTest, ABlobSealedWithAnotherMembersKeyIsLoggedSkippedAndLeft) {
  auto members = AddMembers({"ann", "bob"});
  // The blob sits under ann's prefix but is sealed with bob's key, so it is listed as hers and
  // then fails to open.
  const std::string forged = PutStatus(tokyo_, members[0], "00000000000000f1", Now(), 1, &members[1].key);
  auto id = fleet::NewDiagBlobID(members[0].key);
  ASSERT_TRUE(id);
  // The same mismatch for a report: the id comes from ann's key and the seal from bob's.
  stores_->stores[tokyo_][*id] = *fleet::SealReport(*id, fleet::Diagnostic{.id = *id}, members[1].key);
  base::LogCapture log;
  EXPECT_THAT(Collect().statuses, IsEmpty());
  EXPECT_THAT(log.Messages(), Contains(fmt::format("guardian_fleet_collect_unreadable server={} member=\"ann\"", tokyo_)));
  EXPECT_THAT(log.Messages(),
              Contains(fmt::format("guardian_fleet_collect_report_unreadable server={} member=\"ann\"", tokyo_)));
  // A blob that cannot be opened is not erased either, so both remain on the store after the
  // round.
  EXPECT_TRUE(stores_->stores[tokyo_].contains(forged));
  EXPECT_TRUE(stores_->stores[tokyo_].contains(*id));
  EXPECT_THAT(storedReportIDs(config_path_), IsEmpty());
}

TEST_F(FleetCollectorTest, DeletedAndEvictedReportsAreErasedWhereverTheyAreListed) {
  const adminMember ann = AddMembers({"ann"})[0];
  const std::string deleted = PutReport(tokyo_, ann);
  // The same report id now lies on two servers, and one round has to erase both copies.
  stores_->stores[osaka_][deleted] = stores_->stores[tokyo_][deleted];
  const std::string evicted = PutReport(osaka_, ann);
  reportDeletes book;
  // Both servers still owe an erase, so pending must be empty after a round that reaches both.
  book.deleted[deleted] = {.at = Now(), .pending = {tokyo_, osaka_}};
  // Starting at 2 makes the reset visible: a count that was merely left alone would still read 2
  // at the end.
  book.evicted_reports[evicted] = {.at = Now(), .source = osaka_, .misses = 2};
  ASSERT_TRUE(saveReportDeletes(config_path_, book));
  Collect();
  EXPECT_TRUE(stores_->stores[tokyo_].empty());
  EXPECT_TRUE(stores_->stores[osaka_].empty());
  EXPECT_THAT(storedReportIDs(config_path_), IsEmpty());
  auto after = loadReportDeletes(config_path_);
  ASSERT_TRUE(after);
  // The entry itself outlives its last erase. at() would throw if the book had dropped it together
  // with the pending servers.
  EXPECT_THAT(after->deleted.at(deleted).pending, IsEmpty());
  // Found listed again: its misses start over.
  EXPECT_EQ(after->evicted_reports.at(evicted).misses, 0);
}

TEST_F(FleetCollectorTest, TheLoopWaitsAMinuteCollectsEveryQuarterHourAndSkipsABusySlot) {
  AddMembers({"ann"});
  const base::Context ctx = base::Context::Background();
  // With one member, a collection makes one list call per server, so the count grows by two each
  // time.
  auto collections = [&] { return stores_->lists.size(); };
  collector_->start();
  collector_->step(ctx);
  EXPECT_EQ(collections(), 0u);  // never within 60 s of the start
  clock_.Advance(std::chrono::seconds(60));
  collector_->step(ctx);
  EXPECT_EQ(collections(), 2u);  // both servers
  clock_.Advance(std::chrono::minutes(14));
  collector_->step(ctx);
  EXPECT_EQ(collections(), 2u);
  clock_.Advance(std::chrono::minutes(1));
  // The tick at 16 minutes after the start is due but finds the slot taken. It still counts as the
  // start of a new period: the tick at 17 minutes does nothing and the one at 31 minutes collects.
  ASSERT_TRUE(collector_->slot().tryTake());  // a members request is collecting
  collector_->step(ctx);
  collector_->slot().give();
  clock_.Advance(std::chrono::minutes(1));
  collector_->step(ctx);
  EXPECT_EQ(collections(), 2u);  // the skipped one waits a whole period
  clock_.Advance(std::chrono::minutes(14));
  collector_->step(ctx);
  EXPECT_EQ(collections(), 4u);

  // Protection off: nothing, and the cache keeps its content; back on: the next tick collects.
  const std::string cache_before = *base::ReadFile(collector_->cachePath());
  protected_ = false;
  clock_.Advance(std::chrono::minutes(20));
  collector_->step(ctx);
  EXPECT_EQ(collections(), 4u);
  // The bytes are compared, so even rewriting the cache with an emptied or restamped copy would
  // fail.
  EXPECT_EQ(*base::ReadFile(collector_->cachePath()), cache_before);
  protected_ = true;
  clock_.Advance(std::chrono::seconds(60));
  collector_->step(ctx);
  EXPECT_EQ(collections(), 6u);
}

TEST_F(FleetCollectorTest, AFaultInACollectionIsLoggedWithItsStackAndTheLoopGoesOn) {
  AddMembers({"ann"});
  // Each tick finds a quarter of an hour gone, so that every tick collects.
  auto throwing = std::make_shared<fleetCollector>(fleetCollectorOptions{
      .configPath = config_path_,
      .isProtected =
          [this] {
            // Advancing the clock inside this callback works because the loop asks for protection
            // on its ticks. 16 minutes exceeds both the initial minute and the quarter hour
            // between collections.
            clock_.Advance(std::chrono::minutes(16));
            return true;
          },
      .clock = &clock_,
      .poll = std::chrono::milliseconds(5),
      .source = [](const base::Context&, const config::Config&) -> std::shared_ptr<blobSource> {
        throw std::runtime_error("boom");
      },
  });
  base::LogCapture log;
  // This timeout runs in real time, unlike clock_, and ends Run. At a poll of 5 ms it leaves room
  // for far more than the two faults required below.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  throwing->Run(ctx);
  cancel();
  std::size_t panics = 0;
  for (const std::string& message : log.Messages()) {
    if (!message.starts_with("guardian_fleet_collect_panicked recovered=")) continue;
    EXPECT_THAT(message, ::testing::HasSubstr("boom"));
    // The line break shows that a stack follows the message on the same log entry.
    EXPECT_THAT(message, ::testing::HasSubstr("\n"));
    ++panics;
  }
  // The slot came back after each fault: the next collection could run.
  EXPECT_GE(panics, 2u);
  // A slot still held after Run returned would block every later collection, including those asked
  // for through members.
  EXPECT_TRUE(throwing->slot().tryTake());
}

TEST_F(FleetCollectorTest, MembersCollectsWhenAskedOrStaleAndOnlyWhileProtected) {
  const adminMember ann = AddMembers({"ann"})[0];
  // The status carries the record's current version, which is what makes the device "up_to_date"
  // below.
  PutStatus(tokyo_, ann, "00000000000000a1", Now(), State().version);
  const base::Context ctx = base::Context::Background();

  // Protection off and no cache: the view comes from admin.json alone.
  protected_ = false;
  auto off = collector_->members(ctx, true);
  ASSERT_TRUE(off);
  EXPECT_TRUE(stores_->lists.empty());
  EXPECT_EQ(off->CollectedAt, 0);
  ASSERT_EQ(off->MemberViews.size(), 1u);
  EXPECT_THAT(off->MemberViews[0].Devices, IsEmpty());

  protected_ = true;
  // No refresh is asked for, but there is no cache yet, so this call has to collect.
  auto first = collector_->members(ctx, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(stores_->lists.size(), 2u);
  ASSERT_EQ(first->MemberViews[0].Devices.size(), 1u);
  EXPECT_EQ(first->MemberViews[0].Devices[0].State, "up_to_date");
  EXPECT_EQ(first->CollectedAt, Now());

  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(collector_->members(ctx, false));
  EXPECT_EQ(stores_->lists.size(), 2u);  // the cache is fresh
  ASSERT_TRUE(collector_->members(ctx, true));
  EXPECT_EQ(stores_->lists.size(), 4u);  // refresh collects anyway

  // Protection off with refresh: the old cache, however old.
  protected_ = false;
  clock_.Advance(std::chrono::hours(1));
  auto cached = collector_->members(ctx, true);
  ASSERT_TRUE(cached);
  EXPECT_EQ(stores_->lists.size(), 4u);
  // The same cached status read "up_to_date" before. Device states are worked out at each call
  // from the current time, not stored with the cache.
  EXPECT_EQ(cached->MemberViews[0].Devices[0].State, "offline");

  // The slot held elsewhere until the context ends: the cache found then.
  protected_ = true;
  ASSERT_TRUE(collector_->slot().tryTake());
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The caller waits for the slot until its context ends after 50 ms, then gets the cached view
  // rather than an error. The unchanged list count shows that it never collected.
  auto waited = collector_->members(short_ctx, true);
  cancel();
  collector_->slot().give();
  ASSERT_TRUE(waited);
  EXPECT_EQ(stores_->lists.size(), 4u);
}

TEST_F(FleetCollectorTest, TheMembersActionAnswers) {
  fleetMembersFunc members = [this](const base::Context& ctx, bool refresh) {
    return collector_->members(ctx, refresh);
  };
  AddMembers({"ann"});
  auto ok = Parsed(fleetMembersAction(base::Context::Background(), false, members));
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["member_views"][0]["name"], "ann");
  EXPECT_TRUE(ok.body["member_views"][0]["devices"].is_array());

  // A record that is absent and one that is damaged must differ: the first answers 409 with its
  // own code, the second, written further down, a plain 500.
  std::filesystem::remove(admin_path_);
  auto none = Parsed(fleetMembersAction(base::Context::Background(), false, members));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.raw, "{\"code\":\"fleet_not_initialized\"}\n");

  WriteRecordFile("{");
  auto broken = Parsed(fleetMembersAction(base::Context::Background(), false, members));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body["code"], "fleet_failed");
}

TEST_F(FleetCollectorTest, ADamagedMembersViewCountsAsNoCache) {
  const adminMember ann = AddMembers({"ann"})[0];
  PutStatus(tokyo_, ann, "00000000000000a1", Now());
  Collect();
  // Three kinds of damage: JSON cut short, a well-formed cache with a zero collection time, and
  // statuses of the wrong type.
  for (const std::string text : {"{", "{\"collected_at\":0,\"statuses\":[]}", "{\"statuses\":\"x\"}"}) {
    ASSERT_TRUE(base::WriteFileAtomic(collector_->cachePath(), text, {.mode = 0600}));
    EXPECT_FALSE(collector_->loadCache()) << text;
  }
  // The next collection starts afresh and rewrites it.
  EXPECT_EQ(Collect().statuses.size(), 1u);
  EXPECT_TRUE(collector_->loadCache());
}

// A suite name of its own lets a test filter run or leave out this costly test separately.
class FleetCollectorCostTest : public CollectorFixture {};

TEST_F(FleetCollectorCostTest, CollectionOverAThousandMembersOnThreeServers) {
  adminState state = State();
  state.servers.push_back({.id = "0123456789abcdef", .name = "hy"});
  std::vector<adminMember> members;
  for (int m = 0; m < 1000; ++m) {
    adminMember member = newAdminMember(fmt::format("member-{:04}", m));
    // The copy comes before the move, which leaves member unusable. The local list later supplies
    // the keys for sealing the statuses.
    members.push_back(member);
    state.members.push_back(std::move(member));
  }
  Save(state);
  for (const adminServer& server : state.servers) {
    for (const adminMember& member : members) {
      for (int d = 0; d < 2; ++d) PutStatus(server.id, member, fmt::format("{:016x}", d), Now());
    }
  }
  const auto start = std::chrono::steady_clock::now();
  fleetMembersCache cache;
  const auto cpu = base::CpuTimeOf([&] { cache = Collect(); });
  const auto wall = std::chrono::steady_clock::now() - start;
  std::printf("collection of 1000 members x 2 devices on 3 servers: %.0f ms wall, %.0f ms CPU\n",
              std::chrono::duration<double, std::milli>(wall).count(),
              std::chrono::duration<double, std::milli>(cpu).count());
  // 3 servers x 1000 members x 2 devices = 6000 statuses.
  EXPECT_EQ(cache.statuses.size(), 6000u);
  // Only processor time is bounded. Wall time depends on what else the machine is running, so it
  // is just printed.
  EXPECT_LT(cpu, kCollectBudget);
}

}  // namespace
}  // namespace trelm::guardian
