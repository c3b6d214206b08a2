/*
 * Drives the book of seen names through a hand-moved clock and a temporary folder, and checks both
 * what each call reports as new and the exact bytes left on disk. Most tests share the fixture's
 * book. Those about a restart, a damaged file or a failing write build further books, because what
 * a book has loaded or set aside lives in the object and not in the file.
 */
#include "guardian/apps/seen_apps.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/process/test_support.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// A whole second, so the first-seen times, kept in seconds, lose nothing to rounding.
const base::TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;

// Members are built in this order: the path needs the folder, and the book holds a reference to
// the clock.
struct SeenAppsFixture : ::testing::Test {
  base::TempDir dir;
  std::string path = dir.Join("seen-apps.json");
  base::ManualClock clock{kStart};
  seenApps book{path, clock};

  Names Observe(const Names& names) {
    auto fresh = book.observe(names);
    EXPECT_TRUE(fresh) << fresh.error().message();
    return fresh ? *fresh : Names{};
  }
  std::string File() const { return *base::ReadFile(path); }
};

TEST_F(SeenAppsFixture, AFirstRunSeedsWithZeroAndALaterNameIsNewForTenMinutes) {
  EXPECT_EQ(Observe({"B", "A", "", "A"}), Names{});
  EXPECT_EQ(File(), R"({"version":1,"first_seen":{"A":0,"B":0}})");
  clock.Advance(1h);
  EXPECT_EQ(Observe({"C", "A", "C"}), Names{"C"});
  const std::int64_t seen_c = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(File(), fmt::format(R"({{"version":1,"first_seen":{{"A":0,"B":0,"C":{}}}}})", seen_c));
  // The limit is inclusive: C is still new at exactly 600 s and no longer at 601 s.
  clock.Advance(600s);
  EXPECT_EQ(Observe({"A", "C"}), Names{"C"});
  clock.Advance(1s);
  EXPECT_EQ(Observe({"A", "C"}), Names{});
  // A new book over the same file is no first run.
  seenApps again(path, clock);
  EXPECT_EQ(*again.observe({"D", "A"}), Names{"D"});
}

// An empty name counts as no name, so neither call may end the first run; otherwise A would be
// stamped with the current time and reported new.
TEST_F(SeenAppsFixture, NothingToRecordOnAFirstRunWritesNothingAndStaysAFirstRun) {
  EXPECT_EQ(Observe({}), Names{});
  EXPECT_EQ(Observe({""}), Names{});
  EXPECT_FALSE(std::filesystem::exists(path));
  clock.Advance(1h);
  EXPECT_EQ(Observe({"A"}), Names{});  // still seeded with 0
  EXPECT_EQ(File(), R"({"version":1,"first_seen":{"A":0}})");
}

TEST_F(SeenAppsFixture, TheBookHoldsAtMost4096Names) {
  Names seed;
  // Seeds 4095 names, app0000 to app4094, which leaves one place: "last" takes it, and "over" is
  // neither stored nor reported.
  for (std::size_t i = 0; i < maxSeenApps - 1; ++i) seed.push_back(fmt::format("app{:04}", i));
  Observe(seed);
  clock.Advance(1h);
  EXPECT_EQ(Observe({"last", "over"}), Names{"last"});
  EXPECT_EQ(Observe({"over"}), Names{});
  EXPECT_EQ(File().find("over"), std::string::npos);
}

TEST_F(SeenAppsFixture, ADamagedFileIsLoggedOnceAndTheBookStartsOver) {
  for (const std::string text : {"{not json", R"({"version":1,"first_seen":{"A":"yesterday"}})",
                                 R"({"version":1,"first_seen":[]})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::WriteFileAtomic(path, text));
    // A new book for each text, since a book that has set a file aside does not read it again.
    seenApps fresh(path, clock);
    testing::CapturedLog log;
    EXPECT_EQ(*fresh.observe({}), Names{});  // nothing to seed: the file stays
    EXPECT_EQ(File(), text);
    EXPECT_EQ(*fresh.observe({"A", "B"}), Names{});  // seeded with 0: nothing falsely new
    EXPECT_EQ(File(), R"({"version":1,"first_seen":{"A":0,"B":0}})");
    clock.Advance(1min);
    EXPECT_EQ(*fresh.observe({"A", "C"}), Names{"C"});
    const std::string logged = log.Text();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("guardian_seen_apps_unreadable_restarting err="), std::string::npos);
  }
}

TEST_F(SeenAppsFixture, AFileWithoutFirstSeenIsAnEmptyBookNotAFirstRun) {
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"version":1})"));
  EXPECT_EQ(Observe({"A"}), Names{"A"});
}

TEST_F(SeenAppsFixture, AReadOrWriteFailureIsReturnedAndAFirstRunStartsOver) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // cannot be read, nor replaced
  EXPECT_FALSE(book.observe({"A"}));
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  const std::string folder = dir.Join("gone");
  // The missing folder reads as a first run, but the write then fails.
  seenApps unwritable(folder + "/seen-apps.json", clock);
  EXPECT_FALSE(unwritable.observe({"A"}));
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(*unwritable.observe({"B"}), Names{});  // the first run's book was dropped
  // A is absent: names whose write failed must not linger in memory.
  EXPECT_EQ(*base::ReadFile(folder + "/seen-apps.json"), R"({"version":1,"first_seen":{"B":0}})");
}

}  // namespace
}  // namespace trelm::guardian
