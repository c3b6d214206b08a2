/*
 * Runs the fan-out store against a real file in a temporary directory and a hand-moved clock, then
 * compares the exact JSON left on disk, the summary and the log. The fixture tests mostly go
 * through record and then flush or maybeFlush before looking at the file, because record alone
 * leaves the disk unchanged. A test that needs an existing file plants it before the first call
 * that makes the store load. The file-reading tests skip the store and hand text straight to the
 * parser, comparing the entries it read or its full error message.
 */
#include "guardian/apps/fanout_store.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_syntax.h"
#include "base/json_writer.h"
#include "guardian/apps/test_text.h"
#include "guardian/process/test_support.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using appattr::FanoutCount;

// Twenty past ten UTC, so FanoutHour has minutes to drop: kHour is 10:00 of that day, 1772359200,
// the number spelled out in the expected JSON below.
const base::TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h + 20min;
const std::int64_t kHour = appattr::FanoutHour(kStart);
constexpr std::int64_t kDay = 24 * 3600;

// Declaration order matters: path is built from dir, and store holds a reference to clock, so both
// must be constructed before it and outlive it. The constructor does not load the file, which lets
// a test body still plant one.
struct StoreFixture : ::testing::Test {
  base::TempDir dir;
  std::string path = dir.Join("app-fanout.json");
  base::ManualClock clock{kStart};
  appFanoutStore store{path, clock};

  // The result is dereferenced unchecked, so the file must exist when this is called.
  std::string File() const { return *base::ReadFile(path); }
  // ASSERT_TRUE returns from the function it stands in, so this helper has to return void, and a
  // failed write ends the helper but not the calling test.
  void WriteFile(std::string_view text) const { ASSERT_TRUE(base::WriteFileAtomic(path, text)); }
};

TEST_F(StoreFixture, RecordKeepsTheHighestCountOfEachHour) {
  ASSERT_TRUE(store.record("domain", {{"A", "A", false, kHour, 10}}));
  ASSERT_TRUE(store.record("domain", {{"A", "A", false, kHour, 4}}));     // lower: kept 10
  ASSERT_TRUE(store.record("ip", {{"A", "A", false, kHour, 3}}));
  ASSERT_TRUE(store.record("ip", {{"A", "A", false, kHour, 7}}));         // higher replaces
  // Three entries that must be ignored without failing the call. That B is absent from the file
  // shows that a zero count does not even create an application.
  ASSERT_TRUE(store.record("domain", {{"A", "A", false, kHour - 31 * kDay, 9},  // too old
                                      {"", "x", false, kHour, 9},              // no key
                                      {"B", "B", true, kHour, 0}}));           // no count
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(File(), R"({"version":1,"apps":[{"app_key":"A","app_name":"A","is_background":false,)"
                    R"("domain":{"1772359200":10},"ip":{"1772359200":7}}]})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreFixture, RecordRefusesAnUnknownSeriesAndA1025thApplication) {
  // The mode is checked even when there are no counts to store.
  auto refused = store.record("x", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown fanout series \"x\"");
  std::vector<FanoutCount> counts;
  // The bound is inclusive, so this makes 1025 entries, app0000 to app1024, and the last one meets
  // a full store.
  for (std::size_t i = 0; i <= maxFanoutApps; ++i) {
    counts.push_back({fmt::format("app{:04}", i), "n", false, kHour, 1});
  }
  // A full store is no error: the call succeeds and the application beyond the limit is left out.
  ASSERT_TRUE(store.record("domain", counts));
  // The name and flag of a known application still change.
  ASSERT_TRUE(store.record("ip", {{"app0000", "renamed", true, kHour, 2}, {"app1024", "n", false, kHour, 2}}));
  ASSERT_TRUE(store.flush());
  const std::string file = File();
  // Each entry writes its key field once, so counting the field name counts the applications.
  EXPECT_EQ(testing::Occurrences(file, "\"app_key\""), static_cast<int>(maxFanoutApps));
  EXPECT_EQ(testing::Occurrences(file, "app1024"), 0);
  EXPECT_NE(file.find(R"({"app_key":"app0000","app_name":"renamed","is_background":true,)"),
            std::string::npos);
}

TEST_F(StoreFixture, PrunesOldHoursAtLoadAndAtWrite) {
  // Four entries, each for one rule: Old has only an hour past the retention, the second has an
  // empty key, and Kept comes twice, where the later entry replaces the earlier one whole, name
  // included. The foreign version number 7 is accepted and comes back as 1.
  WriteFile(fmt::format(R"({{"version":7,"apps":[)"
                        R"({{"app_key":"Old","app_name":"Old","domain":{{"{}":5}}}},)"
                        R"({{"app_key":"","app_name":"dropped","domain":{{"{}":5}}}},)"
                        R"({{"app_key":"Kept","app_name":"first","ip":{{"{}":1}}}},)"
                        R"({{"app_key":"Kept","app_name":"Kept","ip":{{"{}":6,"{}":8}}}}]}})",
                        kHour - 31 * kDay, kHour, kHour, kHour - 30 * kDay, kHour));
  // Loading pruned the 31-day-old hours and the entry left without any; the flush writes.
  ASSERT_TRUE(store.record("domain", {}));
  // Record was given no counts, so what makes the store dirty here is the pruning done at load.
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(File(), fmt::format(R"({{"version":1,"apps":[{{"app_key":"Kept","app_name":"Kept",)"
                                R"("is_background":false,"ip":{{"{}":6,"{}":8}}}}]}})",
                                kHour - 30 * kDay, kHour));
  // An hour later the oldest kept hour is past the retention too: the write drops it.
  clock.Advance(1h);
  // Nothing was recorded since the last write, so the file can change only if the prune runs
  // before the store decides whether it is dirty. The limit moves from kHour - 30 days, which was
  // still kept, to one hour later.
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(File(), fmt::format(R"({{"version":1,"apps":[{{"app_key":"Kept","app_name":"Kept",)"
                                R"("is_background":false,"ip":{{"{}":8}}}}]}})",
                                kHour));
}

TEST_F(StoreFixture, FlushWaitsFiveMinutesOrTheNextHour) {
  // From 10:40 the steps up to 10:45 stay inside one hour, so only the five-minute rule can
  // release the second write.
  clock.Set(std::chrono::sys_seconds{std::chrono::seconds(kHour)} + 40min);
  ASSERT_TRUE(store.record("domain", {{"A", "A", false, kHour, 1}}));
  ASSERT_TRUE(store.maybeFlush());  // the first write goes at once
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto written = [&] { return File().find("\"1772359200\":2") != std::string::npos; };

  clock.Advance(3min);
  ASSERT_TRUE(store.record("domain", {{"A", "A", false, kHour, 2}}));
  ASSERT_TRUE(store.maybeFlush());
  EXPECT_FALSE(written());
  // Now 10:44:59, one second short of five minutes after the write at 10:40.
  clock.Advance(1min + 59s);
  ASSERT_TRUE(store.maybeFlush());
  EXPECT_FALSE(written());
  clock.Advance(1s);  // five minutes after the write
  ASSERT_TRUE(store.maybeFlush());
  EXPECT_TRUE(written());

  // A change 3 minutes after a write near the end of the hour goes at the next hour.
  clock.Set(std::chrono::sys_seconds{std::chrono::seconds(kHour)} + 58min);
  // At 10:58 the last write is 13 minutes old, so this change goes out at once and restarts the
  // wait.
  ASSERT_TRUE(store.record("domain", {{"A", "A", false, kHour, 3}}));
  ASSERT_TRUE(store.maybeFlush());
  clock.Advance(3min);  // 01 past the next hour, 3 minutes after the write
  ASSERT_TRUE(store.record("domain", {{"A", "A", false, kHour, 4}}));
  ASSERT_TRUE(store.maybeFlush());
  // The count belongs to the hour before, yet it is written: what matters is that the clock has
  // entered a new hour since the last write, not which hour changed.
  EXPECT_NE(File().find("\"1772359200\":4"), std::string::npos);
}

// Each application stands for one outcome: Spiky is judged against its own history, bg and Busy
// against the background threshold of 300, and Quiet gets no flag despite its 900, as it is
// neither in the background nor has a history.
TEST_F(StoreFixture, SummaryOrdersFlagsByCountAppAndMode) {
  std::vector<FanoutCount> domain;
  std::vector<FanoutCount> ip;
  // Hours 2 to 25 before kHour make 24 hours of history, just enough for baseline_min_hours.
  for (int h = 2; h < 26; ++h) {
    domain.push_back({"Spiky", "Spiky", false, kHour - 3600 * h, 10});
    ip.push_back({"Spiky", "Spiky", false, kHour - 3600 * h, 10});
  }
  domain.push_back({"Spiky", "Spiky", false, kHour, 400});
  ip.push_back({"Spiky", "Spiky", false, kHour, 400});
  domain.push_back({"bg", "", true, kHour, 400});         // named by its key
  domain.push_back({"Busy", "Busy", true, kHour, 900});
  domain.push_back({"Quiet", "Quiet", false, kHour, 900});  // foreground, no history
  ASSERT_TRUE(store.record("domain", domain));
  ASSERT_TRUE(store.record("ip", ip));
  const auto summary = store.summary();
  // Busy leads with 900. The three counts of 400 are then ordered by application and mode: "Spiky"
  // comes before "bg" because capitals sort before small letters in byte order, and domain comes
  // before ip.
  EXPECT_EQ(*base::json::Encode(appattr::ToJson(summary)),
            R"({"tracked":true,"flags":[)"
            R"({"app":"Busy","mode":"domain","hour_unix":1772359200,"count":900,"reason":"background","threshold":300},)"
            R"({"app":"Spiky","mode":"domain","hour_unix":1772359200,"count":400,"reason":"spike","threshold":100,"baseline":10},)"
            R"({"app":"Spiky","mode":"ip","hour_unix":1772359200,"count":400,"reason":"spike","threshold":100,"baseline":10},)"
            R"({"app":"bg","mode":"domain","hour_unix":1772359200,"count":400,"reason":"background","threshold":300}],)"
            R"("background_threshold":300,"baseline_min_hours":24})");
}

TEST_F(StoreFixture, NoFileIsTrackedWithNoFlagsAndWritesNothing) {
  EXPECT_EQ(*base::json::Encode(appattr::ToJson(store.summary())),
            R"({"tracked":true,"flags":[],"background_threshold":300,"baseline_min_hours":24})");
  // With no file and nothing recorded the store is not dirty, so even an explicit flush creates no
  // file.
  ASSERT_TRUE(store.flush());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StoreFixture, ADamagedFileIsLoggedOnceAndReplacedAtTheNextWrite) {
  // Only the first text is not JSON at all. The others parse but break the shape: an hour that is
  // no number, a count in quotes, and an object where the list belongs.
  const std::vector<std::string> damaged = {
      "not json",
      R"({"version":1,"apps":[{"app_key":"A","domain":{"ten":5}}]})",
      R"({"version":1,"apps":[{"app_key":"A","domain":{"1772359200":"5"}}]})",
      R"({"version":1,"apps":{}})",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    WriteFile(text);
    // A new store for each text, because the fixture's store would keep what it loaded the first
    // time.
    appFanoutStore fresh(path, clock);
    testing::CapturedLog log;
    const auto summary = fresh.summary();
    EXPECT_TRUE(summary.Tracked);
    EXPECT_TRUE(summary.Flags.empty());
    // Further calls after the first load must not read the damaged file again, or the log line
    // would appear more than once.
    ASSERT_TRUE(fresh.record("domain", {}));
    (void)fresh.summary();
    EXPECT_EQ(testing::Occurrences(log.Text(), "guardian_app_fanout_unreadable_restarting err="), 1);
    EXPECT_EQ(File(), text);  // kept until a write
    // The first real count makes the store dirty, so the flush replaces the damaged text with a
    // file holding just this entry.
    ASSERT_TRUE(fresh.record("domain", {{"A", "A", false, kHour, 1}}));
    ASSERT_TRUE(fresh.flush());
    EXPECT_EQ(File(), R"({"version":1,"apps":[{"app_key":"A","app_name":"A","is_background":false,)"
                      R"("domain":{"1772359200":1}}]})");
  }
}

// The entries read, one line each: key, name, background flag, then both series.
std::string Shown(const std::map<std::string, appFanoutEntry>& apps) {
  std::string shown;
  for (const auto& [key, entry] : apps) {
    shown += fmt::format("{}|{}|{}|", key, entry.AppName, entry.IsBackground);
    for (const FanoutSeries* series : {&entry.Domain, &entry.IP}) {
      for (const auto& [hour, count] : *series) shown += fmt::format("{}:{},", hour, count);
      shown += '|';
    }
    shown += '\n';
  }
  return shown;
}

TEST(AppFanoutFileReading, AKeyWrittenTwiceCountsOnceAsItsLaterValue) {
  // The cases also fix what null means: a null document or list element adds nothing, a null field
  // keeps its default, and a null count reads as 0. A faulty value does no harm when a later one
  // of the same key replaces it, as with "app_key":5 before "B". A repeated series replaces the
  // earlier one instead of merging, so hours 9 and 8 vanish when the second "ip" holds 6 and 5.
  const struct {
    const char* text;
    const char* read;
  } cases[] = {
      {"null", ""},
      {R"({"version":{"x":[[1]]},"apps":[null,{"app_key":"A","app_name":null,"is_background":null,)"
       R"("domain":{"5":null},"ip":null,"extra":[{"deep":[true]}]}]})",
       "A||false|5:0,||\n"},
      {R"({"apps":[{"app_key":5,"app_key":"B","app_name":"b","is_background":true,"domain":{"7":"x","7":3}}]})",
       "B|b|true|7:3,||\n"},
      {R"({"apps":"x","apps":[{"app_key":"A","ip":{"9":2,"8":1},"ip":{"6":1,"5":4}}]})", "A||false||5:4,6:1,|\n"},
      {R"({"apps":[{"app_key":"A","domain":{"9":1,"8":2,"9":3}}]})", "A||false|8:2,9:3,||\n"},
      // Two spellings of one hour: the first in key order stands.
      {R"({"apps":[{"app_key":"A","ip":{"10":2,"010":5}}]})", "A||false||10:5,|\n"},
      {R"({"apps":[{"app_key":"A","app_name":"first"},{"app_key":"A","app_name":"second"},{"app_key":""}]})",
       "A|second|false|||\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = detail::ParseAppFanoutFile(c.text);
    ASSERT_TRUE(read) << read.error().message();
    // Both maps are ordered, so the hours come out ascending whatever their order in the text.
    EXPECT_EQ(Shown(*read), c.read);
  }
}

TEST(AppFanoutFileReading, AFaultIsNamedAsTheStrictReaderNamesIt) {
  // The search for elements that are no objects covers the whole list before any field is judged,
  // so [{"app_key":1},2] reports the 2. After that the elements go in turn: in the last case the
  // bad domain of the first is named, not the bad key of the second. 9223372036854775808 is one
  // more than an int64 can hold.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type appFanoutFile"},
      {R"("store")", "json: cannot unmarshal string into Go value of type appFanoutFile"},
      {R"({"apps":{}})", "json: cannot unmarshal object into Go struct field appFanoutFile.apps of type []appFanoutEntry"},
      {R"({"apps":[1]})", "json: cannot unmarshal number into Go struct field appFanoutFile.apps of type appFanoutEntry"},
      {R"({"apps":[{"app_name":[]}]})",
       "json: cannot unmarshal array into Go struct field appFanoutFile.apps.app_name of type string"},
      {R"({"apps":[{"is_background":"yes"}]})",
       "json: cannot unmarshal string into Go struct field appFanoutFile.apps.is_background of type bool"},
      {R"({"apps":[{"domain":true}]})",
       "json: cannot unmarshal bool into Go struct field appFanoutFile.apps.domain of type map[int64]int64"},
      {R"({"apps":[{"ip":{"ten":5}}]})", R"(json: cannot unmarshal number "ten" into Go value of type int64)"},
      {R"({"apps":[{"ip":{"":5}}]})", R"(json: cannot unmarshal number "" into Go value of type int64)"},
      {R"({"apps":[{"ip":{"1":1.5}}]})",
       "json: cannot unmarshal number 1.5 into Go struct field appFanoutFile.apps.ip of type int64"},
      {R"({"apps":[{"ip":{"1":9223372036854775808}}]})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field appFanoutFile.apps.ip of type int64"},
      {R"({"apps":[{"domain":{"1":{"n":1}}}]})",
       "json: cannot unmarshal object into Go struct field appFanoutFile.apps.domain of type int64"},
      // Of several faults: an element that is no object first, then the fields in their order,
      // the hours in key order.
      {R"({"apps":[{"app_key":1},2]})",
       "json: cannot unmarshal number into Go struct field appFanoutFile.apps of type appFanoutEntry"},
      {R"({"apps":[{"ip":"x","app_key":1}]})",
       "json: cannot unmarshal number into Go struct field appFanoutFile.apps.app_key of type string"},
      {R"({"apps":[{"domain":{"b":1,"a":1}}]})", R"(json: cannot unmarshal number "a" into Go value of type int64)"},
      {R"({"apps":[{"app_key":"A","domain":{"1":"x"}},{"app_key":2}]})",
       "json: cannot unmarshal string into Go struct field appFanoutFile.apps.domain of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = detail::ParseAppFanoutFile(c.text);
    ASSERT_FALSE(read);
    // The whole message is compared, so any change in wording or in which fault is reported first
    // fails here.
    EXPECT_EQ(read.error().message(), c.error);
  }
}

// What the parser itself refuses reads as the strict parse of the whole text says it, also
// when a fault of shape comes first.
TEST(AppFanoutFileReading, ATextTheParserRefusesFailsAsItsParseDoes) {
  // This is nested to exactly the parser's limit, so wrapping it in one more object or array below
  // takes it one level too deep.
  const std::string deep = std::string(base::json::kMaxDepth, '[') + std::string(base::json::kMaxDepth, ']');
  const std::vector<std::string> texts = {
      "",
      R"({"apps":[{"app_key":1}])",
      R"({"apps":5} x)",
      R"({"apps":[{"domain":{"1":1e400}}]})",
      "{\"apps\":[{\"app_key\":\"\xff\"}]}",
      R"({"apps":[{"app_key":"\ud800"}]})",
      R"({"version":)" + deep + "}",
      "[" + deep + "]",
  };
  for (const std::string& text : texts) {
    // The deeply nested texts are cut so that a failure stays readable.
    SCOPED_TRACE(text.substr(0, 60));
    auto read = detail::ParseAppFanoutFile(text);
    // The expected message is taken from the parser at run time, not written out, so the two
    // readers cannot drift apart unnoticed.
    auto parsed = base::json::Parse(text);
    ASSERT_FALSE(parsed);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), parsed.error().message());
  }
  // One level less is within the bound.
  const std::string within = std::string(base::json::kMaxDepth - 1, '[') + std::string(base::json::kMaxDepth - 1, ']');
  // The object around the value adds the last permitted level, so the total is exactly kMaxDepth.
  EXPECT_TRUE(detail::ParseAppFanoutFile(R"({"version":)" + within + "}"));
}

TEST_F(StoreFixture, AFileLargerThanAnyStoreIsDamaged) {
  // One byte over the limit. Blanks alone would not parse either, so the check for "file too
  // large" is what shows that the size was the reason.
  WriteFile(std::string(maxAppFanoutFileBytes + 1, ' '));
  testing::CapturedLog log;
  EXPECT_TRUE(store.summary().Tracked);
  EXPECT_NE(log.Text().find("guardian_app_fanout_unreadable_restarting err=read "), std::string::npos);
  EXPECT_NE(log.Text().find("file too large"), std::string::npos);
}

TEST_F(StoreFixture, AFileThatCannotBeReadIsNotTrackedAndEveryOperationTriesAgain) {
  // A directory at the path exists but cannot be read as a file. Unlike removed permissions, this
  // also fails for root.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(store.summary().Tracked);
  auto failed = store.record("domain", {{"A", "A", false, kHour, 1}});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(store.flush());
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // The failure is not remembered: this call reads again, finds no file and starts with an empty
  // store.
  EXPECT_TRUE(store.summary().Tracked);
  EXPECT_TRUE(store.flush());
}

}  // namespace
}  // namespace trelm::guardian
