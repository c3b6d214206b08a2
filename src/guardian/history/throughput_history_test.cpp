/*
 * Tests the history both in memory and through a real file. The merge and eviction tests work on a
 * local state and check which observation or server survives. The file tests record, reload and
 * compare, and cover files with another schema, without servers or with the wrong JSON type. Times
 * are offsets from one fixed noon, so the order of observations does not depend on the clock.
 */
#include "guardian/history/throughput_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/file.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kNoon = base::ParseRFC3339("2026-12-15T12:00:00Z")->time;

// GoogleTest builds a new fixture object for each test, so no test sees another's file. The
// directory is declared before the path because the path's initializer uses it.
class HistoryFile : public ::testing::Test {
 protected:
  std::string Text() const { return base::ReadFile(path_).value_or("<none>"); }
  ThroughputState Loaded() const { return LoadThroughputState(path_).value(); }

  base::TempDir dir_;
  std::string path_ = dir_.Join("throughput-history.json");
};

// The steps share one state, so a row's stored peak depends on the rows before it: 900 holds
// through the older 5000, then gives way to the newer 100, which the three refused rows leave
// alone.
TEST_F(HistoryFile, TheLatestPeakWinsAndOlderObservationsAreIgnored) {
  struct Step {
    std::string name;
    std::int64_t peak;
    base::TimePoint at;
    bool changes;
    std::int64_t stored_peak;
  };
  const Step steps[] = {
      {" tokyo ", 900, kNoon, true, 900},                  // trimmed
      {"tokyo", 900, kNoon, false, 900},                   // the same observation again
      {"tokyo", 5000, kNoon - 1s, false, 900},             // older, even with a higher peak
      {"tokyo", 100, kNoon + 1s, true, 100},               // newer replaces a higher peak
      {"tokyo", 0, kNoon + 2s, false, 100},                // no peak
      {"tokyo", 7, base::ZeroTime(), false, 100},          // no time
      {"  ", 7, kNoon + 3s, false, 100},                   // no name
  };
  ThroughputState state;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name + std::to_string(step.peak));
    EXPECT_EQ(MergeThroughput(state, step.name, step.peak, step.at), step.changes);
    // The lookup by the trimmed name also proves that " tokyo " was stored as "tokyo"; at() would
    // throw otherwise.
    EXPECT_EQ(state.servers.at("tokyo").peak_bps, step.stored_peak);
  }
  EXPECT_EQ(state.servers.size(), 1u);
}

TEST_F(HistoryFile, TheThirtyThirdServerEvictsTheOldestAndTiesGoByName) {
  ThroughputState state;
  for (int i = 0; i < 31; ++i) {
    // Names run from s100 to s130 and times from noon to 30 seconds later, so all of these are
    // newer than the servers added next.
    ASSERT_TRUE(MergeThroughput(state, "s" + std::to_string(100 + i), 10, kNoon + std::chrono::seconds(i)));
  }
  // Two servers share the oldest time: "b" sorts first among them.
  ASSERT_TRUE(MergeThroughput(state, "c", 10, kNoon - 1h));
  EXPECT_EQ(state.servers.size(), 32u);
  // This is the 33rd server and it ties with "c" for the oldest time, so the merge reports a
  // change although "b" is evicted at once.
  ASSERT_TRUE(MergeThroughput(state, "b", 10, kNoon - 1h));
  EXPECT_EQ(state.servers.size(), 32u);
  EXPECT_TRUE(state.servers.contains("c"));
  EXPECT_FALSE(state.servers.contains("b"));
  // Now "c" is alone at the oldest time and goes, while s100, observed at noon, stays.
  ASSERT_TRUE(MergeThroughput(state, "new", 10, kNoon + 1h));
  EXPECT_EQ(state.servers.size(), 32u);
  EXPECT_FALSE(state.servers.contains("c"));
  EXPECT_TRUE(state.servers.contains("s100"));
}

TEST_F(HistoryFile, RecordingWritesCompactSortedJsonOnceForTheSameObservation) {
  // The half second shows, in the comparison after reloading, that fractions of a second survive
  // the file.
  ASSERT_TRUE(RecordThroughput(path_, "tokyo", 900, kNoon + 500ms));
  ASSERT_TRUE(RecordThroughput(path_, "Osaka", 40, kNoon));
  const std::string first = Text();
  // Position 0 means the file starts with this text. "Osaka" was recorded second but comes first
  // because names are sorted by bytes, capitals before small letters.
  EXPECT_EQ(first.find(R"({"schema_version":1,"servers":{"Osaka":{"peak_bps":40,"observed_at":")"), 0u) << first;
  EXPECT_NE(first.find(R"("tokyo":{"peak_bps":900,"observed_at":")"), std::string::npos) << first;
  EXPECT_NE(first.back(), '\n');
  EXPECT_EQ(Loaded().servers.at("tokyo"), (ThroughputEntry{.peak_bps = 900, .observed_at = kNoon + 500ms}));
  // The same observation again leaves the file alone (its inode stays).
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(RecordThroughput(path_, "tokyo", 900, kNoon + 500ms));
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(HistoryFile, AnotherSchemaFailsLoadingAndIsReplacedByTheNextRecording) {
  ASSERT_TRUE(base::WriteFileAtomic(path_, R"({"schema_version":2,"servers":{"old":{"peak_bps":1}}})"));
  auto loaded = LoadThroughputState(path_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "throughput history schema 2 (want 1)");
  // The call reports the old file's schema error although the new history was written, as the
  // reload below shows.
  auto recorded = RecordThroughput(path_, "tokyo", 5, kNoon);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(), "throughput history schema 2 (want 1)");
  const ThroughputState now = Loaded();
  EXPECT_EQ(now.servers.size(), 1u);
  EXPECT_EQ(now.servers.at("tokyo").peak_bps, 5);
}

TEST_F(HistoryFile, MissingFileIsEmptyAndAFileWithoutServersToo) {
  EXPECT_EQ(Loaded(), ThroughputState{});
  ASSERT_TRUE(base::WriteFileAtomic(path_, R"({"schema_version":1})"));
  EXPECT_TRUE(Loaded().servers.empty());
  // Valid JSON whose top level is an array is refused as well.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "[1]"));
  EXPECT_FALSE(LoadThroughputState(path_));
}

}  // namespace
}  // namespace trelm::guardian
