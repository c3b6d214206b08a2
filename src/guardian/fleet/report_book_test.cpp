/*
 * Tests the report book against real files in a test folder, first through its own functions and
 * then through fleetReportsAction and whole collection rounds. The fixture supplies the collector,
 * the configuration and server stores in memory that record deletions. Most cases write report
 * files or a deletes file first, run one action, and check both the reply and what is left on
 * disk. The last test measures the CPU time of a large round.
 */
#include "guardian/fleet/report_book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/cpu_time.h"
#include "base/file.h"
#include "coreapi/blob_via.h"
#include "guardian/fleet/collector_fixture.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives 32 lower-case hex digits padded with zeros, the form of a blob id. The padding makes the
// order of the names follow the numbers, so ReportID(1) sorts before ReportID(2).
std::string ReportID(int n) { return fmt::format("{:032x}", n); }

class ReportBookTest : public CollectorFixture {
 protected:
  // Writes the file directly, without a round, so a test can choose received_at and source. The
  // stored member is "ann" whatever the report itself says.
  void Store(int n, std::int64_t received_at, std::string source = "s1", fleet::Diagnostic report = {}) {
    report.id = ReportID(n);
    ASSERT_TRUE(saveStoredReport(config_path_, ReportID(n),
                                 {.member = "ann", .source = std::move(source), .received_at = received_at,
                                  .report = std::move(report)}));
  }
  // The name is a valid id, so the file is listed by storedReportIDs but fails in
  // loadStoredReport.
  void StoreGarbage(int n) {
    ASSERT_TRUE(base::WriteFileAtomic(fleetReportPath(config_path_, ReportID(n)), "not json", {.mode = 0600}));
  }
  // Runs the same code as a request would, with the collector as the book, so status codes and
  // JSON members are checked too.
  FleetReplyBody Action(std::string action, std::string name = "") {
    return Parsed(fleetReportsAction(base::Context::Background(), {.Action = std::move(action), .Name = std::move(name)},
                                     *collector_));
  }
};

// In the second row 250 files exceed the limit of 200, but only 190 load, so none is evicted. In
// the third all 201 times are 1000, and the smaller id decides.
TEST_F(ReportBookTest, EvictionDropsTheOldestBeyondTwoHundredLoadedReports) {
  struct row {
    const char* name;
    int good;
    int garbage;
    bool tie;
    std::vector<std::string> evicted;
  } rows[] = {
      {"201 files: the oldest goes", 201, 0, false, {ReportID(0)}},
      {"250 files of which 60 do not decode: none", 190, 60, false, {}},
      {"equal times at the boundary: the smaller id", 201, 0, true, {ReportID(0)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts with an empty folder; files left by the row before would change the count.
    std::filesystem::remove_all(fleetReportsDir(config_path_));
    // Report i gets the source "server-i", so the check below can tell that the record was filled
    // from the evicted report.
    for (int i = 0; i < r.good; ++i) Store(i, r.tie ? 1000 : 1000 + i, fmt::format("server-{}", i));
    for (int i = 0; i < r.garbage; ++i) StoreGarbage(500 + i);
    reportDeletes book;
    EXPECT_EQ(evictOldReports(config_path_, book, 4242), r.evicted.size());
    std::vector<std::string> evicted;
    for (const auto& [id, record] : book.evicted_reports) {
      evicted.push_back(id);
      EXPECT_EQ(record.at, 4242);
      EXPECT_EQ(record.source, "server-0");
    }
    EXPECT_EQ(evicted, r.evicted);
    // Damaged files stay on disk: the second row must still list 190 + 60 = 250.
    EXPECT_EQ(storedReportIDs(config_path_).size(), static_cast<std::size_t>(r.good + r.garbage) - r.evicted.size());
  }
}

// Each row prunes a book with the single eviction record "e". With a limit of 3, a record at 2
// misses goes when its source is read without it, and one at 1 rises to 2 and stays.
TEST_F(ReportBookTest, PruningSettlesTombstonesAndEvictionMisses) {
  const std::int64_t now = 10'000'000;
  const adminState admin{.servers = {{.id = "s1"}, {.id = "s2"}}};
  struct row {
    const char* name;
    evictedReport record;
    pruneInput round;
    std::optional<std::int64_t> misses;  // none: dropped
    bool changed;
  } rows[] = {
      {"found listed again: misses start over", {.source = "s1", .misses = 2}, {.listed_evicted = {"e"}}, 0, true},
      {"found listed with no misses: unchanged", {.source = "s1"}, {.listed_evicted = {"e"}}, 0, false},
      {"its source read without it", {.source = "s1", .misses = 1}, {.read_servers = {"s1"}}, 2, true},
      {"the third miss drops it", {.source = "s1", .misses = 2}, {.read_servers = {"s1"}}, std::nullopt, true},
      {"another server read: untouched", {.source = "s1", .misses = 1}, {.read_servers = {"s2"}}, 1, false},
      {"no source, any server read", {.misses = 0}, {.read_servers = {"s2"}}, 1, true},
      {"no source, nothing read", {.misses = 0}, {}, 0, false},
      {"a source the fleet no longer has", {.source = "gone"}, {}, std::nullopt, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reportDeletes book;
    book.evicted_reports["e"] = r.record;
    EXPECT_EQ(pruneReportBook(book, r.round, admin, now), r.changed);
    // An empty optional stands for a record that must be gone, which a count of 0 could not
    // express.
    if (r.misses) {
      ASSERT_TRUE(book.evicted_reports.contains("e"));
      EXPECT_EQ(book.evicted_reports["e"].misses, *r.misses);
    } else {
      EXPECT_FALSE(book.evicted_reports.contains("e"));
    }
  }
  // The limit is 30 * 86400 = 2,592,000 seconds, so the cut-off here is 7,408,000. A tombstone of
  // exactly that time stays and one a second older goes. "waiting" dates from 0 but still has a
  // pending server, so it stays as well, although that server is not in the fleet.
  reportDeletes book;
  book.deleted["fresh"] = {.at = now - kTombstoneKeepSeconds};
  book.deleted["old"] = {.at = now - kTombstoneKeepSeconds - 1};
  book.deleted["waiting"] = {.at = 0, .pending = {"removed-server"}};
  EXPECT_TRUE(pruneReportBook(book, {}, admin, now));
  EXPECT_TRUE(book.deleted.contains("fresh"));
  EXPECT_FALSE(book.deleted.contains("old"));
  EXPECT_TRUE(book.deleted.contains("waiting"));
}

TEST_F(ReportBookTest, TheLegacyEvictedTableIsReadAndNeverWritten) {
  // The folder has to be made first because this test writes the deletes file itself, before
  // anything was saved.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("fleet"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(fleetReportDeletesPath(config_path_),
                                    "{\"deleted\":null,\"evicted\":{\"" + ReportID(1) + "\":77,\"" + ReportID(2) +
                                        "\":78},\"evicted_reports\":{\"" + ReportID(2) + "\":{\"at\":5,\"source\":\"s\"}}}",
                                    {.mode = 0600}));
  auto book = loadReportDeletes(config_path_);
  ASSERT_TRUE(book);
  // The first id stands only in the legacy table and gets just its time. The second stands in
  // both, and the newer record with 5 wins over 78. The null "deleted" reads as an empty table.
  EXPECT_EQ(book->evicted_reports.at(ReportID(1)), (evictedReport{.at = 77}));
  EXPECT_EQ(book->evicted_reports.at(ReportID(2)), (evictedReport{.at = 5, .source = "s"}));
  ASSERT_TRUE(saveReportDeletes(config_path_, *book));
  const std::string text = *base::ReadFile(fleetReportDeletesPath(config_path_));
  // The closing quote is part of the search, so "evicted_reports" does not match it.
  EXPECT_EQ(text.find("\"evicted\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"deleted\": {}"), std::string::npos) << text;
  // The mode must be exactly 0600: the owner reads and writes, and nobody else has access.
  EXPECT_EQ(std::filesystem::status(fleetReportDeletesPath(config_path_)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The bell and the escape character vanish without a space, so an escape sequence leaves its
// printable rest, "[31m". A carriage return and line feed give two spaces, one for each. The
// joined emoji stays whole, and the last row counts two code points although they take four bytes.
TEST_F(ReportBookTest, CleanReportTextTable) {
  struct row {
    std::string in;
    std::size_t max;
    std::string out;
  } rows[] = {
      {"a\tb\ac", 200, "a bc"},
      {"line\r\nnext", 200, "line  next"},
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 200, "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      {"\x1b[31mred\x1b[0m", 200, "[31mred[0m"},
      {"left\u202eright\u2066", 200, "leftright"},
      {"  padded \t", 200, "padded"},
      {std::string(300, 's'), 255, std::string(255, 's')},
      {"abc def", 4, "abc "},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
  };
  for (const row& r : rows) EXPECT_EQ(cleanReportText(r.in, r.max), r.out) << r.in;
}

// Report 2 comes first because it was received last, although its own time is the oldest. Reports
// 3 and 1 tie at 100, so their own times, 20 and 10, decide. Report 4 is hidden by its tombstone
// and report 5 does not decode; neither makes the listing fail.
TEST_F(ReportBookTest, SummariesAreCleanAndOrderedNewestFirst) {
  Store(1, 100, "s1", {.device_name = "\x1b]0;evil\a mac", .at = 10, .note = "a\tb\ac",
                        .site = "site\u202eevil", .record_seconds = 1});
  Store(2, 200, "s1", {.at = 5});
  Store(3, 100, "s1", {.at = 20, .record = {{.app = "x"}}});
  Store(4, 100, "s1", {.at = 20});
  StoreGarbage(5);
  reportDeletes book;
  book.deleted[ReportID(4)] = {.at = 1};
  ASSERT_TRUE(saveReportDeletes(config_path_, book));
  auto reply = Action("reports");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  std::vector<std::string> ids;
  for (const auto& summary : reply.body["reports"]) ids.push_back(summary["id"]);
  EXPECT_THAT(ids, ElementsAre(ReportID(2), ReportID(3), ReportID(1)));
  // Index 2 is report 1, the last in the order, which carries the text to be cleaned.
  const auto& first = reply.body["reports"][2];
  EXPECT_EQ(first["note"], "a bc");
  EXPECT_EQ(first["site"], "siteevil");
  EXPECT_EQ(first["device_name"], "]0;evil mac");
  EXPECT_EQ(first["has_record"], true);
  // The member may be absent when it is false, hence the default. Report 3 has no record_seconds
  // but one record entry, which is enough to make it true.
  EXPECT_EQ(reply.body["reports"][0].value("has_record", false), false);
  EXPECT_EQ(reply.body["reports"][1]["has_record"], true);
}

// The report claims the member "forged", while the file was stored for "ann"; the reply must name
// the stored one.
TEST_F(ReportBookTest, ReportGetMarksReadAndRefusesWhatItDoesNotHold) {
  Store(1, 100, "s1", {.member = "forged", .note = "hello"});
  Store(2, 100);
  StoreGarbage(3);
  reportDeletes book;
  book.deleted[ReportID(2)] = {.at = 1};
  ASSERT_TRUE(saveReportDeletes(config_path_, book));

  auto got = Action("report_get", ReportID(1));
  ASSERT_EQ(got.status, 200) << got.raw;
  const auto& report = got.body["report"];
  EXPECT_EQ(report["note"], "hello");
  EXPECT_EQ(report["member"], "ann");
  EXPECT_EQ(report["id"], ReportID(1));
  EXPECT_TRUE(loadStoredReport(config_path_, ReportID(1))->read);

  // The upper-case id and the path are not valid ids, report 2 has a tombstone though its file
  // exists, and report 9 has neither. These look alike from outside, 404. Report 3 exists but does
  // not decode, which is a failure of the book, 500.
  struct row {
    std::string id;
    int status;
  } rows[] = {{fmt::format("{:032X}", 0xabcdef), 404}, {ReportID(2), 404}, {ReportID(9), 404},
              {"../../admin", 404}, {ReportID(3), 500}};
  for (const row& r : rows) EXPECT_EQ(Action("report_get", r.id).status, r.status) << r.id;

  // The report's file is still there, but without the administrator's state the action must answer
  // 409 before it looks at the report.
  std::filesystem::remove(admin_path_);
  auto none = Action("report_get", ReportID(1));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.raw, "{\"code\":\"fleet_not_initialized\"}\n");
}

// With protection off no server may be asked, yet the deletion counts: the file goes, both servers
// become pending, and both are named as unreachable.
TEST_F(ReportBookTest, DeleteWhileUnprotectedTombstonesForEveryServer) {
  protected_ = false;
  Store(1, 100, tokyo_);
  auto deleted = Action("report_delete", ReportID(1));
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body["unreachable_servers"], nlohmann::json::parse("[\"tokyo\",\"osaka\"]"));
  EXPECT_FALSE(std::filesystem::exists(fleetReportPath(config_path_, ReportID(1))));
  EXPECT_THAT(loadReportDeletes(config_path_)->deleted.at(ReportID(1)).pending, ElementsAre(tokyo_, osaka_));
  EXPECT_TRUE(stores_->deletes.empty());
  // Again: the tombstone stands, so it answers 200 and would retry; neither file nor tombstone: 404.
  EXPECT_EQ(Action("report_delete", ReportID(1)).status, 200);
  // Report 2 was never stored, so there is nothing to put a tombstone on.
  EXPECT_EQ(Action("report_delete", ReportID(2)).status, 404);
  EXPECT_EQ(Action("reports").body.value("reports", nlohmann::json::array()).size(), 0u);
}

TEST_F(ReportBookTest, DeleteErasesWhereItCanAndNamesTheRest) {
  const adminMember ann = AddMembers({"ann"})[0];
  const std::string id = PutReport(tokyo_, ann);
  // The same blob is placed on a second server, so one erasure can succeed while the other fails.
  stores_->stores[osaka_][id] = stores_->stores[tokyo_][id];
  adminState state = State();
  // This server is in the administrator's state but not in the configuration, so it becomes
  // pending without ever being asked.
  state.servers.push_back({.id = "00000000000000ff", .name = "nowhere"});
  Save(state);
  Collect();
  ASSERT_THAT(storedReportIDs(config_path_), ElementsAre(id));
  // The store's error is wrapped in more text, so the test also covers that base::Is finds it
  // inside and osaka lands in stale_servers.
  stores_->delete_failure.emplace(osaka_, base::Errorf("{} (it refused DELETE)", base::Error(coreapi::ErrBlobStoreTooOld)));
  auto deleted = Action("report_delete", id);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body["stale_servers"], nlohmann::json::parse("[\"osaka\"]"));
  EXPECT_EQ(deleted.body["unreachable_servers"], nlohmann::json::parse("[\"nowhere\"]"));
  EXPECT_FALSE(deleted.body.contains("core_too_old_servers"));
  EXPECT_FALSE(stores_->stores[tokyo_].contains(id));
  // Tokyo erased its copy and is struck off. The server that refused and the one that was not
  // asked stay pending.
  EXPECT_THAT(loadReportDeletes(config_path_)->deleted.at(id).pending, ElementsAre(osaka_, "00000000000000ff"));
  // The server not in the configuration was never asked.
  for (const auto& call : stores_->deletes) EXPECT_NE(call.server, "00000000000000ff");

  // A later round erases it where the store lets it, and never stores it again.
  stores_->delete_failure.clear();
  // The round takes the id from the tombstone's pending list. Osaka now lets it go, and the report
  // must not be filed again on the way.
  Collect();
  EXPECT_FALSE(stores_->stores[osaka_].contains(id));
  EXPECT_THAT(loadReportDeletes(config_path_)->deleted.at(id).pending, ElementsAre("00000000000000ff"));
  EXPECT_THAT(storedReportIDs(config_path_), IsEmpty());
}

TEST_F(ReportBookTest, ADamagedBookStoresNothingAndFailsTheActionsThatNeedIt) {
  const adminMember ann = AddMembers({"ann"})[0];
  PutReport(tokyo_, ann);
  ASSERT_TRUE(base::MkdirAll(dir_.Join("fleet"), 0700));
  // The file is valid JSON, but "deleted" is an array where an object is needed, so the book does
  // not load.
  ASSERT_TRUE(base::WriteFileAtomic(fleetReportDeletesPath(config_path_), "{\"deleted\":[]}", {.mode = 0600}));
  Collect();
  EXPECT_THAT(storedReportIDs(config_path_), IsEmpty());
  EXPECT_EQ(Action("reports").status, 500);
  // The damaged file must be left byte for byte as it was, so that the round does not replace it
  // with an empty book.
  EXPECT_EQ(*base::ReadFile(fleetReportDeletesPath(config_path_)), "{\"deleted\":[]}");
}

class ReportBookCostTest : public ReportBookTest {};

// Builds a full folder of 200 reports and 1,000 tombstones that each wait for two servers. The
// round erases all 1,000 on one server and brings one new report, so storing, eviction, striking
// and saving are all exercised together.
TEST_F(ReportBookCostTest, RoundWithTwoHundredReportsAndAThousandTombstones) {
  adminState admin = State();
  for (int i = 0; i < 200; ++i) Store(i, 1000 + i, tokyo_, {.note = std::string(400, 'n')});
  reportDeletes book;
  for (int i = 0; i < 1000; ++i) book.deleted[ReportID(10'000 + i)] = {.at = Now(), .pending = {tokyo_, osaka_}};
  ASSERT_TRUE(saveReportDeletes(config_path_, book));
  collectRound round;
  for (int i = 0; i < 1000; ++i) round.Erased[tokyo_].push_back(ReportID(10'000 + i));
  // This report is received at the present time, far later than 1000 to 1199, so report 0 is the
  // oldest of the 201 and has to go.
  round.Reports.push_back({.Member = "ann", .Source = tokyo_, .Report = {.id = ReportID(300)}});
  // CPU time is measured instead of elapsed time, so waiting for the disk or for other processes
  // weighs less on the limit. The three calls are loading the book, filing the round and listing
  // the result.
  const auto cpu = base::CpuTimeOf([&] {
    (void)collector_->loadReportBook();
    collector_->storeRound(round, admin);
    ASSERT_TRUE(collector_->reportSummaries());
  });
  const auto size = std::filesystem::file_size(fleetReportDeletesPath(config_path_));
  std::printf("round with 200 reports and 1000 tombstones: %.1f ms CPU; report-deletes.json %ju bytes\n",
              std::chrono::duration<double, std::milli>(cpu).count(), static_cast<std::uintmax_t>(size));
  EXPECT_LT(cpu, std::chrono::milliseconds(500));
  // 201 files: the oldest went; every tombstone lost tokyo.
  EXPECT_EQ(storedReportIDs(config_path_).size(), 200u);
  auto after = loadReportDeletes(config_path_);
  // The first tombstone stands for the rest: tokyo is struck off and osaka remains.
  EXPECT_THAT(after->deleted.at(ReportID(10'000)).pending, ElementsAre(osaka_));
  EXPECT_TRUE(after->evicted_reports.contains(ReportID(0)));
}

}  // namespace
}  // namespace trelm::guardian
