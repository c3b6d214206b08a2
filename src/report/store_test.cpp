/*
 * Runs the report store against a real temporary folder and checks both what its calls return and
 * what they leave on disk. A report is followed through its file name: Put creates a pending one,
 * Rewrite may replace it while it is pending, and MarkSent or MarkRejected moves it to a name that
 * List reads back as its state. Bookings made by Allow are checked in rate.json, which lies in the
 * same folder and is not listed as a report. Incident times are passed in as fixed values, so
 * names, limits and stored text can be compared exactly.
 */
#include "report/store.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "base/time_text.h"
#include "report/names.h"

namespace trelm::report {
namespace {

using namespace std::chrono_literals;

base::TimePoint At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value().time; }

// Truncates an existing file in place, so it keeps its inode, which the damaged rate book test
// relies on. The parent folder must exist already; otherwise the stream fails silently and no file
// appears.
void Touch(const std::string& path, std::string_view text = "{}") { std::ofstream(path) << text; }

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Name);
  return out;
}

// A refused character is replaced, not dropped or folded: in "stuck:Starting" the colon and the
// capital S each become "_", which gives "stuck__tarting". Both slashes go the same way, so a
// signature cannot add a folder to the report's path.
TEST(SafeSignature, KeepsOnlyLowerCaseLettersDigitsDashAndDot) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "unknown"},
      {"attention:core_start_failed", "attention_core_start_failed"},
      {"stuck:Starting", "stuck__tarting"},
      {"v1.2-rc", "v1.2-rc"},
      {"日本:x", "___x"},  // one "_" per code point, not per byte
      {"a/b\\c", "a_b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::safeSignature(c.in), c.want) << c.in;
}

// The offset is applied before the stamp is cut: 07:44 at +08:00 is 23:44 of the previous day in
// UTC. The .9 is dropped rather than rounded, so the second stays 06.
TEST(Stamp, NamesTheUtcSecondAndReadsBack) {
  base::TimePoint t = At("2026-12-14T07:44:06.9+08:00");
  EXPECT_EQ(detail::Stamp(t), "20261213T234406Z");
  EXPECT_EQ(detail::ParseStamp("20261213T234406Z"), At("2026-12-13T23:44:06Z"));
  // In turn: month 13, hour 24, a space for the "T", a digit too few, and no stamp at all. The
  // last two are real calendar dates in the years 275 and 9999, which the parser refuses as well.
  for (std::string_view bad : {"20261313T234406Z", "20261213T244406Z", "20261213 234406Z", "2026121T234406Z", "x",
                               "02751213T234406Z", "99991213T234406Z"}) {
    EXPECT_TRUE(base::IsZero(detail::ParseStamp(bad))) << bad;
  }
}

// Members are built in the order declared, and store needs dir, which needs tmp, so they must not
// be reordered. The reports folder is only named here; a test that plants files before the first
// store call has to create it.
class StoreTest : public ::testing::Test {
 protected:
  base::TempDir tmp;
  std::string dir = tmp.Join("reports");
  Store store{dir, kKeepReports};
  // Close to midnight UTC, so adding a few hours also crosses into the next day of the rate book.
  base::TimePoint t0 = At("2026-12-13T23:44:06Z");

  Bundle Sample(std::string signature) {
    Bundle b;
    b.InstallID = "0123456789abcdef0123456789abcdef";
    b.TRELMVersion = "1.2.3";
    b.OS = "darwin";
    b.OccurredAt = "2026-12-13T23:44:06Z";
    b.Signature = std::move(signature);
    b.Failure = {.Code = "not_recovered", .Stage = "starting", .ErrorCode = ""};
    return b;
  }
};

// The whole text is compared because indentation, key order and left-out fields all count. The
// empty ErrorCode and Hint and the unset ProtectionAfter must leave no key behind, and the text
// ends at the closing brace without a newline.
TEST_F(StoreTest, PutWritesTheReportFileByteForByte) {
  Bundle b = Sample("stuck:starting");
  b.Arch = "amd64";
  b.Protection = {{.At = "2026-12-13T23:40:00Z", .State = "needs_attention", .Code = "core_exited"}};
  b.Doctor = {{.Name = "tunnel", .Status = "warn", .Detail = "via <host>", .Hint = ""}};
  b.LogTail = {"[core] a & b"};
  b.Window = report::Window{.From = "2026-12-13T23:29:06Z", .To = "2026-12-13T23:44:06Z"};
  auto put = store.Put(b, t0);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->Name, "20261213T234406Z-stuck_starting.json");
  // True says that pruning met no error, not that a report was removed.
  EXPECT_TRUE(put->Pruned);
  auto bytes = store.Read(put->Name);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({
  "schema": 1,
  "install_id": "0123456789abcdef0123456789abcdef",
  "trelm_version": "1.2.3",
  "os": "darwin",
  "arch": "amd64",
  "occurred_at": "2026-12-13T23:44:06Z",
  "signature": "stuck:starting",
  "failure": {
    "code": "not_recovered",
    "stage": "starting"
  },
  "protection": [
    {
      "at": "2026-12-13T23:40:00Z",
      "state": "needs_attention",
      "code": "core_exited"
    }
  ],
  "doctor": [
    {
      "name": "tunnel",
      "status": "warn",
      "detail": "via \u003chost\u003e"
    }
  ],
  "log_tail": [
    "[core] a \u0026 b"
  ],
  "window": {
    "from": "2026-12-13T23:29:06Z",
    "to": "2026-12-13T23:44:06Z"
  }
})");
  struct stat dir_st {}, file_st {};
  ASSERT_EQ(::stat(dir.c_str(), &dir_st), 0);
  ASSERT_EQ(::stat((dir + "/" + put->Name).c_str(), &file_st), 0);
  // The mask includes the set-id and sticky bits, so the file must have exactly owner read and
  // write. The folder check below looks at the group and other bits alone.
  EXPECT_EQ(file_st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir_st.st_mode & 0077, 0u);
}

// A raw ESC byte in the file could drive the terminal of whoever prints the report, so control
// characters must be stored as JSON escapes.
TEST_F(StoreTest, EscapeSequencesInLogLinesAreStoredEscaped) {
  Bundle b = Sample("x");
  b.LogTail = {"\x1b[31mred\x1b[0m\r"};
  auto put = store.Put(b, t0);
  ASSERT_TRUE(put);
  std::string bytes = store.Read(put->Name).value();
  EXPECT_EQ(bytes.find('\x1b'), std::string::npos);
  EXPECT_NE(bytes.find(R"("\u001b[31mred\u001b[0m\r")"), std::string::npos);
}

TEST_F(StoreTest, ListSkipsWhatIsNoReport) {
  // This directory ends like a report, so the suffix alone is not enough to rule it out.
  std::filesystem::create_directories(dir + "/sub.json");
  Touch(dir + "/rate.json");
  Touch(dir + "/.20261213T234406Z-a.json.tmp");
  Touch(dir + "/.hidden.json");
  Touch(dir + "/notes.txt");
  Touch(dir + "/20261213T234406Z-b.sent.json");
  Touch(dir + "/20261213T234407Z-c.rejected.json");
  Touch(dir + "/20261213T234408Z-d.json");
  // A missing stamp does not disqualify a report. It counts as pending with a zero time, and it
  // sorts last because "u" comes after the digits.
  Touch(dir + "/undated.json");
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], (Entry{"20261213T234406Z-b.sent.json", dir + "/20261213T234406Z-b.sent.json", "sent",
                              At("2026-12-13T23:44:06Z")}));
  EXPECT_EQ((*list)[1].State, "rejected");
  EXPECT_EQ((*list)[2].State, "pending");
  EXPECT_EQ((*list)[3].Name, "undated.json");
  EXPECT_EQ((*list)[3].State, "pending");
  EXPECT_TRUE(base::IsZero((*list)[3].At));
  EXPECT_EQ(Names(store.Pending().value()), (std::vector<std::string>{"20261213T234408Z-d.json", "undated.json"}));
}

TEST_F(StoreTest, MissingFolderListsEmpty) {
  EXPECT_EQ(store.List().value().size(), 0u);
  EXPECT_EQ(store.Pending().value().size(), 0u);
}

TEST_F(StoreTest, The51stPutRemovesTheOldestEvenWhenPending) {
  // The stamp holds whole seconds and the signature is the same, so stepping by one second gives
  // every report its own name.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.Put(Sample("s"), t0 + std::chrono::seconds(i)));
  std::string oldest = store.List().value().front().Name;
  EXPECT_EQ(oldest, "20261213T234406Z-s.json");
  auto put = store.Put(Sample("s"), t0 + 50s);
  ASSERT_TRUE(put && put->Pruned);
  auto list = store.List().value();
  EXPECT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().Name, "20261213T234407Z-s.json");
  EXPECT_EQ(list.back().Name, put->Name);
}

TEST_F(StoreTest, RewriteReplacesOnlyAPendingReport) {
  auto put = store.Put(Sample("s"), t0);
  ASSERT_TRUE(put);
  Bundle after = Sample("s");
  after.ProtectionAfter = "protected";
  auto rewritten = store.Rewrite(put->Name, after);
  ASSERT_TRUE(rewritten && *rewritten);
  EXPECT_NE(store.Read(put->Name).value().find("\"protection_after\": \"protected\""), std::string::npos);

  // A well-formed pending name without a file is a success holding false, so the outer result and
  // the inner flag have to be checked separately.
  auto gone = store.Rewrite("20000101T000000Z-gone.json", after);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  ASSERT_TRUE(store.MarkSent(put->Name));
  std::string sent = "20261213T234406Z-s.sent.json";
  // The file exists under this name, but its suffix says sent, so the name itself is refused
  // instead of being answered with false.
  auto refused = store.Rewrite(sent, after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad report name");
}

TEST_F(StoreTest, BadNamesAreRefusedBeforeAnyFileIsOpened) {
  // A file planted where a traversal would land must stay untouched.
  Touch(tmp.Join("x.json"), "outside");
  // The file is really there, so a store that merely joined folder and name would find it and fail
  // the checks below.
  std::filesystem::create_directories(dir + "/a");
  Touch(dir + "/a/b.json", "inside");
  Bundle b = Sample("s");
  for (std::string_view name : {"../x.json", "a/b.json", "a\\b.json", ".x.tmp", ""}) {
    auto read = store.Read(name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message(), "bad report name") << name;
    auto rewrite = store.Rewrite(name, b);
    ASSERT_FALSE(rewrite) << name;
    EXPECT_EQ(rewrite.error().message(), "bad report name") << name;
    for (auto mark : {&Store::MarkSent, &Store::MarkRejected}) {
      auto marked = (store.*mark)(name);
      ASSERT_FALSE(marked) << name;
      EXPECT_EQ(marked.error().message(), "bad report name") << name;
    }
  }
  EXPECT_EQ(base::ReadFile(tmp.Join("x.json")).value(), "outside");
  EXPECT_EQ(base::ReadFile(dir + "/a/b.json").value(), "inside");
}

TEST_F(StoreTest, MarkingMovesAPendingReportOnce) {
  auto put = store.Put(Sample("s"), t0);
  ASSERT_TRUE(put);
  ASSERT_TRUE(store.MarkRejected(put->Name));
  EXPECT_EQ(store.List().value().front().Name, "20261213T234406Z-s.rejected.json");
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"x.sent.json", R"(report "x.sent.json" is not pending)"},
      {"20261213T234406Z-s.rejected.json", R"(report "20261213T234406Z-s.rejected.json" is not pending)"},
      {"notes.txt", R"(report "notes.txt" is not pending)"},
  };
  // These names pass the bad-name check and fail on their state. No x.sent.json was ever created,
  // so the state must come from the name before the file is looked for.
  for (const auto& c : cases) {
    auto marked = store.MarkSent(c.name);
    ASSERT_FALSE(marked) << c.name;
    EXPECT_EQ(marked.error().message(), c.want);
  }
  // The name is a valid pending one, but MarkRejected has already moved its file away, so the
  // system's ENOENT comes through.
  auto gone = store.MarkSent("20261213T234406Z-s.json");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsErrno(gone.error(), ENOENT));
}

TEST_F(StoreTest, AllowKeepsOnePerSignatureInSixHours) {
  EXPECT_TRUE(store.Allow("a", t0));
  // It is already the next UTC day here, which shows that the signature window does not restart at
  // midnight.
  EXPECT_FALSE(store.Allow("a", t0 + 5h + 59min));
  EXPECT_TRUE(store.Allow("b", t0 + 5h + 59min));
  // Exactly six hours is enough, and the refused call in between has not extended the wait.
  EXPECT_TRUE(store.Allow("a", t0 + 6h));
}

TEST_F(StoreTest, AllowKeepsTenPerUtcDay) {
  base::TimePoint day = At("2026-12-13T00:00:00Z");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(store.Allow("s" + std::to_string(i), day + std::chrono::minutes(i)));
  std::string before = base::ReadFile(dir + "/rate.json").value();
  EXPECT_FALSE(store.Allow("eleventh", day + 1h));
  // A refusal must leave the book byte for byte as it was.
  EXPECT_EQ(base::ReadFile(dir + "/rate.json").value(), before);
  EXPECT_TRUE(store.Allow("eleventh", day + 24h));
  EXPECT_TRUE(base::ReadFile(dir + "/rate.json").value().ends_with(R"("day":"2026-12-14","count":1})"));
}

// All 32 signatures differ and share one instant, so the daily limit alone can refuse. Exactly ten
// must pass however the threads interleave; a lost booking would let an eleventh through or leave
// the count short.
TEST_F(StoreTest, ConcurrentBookingsAreNeverLost) {
  std::atomic<int> allowed = 0;
  {
    // The threads join when this vector goes out of scope, so the total and the file are read
    // after the last booking.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 4; ++i) allowed += store.Allow("s" + std::to_string(t * 4 + i), t0) ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(allowed.load(), 10);
  EXPECT_TRUE(base::ReadFile(dir + "/rate.json").value().ends_with(R"("count":10})"));
}

// The book keeps the signature unaltered, colon included, and the fraction of the second, while a
// report's file name loses both.
TEST_F(StoreTest, RateBookIsCompactAndAtomic) {
  ASSERT_TRUE(store.Allow("stuck:starting", At("2026-12-13T23:44:06.5Z")));
  EXPECT_EQ(base::ReadFile(dir + "/rate.json").value(),
            R"({"last_by_signature":{"stuck:starting":"2026-12-13T23:44:06.5Z"},"day":"2026-12-13","count":1})");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/rate.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StoreTest, DamagedRateBookCountsAsEmptyAndIsReplaced) {
  std::filesystem::create_directories(dir);
  // One text is not JSON, one holds a time that does not parse, and one has a count of the wrong
  // type.
  for (std::string_view damaged : {"{not json", R"({"last_by_signature":{"a":"yesterday"}})", R"({"count":"x"})"}) {
    Touch(dir + "/rate.json", damaged);
    struct stat before {};
    ::stat((dir + "/rate.json").c_str(), &before);
    // The same signature is booked at the same instant in each round, so it passes only if nothing
    // of the earlier content survives.
    EXPECT_TRUE(store.Allow("a", t0)) << damaged;
    struct stat after {};
    ::stat((dir + "/rate.json").c_str(), &after);
    // A new file took the old one's place: the damaged one was never written over in place.
    EXPECT_NE(before.st_ino, after.st_ino) << damaged;
    EXPECT_NE(base::ReadFile(dir + "/rate.json").value().find("\"count\":1"), std::string::npos);
  }
}

TEST_F(StoreTest, PutWithPruningAtFiftyIsFast) {
  // Fills the folder to its limit, so the measured Put also has to list the reports and remove
  // one.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.Put(Sample("s"), t0 + std::chrono::seconds(i)));
  // The processor time is the cost; the wall time also holds the machine's other work and
  // the disk's flushes, so it is only printed.
  const auto start = std::chrono::steady_clock::now();
  const auto cpu = base::CpuTimeOf([&] { ASSERT_TRUE(store.Put(Sample("s"), t0 + 60s)); });
  const auto wall = std::chrono::steady_clock::now() - start;
  std::printf("Put with pruning at 50 reports: %lld us of processor time, %lld us in all\n",
              static_cast<long long>(cpu / 1us), static_cast<long long>(wall / 1us));
  EXPECT_LT(cpu, 20ms);
}

}  // namespace
}  // namespace trelm::report
