/*
 * Pins down the state file's exact bytes, its permissions and how forgiving its reader is.
 * Encoding is compared with literal JSON, so a change in key order, indent, escaping or time
 * format fails here. The other tests go through real files in a temporary folder: one saves and
 * loads a full state, the other feeds Load a missing file, unknown keys and broken content.
 */
#include "autoupdate/state.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::autoupdate {
namespace {

base::ZonedTime at(std::string_view text) { return *base::ParseRFC3339(text); }

State fullState() {
  State s;
  s.Latest = "v0.5.22";
  s.LatestSeenAt = at("2026-12-15T09:46:16.5+08:00");
  s.FailedVersion = "v0.5.20";
  s.LastVersion = "v0.5.22";
  s.LastResult = "started";
  s.LastAt = at("2026-12-16T09:46:16-05:30");
  s.LastDetail = "a <detail> & more";
  s.InFlight = InFlight{.From = "v0.5.21",
                        .To = "v0.5.22",
                        .Rollback = "/usr/local/bin/trelm.rollback",
                        .PID = 4242,
                        .At = at("2026-12-16T10:00:00.123456789Z"),
                        .Resumes = 2};
  return s;
}

TEST(AutoUpdateState, EncodesEveryShapeByteForByte) {
  struct row {
    std::string name;
    State state;
    std::string want;
  };
  State fresh_attempt;
  // PID and Resumes keep their default 0, which is what makes the encoder leave them out.
  fresh_attempt.InFlight = InFlight{.From = "v0.5.21", .To = "v0.5.22", .Rollback = "/x.rollback", .At = at("2026-12-16T10:00:00+01:00")};
  const std::vector<row> rows = {
      {"empty: only the two zero times", State{},
       "{\n  \"latest_seen_at\": \"0001-01-01T00:00:00Z\",\n  \"last_at\": \"0001-01-01T00:00:00Z\"\n}"},
      {"full, zone offsets kept, fraction without trailing zeros", fullState(),
       "{\n  \"latest\": \"v0.5.22\",\n  \"latest_seen_at\": \"2026-12-15T09:46:16.5+08:00\",\n"
       "  \"failed_version\": \"v0.5.20\",\n  \"last_version\": \"v0.5.22\",\n  \"last_result\": \"started\",\n"
       "  \"last_at\": \"2026-12-16T09:46:16-05:30\",\n  \"last_detail\": \"a \\u003cdetail\\u003e \\u0026 more\",\n"
       "  \"in_flight\": {\n    \"from\": \"v0.5.21\",\n    \"to\": \"v0.5.22\",\n"
       "    \"rollback\": \"/usr/local/bin/trelm.rollback\",\n    \"pid\": 4242,\n"
       "    \"at\": \"2026-12-16T10:00:00.123456789Z\",\n    \"resumes\": 2\n  }\n}"},
      {"an attempt without PID and resumes leaves both out", fresh_attempt,
       "{\n  \"latest_seen_at\": \"0001-01-01T00:00:00Z\",\n  \"last_at\": \"0001-01-01T00:00:00Z\",\n"
       "  \"in_flight\": {\n    \"from\": \"v0.5.21\",\n    \"to\": \"v0.5.22\",\n    \"rollback\": \"/x.rollback\",\n"
       "    \"at\": \"2026-12-16T10:00:00+01:00\"\n  }\n}"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Encode(r.state), r.want);
  }
}

TEST(AutoUpdateState, NewTimesCarryTheLocalZoneOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string previous = saved ? saved : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  State s;
  // POSIX TZ strings count hours west of Greenwich, so CST-8 lies eight hours east: 01:46:16.25Z
  // becomes 09:46:16.25+08:00.
  s.LastAt = LocalTime(base::ParseRFC3339("2026-12-16T01:46:16.25Z")->time);
  const std::string text = Encode(s);
  // The zone is restored before the check, so later tests in this process see the zone they
  // started with.
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(text, "{\n  \"latest_seen_at\": \"0001-01-01T00:00:00Z\",\n  \"last_at\": \"2026-12-16T09:46:16.25+08:00\"\n}");
}

TEST(AutoUpdateState, SavesAtomicallyAndLoadsBackTheSameBytes) {
  base::TempDir dir;
  // Neither lib nor lib/trelm exists yet, so Save has to make both.
  const std::string path = dir.Join("lib/trelm/auto-update.json");
  ASSERT_TRUE(Save(path, fullState()));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.Join("lib/trelm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, fullState());
  EXPECT_EQ(*base::ReadFile(path), Encode(fullState()));
  // No temporary file is left beside the state.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Join("lib/trelm"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AutoUpdateState, LoadsLenientlyAndFailsOnlyOnUnreadableContent) {
  base::TempDir dir;
  auto missing = Load(dir.Join("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, State{});

  const std::string path = dir.Join("auto-update.json");
  // Unknown keys sit at both levels, and the record has no "at", so a missing time must be
  // accepted too.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"latest":"v1.0.0","future_key":[1,2],"in_flight":{"to":"v1.0.0","extra":1}})"));
  auto lenient = Load(path);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->Latest, "v1.0.0");
  ASSERT_TRUE(lenient->InFlight);
  EXPECT_EQ(lenient->InFlight->To, "v1.0.0");

  // In turn: text cut short, an array instead of an object, a text that is no time, and a wrong
  // type inside the nested record.
  for (std::string_view torn : {"{\"latest\": \"v1", "[]", "{\"latest_seen_at\": \"yesterday\"}", "{\"in_flight\": {\"pid\": \"x\"}}"}) {
    SCOPED_TRACE(torn);
    ASSERT_TRUE(base::WriteFileAtomic(path, torn));
    EXPECT_FALSE(Load(path));
  }
}

}  // namespace
}  // namespace trelm::autoupdate
