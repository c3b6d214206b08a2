/*
 * Exercises the sending side of a member report: sampling traffic over time, merging the samples,
 * the preview text, and the whole command up to delivery. FakeCore plays back scripted readings
 * and moves a counter instead of sleeping, so recordings of up to 120 seconds finish at once and
 * the time of each fetch can be checked. The MemberReport fixture joins it to a fake fleet client
 * that keeps the requests it was sent. Tests script replies with On before running the command,
 * then look at the output, the error text and those requests.
 */
#include "cli/fleet/fleet_report_send.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/fleet/fake_fleet.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetRecordRow;
using guardianapi::FleetResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The argument must be valid JSON for an array, since it is pasted into the surrounding object and
// parse throws on malformed text.
coreapi::AppTrafficResponse Reading(const std::string& groups_json) {
  return {.Subscribed = true, .Report = nlohmann::json::parse(R"({"groups":)" + groups_json + "}")};
}

// Fetches in turn (the last repeating) and the sleeps asked for.
struct FakeCore {
  // Needs at least one entry before Fetch's function is called: with an empty vector, size() - 1
  // wraps around and the index would be out of range.
  std::vector<base::Result<coreapi::AppTrafficResponse>> readings;
  std::size_t next = 0;
  std::vector<std::int64_t> slept_seconds;
  // Seconds elapsed in the fake. Only the sleep function moves it, so fetched_at shows how much
  // waiting came before each fetch.
  std::int64_t clock = 0;
  std::vector<std::int64_t> fetched_at;
  std::function<base::Result<coreapi::AppTrafficResponse>()> Fetch() {
    // Captures this, so the FakeCore must stay in place and outlive the returned function. The
    // same holds for Sleep.
    return [this] {
      fetched_at.push_back(clock);
      // With two readings, calls 0, 1, 2 and 3 use indexes 0, 1, 1 and 1.
      auto reading = readings[std::min(next, readings.size() - 1)];
      ++next;
      return reading;
    };
  }
  std::function<void(std::chrono::nanoseconds)> Sleep() {
    return [this](std::chrono::nanoseconds step) {
      // duration_cast drops fractions, so a step shorter than a second would not move the clock.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(step).count();
      slept_seconds.push_back(seconds);
      clock += seconds;
    };
  }
};

// A length that is not a multiple of ten: fetches at 0, 10, 20 and 25 mean steps of 10, 10 and a
// final 5. Safari appears in the last three readings yet must give one row, which shows that the
// readings are merged and not appended.
TEST(RecordAppTraffic, ReadsAfterEachStep) {
  FakeCore core{.readings = {Reading("[]"),
                             Reading(R"([{"path":"tunnel","rows":[{"app":"Safari","dests":["a.example"],"bytes_up":5}]}])")}};
  const recording got = recordAppTraffic(core.Fetch(), core.Sleep(), 25);
  EXPECT_THAT(core.fetched_at, ElementsAre(0, 10, 20, 25));
  EXPECT_EQ(got.seconds, 25);
  EXPECT_EQ(got.gap, "");
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].App, "Safari");
  EXPECT_EQ(got.rows[0].Path, "tunnel");
}

// The gap code depends on when things go wrong. An error from the very first fetch means the core
// was not there, and the recording must end without waiting at all.
TEST(RecordAppTraffic, FailedProbeAndInterruption) {
  FakeCore down{.readings = {base::Fail(base::Error("connect: refused"))}};
  const recording none = recordAppTraffic(down.Fetch(), down.Sleep(), 30);
  EXPECT_EQ(none.gap, "core_unreachable");
  EXPECT_EQ(none.seconds, 0);
  EXPECT_TRUE(down.slept_seconds.empty());

  // Here the core does answer, but without a subscription, so the gap is an interruption and not
  // an unreachable core.
  FakeCore unsubscribed{.readings = {coreapi::AppTrafficResponse{.Subscribed = false}}};
  EXPECT_EQ(recordAppTraffic(unsubscribed.Fetch(), unsubscribed.Sleep(), 30).gap, "record_interrupted");

  // Fetches succeed at 0 and 10 and fail at 20. The 20 seconds waited are still reported, and the
  // row seen at 10 survives the failure.
  FakeCore stops{.readings = {Reading("[]"), Reading(R"([{"path":"direct","rows":[{"app":"curl"}]}])"),
                              base::Fail(base::Error("canceled"))}};
  const recording part = recordAppTraffic(stops.Fetch(), stops.Sleep(), 30);
  EXPECT_EQ(part.gap, "record_interrupted");
  EXPECT_EQ(part.seconds, 20);
  ASSERT_EQ(part.rows.size(), 1u);
  EXPECT_EQ(part.rows[0].App, "curl");
}

// The key is path plus application, so A has separate tunnel and direct rows. A's tunnel row adds
// up to 11 bytes up and 4 down, 15 in total, and leads. The other three tie at 3 and must keep the
// order in which they were added. Repeated destinations and rules appear once, in first-seen
// order.
TEST(RecordMerge, OneRowPerPathAndAppLargestFirstStable) {
  recordMerge merge;
  merge.add({{.App = "A", .Path = "tunnel", .Dests = {"x"}, .BytesUp = 1, .Rules = {"r1"}},
             {.App = "A", .Path = "direct", .BytesUp = 3},
             {.App = "B", .Path = "tunnel", .BytesUp = 3},
             {.App = "C", .Path = "tunnel", .BytesUp = 3}});
  merge.add({{.App = "A", .Path = "tunnel", .Dests = {"y", "x"}, .DestsMore = 2, .BytesUp = 10, .BytesDown = 4,
              .Rules = {"r2", "r1"}}});
  const std::vector<FleetRecordRow> rows = merge.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (FleetRecordRow{.App = "A", .Path = "tunnel", .Dests = {"x", "y"}, .DestsMore = 2, .BytesUp = 10,
                                     .BytesDown = 4, .Rules = {"r1", "r2"}}));
  EXPECT_EQ(rows[1].Path, "direct");  // equal totals: first seen first
  EXPECT_EQ(rows[2].App, "B");
  EXPECT_EQ(rows[3].App, "C");
  EXPECT_TRUE(recordMerge().rows().empty());
}

// Compares the full text, because this is what the member reads before agreeing to send; a change
// in wording or spacing has to be made here too. The first draft fills the optional parts,
// including an unnamed application and a two-line note.
TEST(RenderReportPreview, Golden) {
  EXPECT_EQ(renderReportPreview({.Note = "it stalls\nafter login", .Site = "app.example",
                                 .Record = {{.App = "", .Path = "blocked", .Dests = {"t.example"}, .DestsMore = 3,
                                             .BytesUp = 2048, .BytesDown = 10, .Rules = {"ads", "track"}}},
                                 .RecordSeconds = 20, .RecordGap = "record_interrupted", .Truncated = 2}),
            "This is what will be sent to your admin:\n"
            "  Note:\n"
            "    it stalls\n"
            "    after login\n"
            "  Site: app.example\n"
            "    trelm adds how it routes this site: the domain and IP it decided on, which of your rules matched (if any),\n"
            "    and whether it goes through the tunnel, direct, or is blocked, with that rule's success counts.\n"
            "  Recording: 20 seconds of which apps connected where\n"
            "    ⚠ part of the recording is missing: recording stopped partway (trelm restarted or stopped answering); "
            "what was recorded is below\n"
            "    unknown app  BLOCKED  ↑ 2.0 KB ↓ 10 B  rules ads,track\n"
            "      t.example\n"
            "      (and 3 more not listed)\n"
            "    (2 more apps were recorded but left out to keep the report small; your admin is told how many)\n"
            "  trelm also adds its own check of this machine (trelm doctor), with addresses and links removed.\n"
            "  Nothing else is sent: no server links or passwords, and not where programs are installed.\n");
  // With no note, site or rows, the note and recording lines remain and say so, the site block
  // disappears, and the gap is still explained.
  EXPECT_EQ(renderReportPreview({.RecordGap = "core_unreachable"}),
            "This is what will be sent to your admin:\n"
            "  Note: (none)\n"
            "  Recording: none\n"
            "    ⚠ part of the recording is missing: trelm was not running or did not answer (the report is sent "
            "without it)\n"
            "  trelm also adds its own check of this machine (trelm doctor), with addresses and links removed.\n"
            "  Nothing else is sent: no server links or passwords, and not where programs are installed.\n");
}

// Starts each test as a member of Ada's fleet. Deps hands out pointers into the fixture, so its
// result must not be kept beyond the test.
class MemberReport : public testing::Test {
 protected:
  MemberReport() { client.On("status", {FleetResponse{.MemberOf = "Ada"}}); }
  fleetReportDeps Deps() {
    return {.client = &client, .fetch = core.Fetch(), .sleep = core.Sleep(),
            .confirm = [](std::string_view) -> base::Result<bool> { return true; }, .out = &out};
  }
  fakes::FakeFleetClient client;
  // A single empty reading that repeats, so a recording of any permitted length succeeds.
  FakeCore core{.readings = {Reading("[]")}};
  std::ostringstream out;
};

// Both 121 and -1 get the same message. The note limit counts characters and not bytes: 501 of
// these three-byte characters are 1503 bytes, yet the error says 501.
TEST_F(MemberReport, LimitsBeforeTheGuardianIsAsked) {
  for (std::int64_t seconds : {121, -1}) {
    EXPECT_EQ(runFleetReport(base::Context::Background(), Deps(), {.Record = seconds, .Yes = true}).error().message(),
              "--record is at most 120 seconds");
  }
  std::string cjk;
  for (int i = 0; i < 501; ++i) cjk += "字";
  EXPECT_EQ(runFleetReport(base::Context::Background(), Deps(), {.Note = cjk, .Yes = true}).error().message(),
            "the note is 501 characters; at most 500");
  // Checks that the refusals came before any request, the status query included.
  EXPECT_TRUE(client.requests.empty());
  // Removes the three bytes of one whole character, leaving exactly 500. Together with 120 seconds
  // this tests that both limits are inclusive.
  cjk.resize(cjk.size() - std::string("字").size());
  ASSERT_TRUE(runFleetReport(base::Context::Background(), Deps(), {.Note = cjk, .Record = 120, .Yes = true}));
  EXPECT_EQ(client.requests.back().Report.Note, cjk);
  EXPECT_EQ(client.requests.back().Report.RecordSeconds, 120);
}

TEST_F(MemberReport, DeliveryLines) {
  struct Case {
    std::string delivered;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"", "✓ sent to Ada\n"},
      {"other", "✓ sent to Ada (through another of their servers: the one you use is not reachable right now)\n"},
      {"queued", "Saved on this machine: trelm sends it to Ada once protection is on and the server is reachable again.\n"},
  };
  for (const Case& c : cases) {
    client.On("report_send", {FleetResponse{.Delivered = c.delivered}});
    // Empties the stream, so the ending checked below belongs to this case and not to the one
    // before.
    out.str("");
    ASSERT_TRUE(runFleetReport(base::Context::Background(), Deps(), {.Site = " a.example ", .Yes = true}));
    EXPECT_TRUE(out.str().ends_with(c.line)) << out.str();
    EXPECT_EQ(client.requests.back().Report.Site, "a.example");
  }
}

// The preview must be printed before the question, and a question that cannot be answered must
// leave status as the only request made. The error keeps its own text and gains a hint about
// --yes.
TEST_F(MemberReport, QuestionsAndRefusals) {
  fleetReportDeps deps = Deps();
  deps.confirm = [](std::string_view) -> base::Result<bool> {
    return base::Fail(base::Error("non-interactive environment; the upgrade cannot be confirmed"));
  };
  EXPECT_EQ(runFleetReport(base::Context::Background(), deps, {}).error().message(),
            "non-interactive environment; the upgrade cannot be confirmed; to send without being asked: trelm fleet "
            "report … --yes");
  EXPECT_THAT(out.str(), HasSubstr("This is what will be sent to your admin:"));
  EXPECT_THAT(client.Actions(), ElementsAre("status"));

  client.On("report_send", {base::Fail(fakes::FleetRefusal("fleet_member_revoked"))});
  EXPECT_EQ(runFleetReport(base::Context::Background(), Deps(), {.Yes = true}).error().message(),
            "Your admin removed you; this Mac no longer follows their servers. The report was not sent.");
  EXPECT_EQ(fleetReportSendError(fakes::FleetRefusal("fleet_action_unavailable")).message(),
            "this device's trelm is too old to send reports to your admin; update it first: sudo trelm update");
  EXPECT_EQ(fleetReportSendError(fakes::FleetRefusal("fleet_busy", "Ada")).message(),
            "trelm is applying an update from Ada; try again in a minute");

  // Replaces the fixture's reply: an empty MemberOf is how a machine outside a fleet is
  // recognised.
  client.On("status", {FleetResponse{}});
  EXPECT_EQ(runFleetReport(base::Context::Background(), Deps(), {.Yes = true}).error().message(),
            "this machine is not in a fleet, so there is no admin to send a report to");
}

}  // namespace
}  // namespace trelm::cli
