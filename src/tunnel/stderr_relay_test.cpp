/*
 * Feeds lines to the stderr sink and compares the captured log and the kept lines with what
 * folding, cutting and redaction should leave. Time comes from a manual clock, so the tests cross
 * the 60-second fold window by advancing it and never sleep. The log shows what was folded, while
 * RecentStderr shows every non-empty line in its cleaned form, up to its limit. The redaction
 * tests build their secrets from sample links or pass them directly.
 */
#include "tunnel/stderr_relay.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"

namespace trelm::tunnel::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class StderrSinkTest : public ::testing::Test {
 protected:
  std::vector<std::string> Logged() const { return capture_.Messages(); }

  // Each sink keeps a reference to this clock, so it must outlive them; as a fixture member it
  // does.
  base::ManualClock clock_;
  base::LogCapture capture_;
};

TEST_F(StderrSinkTest, FoldsALineRepeatedEverySecondIntoOneSummaryAMinute) {
  stderrSink sink("brook", {}, clock_);
  const std::string line = "dial tcp 1.2.3.4:9999: connection refused";
  // Second 0 logs the line and seconds 1 to 59 are folded. Seconds 60, 120, 180 and 240 each log a
  // summary of 59, and the copies from 241 to 299 are pending until Flush.
  for (int second = 0; second < 300; ++second) {
    sink.WriteLine(line);
    clock_.Advance(std::chrono::seconds(1));
  }
  const std::string folded = "brook: " + line + " [同一行重复 59 次已折叠]";
  EXPECT_THAT(Logged(), ElementsAre("brook: " + line, folded, folded, folded, folded));
  sink.Flush();
  EXPECT_THAT(Logged(), ElementsAre("brook: " + line, folded, folded, folded, folded, folded));
  // Folding affects the log only: the repeats still fill the list of recent lines.
  EXPECT_EQ(sink.RecentStderr().size(), kRecentStderrLines);
}

TEST_F(StderrSinkTest, ALineSeenAgainAfterTheWindowWithoutRepeatsIsLoggedPlain) {
  stderrSink sink("singbox", {}, clock_);
  sink.WriteLine("starting");
  // Exactly 60 seconds is already outside the window, because the sink folds only while less than
  // that has passed.
  clock_.Advance(std::chrono::seconds(60));
  sink.WriteLine("starting");
  sink.Flush();
  EXPECT_THAT(Logged(), ElementsAre("singbox: starting", "singbox: starting"));
}

TEST_F(StderrSinkTest, KeepsTheLastTwentyLinesTrimmedOfCarriageReturnsAndDropsEmptyOnes) {
  stderrSink sink("brook", {}, clock_);
  for (int i = 0; i < 25; ++i) sink.WriteLine(fmt::format("line {}\r\r", i));
  sink.WriteLine("");
  sink.WriteLine("\r");
  const auto recent = sink.RecentStderr();
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front(), "line 5");
  EXPECT_EQ(recent.back(), "line 24");
  EXPECT_EQ(Logged().size(), 25u);
}

TEST_F(StderrSinkTest, CutsLongLinesTo512Bytes) {
  stderrSink sink("brook", {}, clock_);
  sink.WriteLine(std::string(2000, 'x'));
  EXPECT_EQ(sink.RecentStderr().at(0), std::string(512, 'x'));
  // The limit applies to the child's line alone; the label is added afterwards.
  EXPECT_THAT(Logged(), ElementsAre("brook: " + std::string(512, 'x')));
}

TEST_F(StderrSinkTest, ALineBeyondTheTableIsWrittenEveryTimeAndOldEntriesMakeRoomLater) {
  stderrSink sink("brook", {}, clock_);
  // These fill the table, and with the clock standing still none of them can be evicted.
  for (int i = 0; i < 64; ++i) sink.WriteLine(fmt::format("distinct {}", i));
  sink.WriteLine("distinct 0");  // folded: the table remembers it
  // The 65th text finds no room, so each of its three copies is logged.
  for (int i = 0; i < 3; ++i) sink.WriteLine("the 65th");
  EXPECT_EQ(Logged().size(), 64u + 3u);
  EXPECT_EQ(Logged().back(), "brook: the 65th");

  // Now all 64 entries are past their window. Only "distinct 0" has a folded copy, so eviction
  // adds one summary, placed before the new line.
  clock_.Advance(std::chrono::seconds(60));
  sink.WriteLine("after a minute");
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 64u + 3u + 2u);
  EXPECT_EQ(logged[67], "brook: distinct 0 [同一行重复 1 次已折叠]");
  EXPECT_EQ(logged[68], "brook: after a minute");
  // The eviction made room for this text, so its repeat is folded and appears only at the flush.
  sink.WriteLine("after a minute");
  sink.Flush();
  EXPECT_EQ(Logged().back(), "brook: after a minute [同一行重复 1 次已折叠]");
}

struct RedactCase {
  const char* name;
  std::string link;
  std::string line;
  std::vector<std::string> leaks;  // texts that must not survive
};

TEST_F(StderrSinkTest, NoSecretOfTheLinkReachesTheLogOrTheKeptLines) {
  // The password contains an escaped "&". Decoding the query before splitting it would end the
  // value at "s3cr" and leave the rest unprotected.
  const std::string brook = "brook://server?server=1.2.3.4%3A9999&password=s3cr%26t-pass";
  // Here the credential stands in the user name, with no password beside it.
  const std::string vless =
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?security=reality&pbk=k";
  const std::string trojan = "trojan://hunter2%40x@example.com:443?sni=a#name";
  // In the last case 505 dots leave 7 bytes before the 512-byte cut, so the replaced link shows as
  // "<redact".
  const std::vector<RedactCase> cases = {
      {"whole link", brook, "connect -l " + brook + " failed", {brook, "s3cr"}},
      {"decoded link", brook, "bad link brook://server?server=1.2.3.4:9999&password=s3cr&t-pass",
       {"s3cr&t-pass"}},
      {"password alone", brook, "auth failed with password s3cr&t-pass twice", {"s3cr&t-pass"}},
      {"escaped password alone", brook, "password=s3cr%26t-pass", {"s3cr%26t-pass"}},
      {"uuid", vless, "user b831381d-6324-4d53-ad4f-8cda48b30811 rejected",
       {"b831381d-6324-4d53-ad4f-8cda48b30811"}},
      {"userinfo password", trojan, "trojan auth hunter2@x", {"hunter2@x", "hunter2%40x"}},
      {"across the cut", brook, std::string(505, '.') + brook, {"s3cr", "brook://"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture capture;
    stderrSink sink("brook", linkSecrets(c.link), clock_);
    sink.WriteLine(c.line);
    sink.WriteLine(c.line);
    // This passes the window, so the third copy logs a summary that repeats the line's text. The
    // leak checks therefore cover both the plain and the folded message, and Flush has nothing to
    // add.
    clock_.Advance(std::chrono::minutes(2));
    sink.WriteLine(c.line);
    sink.Flush();
    ASSERT_EQ(capture.Messages().size(), 2u);
    const auto recent = sink.RecentStderr();
    ASSERT_EQ(recent.size(), 3u);
    // Only this much of the marker is expected, since the cut can remove its end.
    EXPECT_THAT(capture.Messages()[0], HasSubstr("<redac"));
    EXPECT_LE(recent[0].size(), kStderrLineBytes);
    for (const auto& leak : c.leaks) {
      EXPECT_THAT(capture.Text(), Not(HasSubstr(leak)));
      EXPECT_THAT(recent[0], Not(HasSubstr(leak)));
    }
  }
}

TEST_F(StderrSinkTest, RedactsEverySecretInTheOrderGivenAndIgnoresBlankOnes) {
  // "abc" is applied before "abc-def" and breaks up the longer text, which then no longer matches
  // and leaves "-def" behind. A caller with overlapping secrets must put the longer one first.
  stderrSink sink("brook", {"", "  ", "abc", "abc-def"}, clock_);
  sink.WriteLine("abc-def and abc");
  // Only empty lines are dropped, not blank ones. The two-space secret would have matched here had
  // it been kept.
  sink.WriteLine("   ");
  EXPECT_THAT(sink.RecentStderr(), ElementsAre("<redacted>-def and <redacted>", "   "));

  stderrSink blank("brook", linkSecrets(""), clock_);
  blank.WriteLine("nothing to hide");
  EXPECT_THAT(blank.RecentStderr(), ElementsAre("nothing to hide"));
}

}  // namespace
}  // namespace trelm::tunnel::detail
