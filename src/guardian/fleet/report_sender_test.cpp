/*
 * Exercises the draft check, the shrinking, the delivery paths, the replies and the outbox against
 * real files, with hooks in place of the network. The ReportSender fixture owns a sender whose
 * hooks read the fixture's fields at call time, so a test steers the outcome by changing a field
 * between sends. Time comes from the fixture's clock, which is moved by hand to cross the outage
 * and claim limits. Outbox order depends on file modification times, which the last test sets
 * itself.
 */
#include "guardian/fleet/report_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/dir.h"
#include "base/log.h"
#include "base/time_text.h"
#include "coreapi/blob_via.h"
#include "fleet/keys.h"
#include "guardian/fleet/member_fixture.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pairs values on either side of each limit. 499 letters and one "é" are 501 bytes but 500
// characters and pass, which shows that notes are counted in code points. In the C1 and
// non-breaking space cases the literal is split before the "b", because that letter would
// otherwise be read as another hex digit of the escape.
TEST(ValidateFleetReportDraft, EachCheckAtItsBoundary) {
  struct Case {
    const char* name;
    guardianapi::FleetReportDraft draft;
    std::string error;  // empty: passes
  } cases[] = {
      {"a note of 500 characters", {.Note = std::string(499, 'x') + "é"}, ""},
      {"a note of 501", {.Note = std::string(500, 'x') + "é"}, "invalid report: the note is 501 characters; at most 500"},
      {"line feeds and tabs", {.Note = "a\nb\tc"}, ""},
      {"a carriage return", {.Note = "a\rb"}, "invalid report: the note has a control character"},
      {"a C1 control", {.Note = "a\xc2\x9b" "b"}, "invalid report: the note has a control character"},
      {"a site of 255 bytes", {.Site = std::string(255, 'a')}, ""},
      {"a site of 256 bytes", {.Site = std::string(256, 'a')}, "invalid report: the site is longer than 255 characters"},
      {"a trailing space", {.Site = "a.example "}, "invalid report: the site must be one domain or address, with no spaces"},
      {"a non-breaking space", {.Site = "a\xc2\xa0" "b"}, "invalid report: the site must be one domain or address, with no spaces"},
      {"a negative row count", {.Truncated = -1}, "invalid report: a negative count of rows left out"},
      {"120 s", {.RecordSeconds = 120}, ""},
      {"121 s", {.RecordSeconds = 121}, "invalid report: a recording is at most 120 seconds"},
      {"-1 s", {.RecordSeconds = -1}, "invalid report: a recording is at most 120 seconds"},
      {"a known gap", {.RecordGap = "core_unreachable"}, ""},
      {"an unknown gap", {.RecordGap = "lost"}, "invalid report: unknown recording gap"},
  };
  for (const Case& c : cases) {
    auto checked = validateFleetReportDraft(c.draft);
    // Comparing the whole message, with an empty text for success, also shows which check refused
    // the draft when several could.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.name;
    if (!checked) {
      // The reply in fleetReportAction depends on the sentinel and not on the wording, so it is
      // checked separately.
      EXPECT_TRUE(base::Is(checked.error(), errFleetReportInvalid)) << c.name;
    }
  }
}

// The quotes make the text valid JSON and two bytes longer than asked: JSONText(10) is 12 bytes.
std::string JSONText(std::size_t bytes) { return "\"" + std::string(bytes, 'x') + "\""; }

// The sizes are chosen so that each case needs one step more than the last. With 150,000 and
// 46,000 bytes, dropping two rows of about 300 bytes is enough; with 150,000 and 100,000 the three
// rows do not help and the explanation must go; a doctor report of 250,000 is too large by itself.
// A site of 200,000 bytes cannot be dropped, so that case fails.
TEST(BuildDiagnostic, ShrinksRowsThenTheExplanationThenTheDoctorThenGivesUp) {
  const std::string key = base::RandomBytes(32);
  const std::string id = fleet::NewDiagBlobID(key).value();
  // Three rows whose long paths give each a noticeable size, so that the number of rows kept shows
  // where the limit fell.
  const std::vector<fleet::RecordRow> rows(3, fleet::RecordRow{.app = "Safari", .path = std::string(300, 'p')});
  struct Case {
    const char* name;
    fleet::Diagnostic report;
    std::size_t rows;
    std::int64_t truncated;
    bool explain;
    std::string doctor;  // expected
    bool fits = true;
  } cases[] = {
      {"everything fits", {.note = "n", .explain = JSONText(1000), .doctor = JSONText(10), .record = rows}, 3, 0, true,
       JSONText(10)},
      {"rows first", {.explain = JSONText(150'000), .doctor = JSONText(46'000), .record = rows}, 1, 2, true,
       JSONText(46'000)},
      {"then the explanation", {.explain = JSONText(150'000), .doctor = JSONText(100'000), .record = rows}, 0, 3, false,
       JSONText(100'000)},
      {"then the doctor", {.site = "a.example", .explain = JSONText(10), .doctor = JSONText(250'000), .record = rows},
       0, 3, false, R"({"omitted":"too_large"})"},
      {"then nothing is left to give", {.site = std::string(200'000, 's')}, 0, 0, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that the id can be filled in while the table keeps the expected
    // note and site.
    fleet::Diagnostic report = c.report;
    report.id = id;
    auto sealed = buildDiagnostic(id, key, report);
    if (!c.fits) {
      ASSERT_FALSE(sealed);
      // The message tells this failure from one in the sealing itself, which buildDiagnostic
      // passes on unchanged.
      EXPECT_EQ(sealed.error().message(), "the report does not fit in one blob");
      continue;
    }
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_LE(sealed->size(), fleet::MaxReportBlob);
    fleet::Diagnostic opened;
    // Opening the blob with the same id and key checks what a reader would get, not just what was
    // meant to be sealed.
    ASSERT_TRUE(fleet::OpenReport(id, *sealed, opened, key));
    EXPECT_EQ(opened.record.size(), c.rows);
    // Together with the rows this adds up to three in each case that fits: 3 + 0, 1 + 2 and 0 + 3.
    EXPECT_EQ(opened.truncated, c.truncated);
    EXPECT_EQ(!opened.explain.empty(), c.explain);
    EXPECT_EQ(opened.doctor, c.doctor);
    // The note and the site are not among the things given up, so they must come through
    // unchanged.
    EXPECT_EQ(opened.note, c.report.note);
    EXPECT_EQ(opened.site, c.report.site);
  }
}

// A member's sender with recording stand-ins for the tunnel, the relay and the clock.
class ReportSender : public MemberFixture {
 public:
  // Sets up a member on tokyo with osaka and nara as the other servers. The doctor, explain and
  // deviceName hooks stay unset, so send skips those steps and the tests cover delivery alone.
  ReportSender() {
    WriteConfig("servers:\n"
                "    - name: tokyo\n      link: " + UserLink(kMemberCred.uuid, "tokyo.example") + "\n"
                "    - name: osaka\n      link: " + UserLink(kMemberCred.uuid, "osaka.example") + "\n"
                "    - name: nara\n      link: " + UserLink(kMemberCred.uuid, "nara.example") + "\n"
                "current: tokyo\n");
    memberState state = Joined(2);
    // The outage test expects nara to be tried beside osaka, so the state gets a name for it that
    // matches the config.
    state.names[kNaraID] = "nara";
    SaveMember(state);
    sender_.configPath = config_path_;
    sender_.now = &clock_;
    sender_.version = "v0.5.21";
    sender_.isProtected = [this] { return protected_; };
    sender_.tunnelDown = [this] { return down_; };
    // The id is recorded before the failure is decided, so failed attempts are listed too.
    sender_.put = [this](const base::Context&, const std::string& id, const std::string&) -> base::Status {
      puts_.push_back(id);
      if (put_fails_) return base::Fail(base::Errorf("store unreachable"));
      return base::Ok();
    };
    // Recording the method with the link lets a test check both what was asked and through which
    // server.
    sender_.blobVia = [this](const base::Context&,
                             const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
      relayed_.push_back(r.method + " " + r.link);
      return coreapi::BlobViaResponse{.status = relay_status_};
    };
  }
  // Since is counted back from the test clock and also names the episode for the claims. Calling
  // this again after the clock has moved therefore starts a new episode, while leaving down_ alone
  // continues the old one.
  void DownFor(std::chrono::seconds age, std::string cause = "server_unreachable") {
    down_ = guardianapi::TunnelDown{.Since = base::FormatRFC3339UTC(clock_.Now() - age), .Server = "tokyo",
                                    .Cause = std::move(cause)};
  }
  std::vector<std::string> Outbox() { return fleetOutboxEntries(config_path_); }

  fleetReportSender sender_;
  // With these defaults a plain send takes the first path and reports "current"; a test changes
  // only what its case needs.
  bool protected_ = true;
  bool put_fails_ = false;
  // The one status that putThroughAnotherServer takes as stored.
  int relay_status_ = 204;
  std::optional<guardianapi::TunnelDown> down_;
  std::vector<std::string> puts_;
  std::vector<std::string> relayed_;
};

// The 59 s and 60 s cases sit on either side of the age at which the relay may start, and the
// local network case shows that age alone is not enough. When the put fails, down_ is still empty
// as deliver asks again, so the report goes to the outbox without a relay.
TEST_F(ReportSender, DeliveryByTheTunnelAnotherServerOrTheOutbox) {
  struct Case {
    const char* name;
    bool is_protected;
    std::optional<std::pair<std::chrono::seconds, std::string>> down;
    bool put_fails;
    std::string delivered;
    std::size_t relayed;
  } cases[] = {
      {"protected, tunnel up", true, std::nullopt, false, "current", 0},
      {"not protected", false, std::nullopt, false, "queued", 0},
      {"the put through the tunnel fails", true, std::nullopt, true, "queued", 0},
      {"down for 59 s", true, std::pair{std::chrono::seconds(59), std::string("server_unreachable")}, false, "queued", 0},
      {"down for 60 s from the server", true, std::pair{std::chrono::seconds(60), std::string("server_unreachable")},
       false, "other", 1},
      {"down for the local network", true, std::pair{std::chrono::seconds(600), std::string("local_network")}, false,
       "queued", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protected_ = c.is_protected;
    // Cleared first, so that an outage from the case before does not carry over.
    down_.reset();
    if (c.down) DownFor(c.down->first, c.down->second);
    // The list grows across the cases, so each one is judged by the difference.
    const std::size_t relayed_before = relayed_.size();
    put_fails_ = c.put_fails;
    auto sent = sender_.send(base::Context::Background(), {.Note = "slow", .Site = ""});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->delivered, c.delivered);
    EXPECT_EQ(relayed_.size() - relayed_before, c.relayed);
    EXPECT_TRUE(sent->id.starts_with(fleet::DiagPrefix(member_key_)));
    clock_.Advance(std::chrono::minutes(10));  // a new episode's servers are not held back
  }
  // The only relay went to osaka. It succeeded, so nara was not tried, and the current server
  // tokyo was passed over.
  EXPECT_EQ(relayed_, std::vector<std::string>{"PUT " + UserLink(kMemberCred.uuid, "osaka.example")} );
}

// Each relay answers 503, so both servers are claimed and fail in the first send. After 179 s both
// are still held back and the count stays at 2; one second later both are free again and it
// reaches 4. down_ is set once, so the three sends share one episode.
TEST_F(ReportSender, WithinOneOutageEachServerIsTriedOnceEveryThreeMinutes) {
  relay_status_ = 503;
  DownFor(std::chrono::seconds(90));
  ASSERT_EQ(sender_.send(base::Context::Background(), {.Note = "a"})->delivered, "queued");
  EXPECT_EQ(relayed_.size(), 2u) << "osaka and nara";
  clock_.Advance(std::chrono::seconds(179));
  ASSERT_EQ(sender_.send(base::Context::Background(), {.Note = "b"})->delivered, "queued");
  EXPECT_EQ(relayed_.size(), 2u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(sender_.send(base::Context::Background(), {.Note = "c"})->delivered, "queued");
  EXPECT_EQ(relayed_.size(), 4u);
  // osaka was claimed at this very moment under the old episode, yet the claim is granted because
  // the episode's name differs.
  EXPECT_TRUE(sender_.claimFallback("another outage", "osaka", clock_.Now())) << "a new episode starts afresh";
}

// Replaces the fixture's relay with one that reports the feature as unsupported. Two servers are
// available, so a single recorded call shows that the loop stopped instead of moving on.
TEST_F(ReportSender, ARelayTheCoreLacksEndsTheAttempts) {
  sender_.blobVia = [this](const base::Context&,
                           const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
    relayed_.push_back(r.link);
    return base::Fail(coreapi::ErrBlobViaUnsupported);
  };
  DownFor(std::chrono::seconds(90));
  // Must exist before the send, since it is there to catch the messages logged during it.
  base::LogCapture log;
  EXPECT_EQ(sender_.send(base::Context::Background(), {.Note = "a"})->delivered, "queued");
  EXPECT_EQ(relayed_.size(), 1u);
  EXPECT_THAT(log.Messages(), Contains("guardian_fleet_report_via_unsupported"));
}

// Both refusals come from the same send. The saved state decides: marked revoked it gives the
// removed error, and with the file deleted it gives not a member.
TEST_F(ReportSender, NotAMemberOrRemoved) {
  memberState revoked = Member().value();
  revoked.revoked = true;
  SaveMember(revoked);
  auto refused = sender_.send(base::Context::Background(), {.Note = "a"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), errFleetMemberRevoked));
  std::filesystem::remove(StatePath());
  refused = sender_.send(base::Context::Background(), {.Note = "a"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), errFleetNotMember));
}

TEST_F(ReportSender, TheActionAnswersByTheError) {
  // The action takes any callable of this shape, so the fixture's sender is wrapped and no server
  // is needed.
  auto send = [this](const base::Context& ctx, const guardianapi::FleetReportDraft& d) { return sender_.send(ctx, d); };
  auto answer = [&](guardianapi::FleetReportDraft draft) {
    return Parsed(fleetReportAction(base::Context::Background(), send, {.Action = "report_send", .Report = draft}));
  };
  // A default draft is answered by the action itself, before send is called.
  EXPECT_EQ(answer({}).body, nlohmann::json({{"code", "fleet_invalid"}, {"error", "no report in the request"}}));
  // 200 * 1024 is 204,800 characters, and the message gives that full count, so the text was
  // measured whole and not cut first.
  FleetReplyBody long_note = answer({.Note = std::string(200 * 1024, 'n')});
  EXPECT_EQ(long_note.status, 400);
  EXPECT_EQ(long_note.body.value("error", ""), "invalid report: the note is 204800 characters; at most 500");
  FleetReplyBody sent = answer({.Note = "hello"});
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body.value("delivered", ""), "current");
  EXPECT_TRUE(sent.body.value("report_id", "").starts_with(fleet::DiagPrefix(member_key_))) << sent.raw;
  EXPECT_EQ(sent.body.size(), 3u) << "only the report's keys besides initialized: " << sent.raw;
  std::filesystem::remove(StatePath());
  // The exact comparison shows that this reply carries a code and no error text, unlike the
  // invalid one.
  EXPECT_EQ(answer({.Note = "hello"}).body, nlohmann::json({{"code", "fleet_not_a_member"}}));
  // The state file is already gone here, so a 400 in place of the membership code proves the order
  // of the checks.
  EXPECT_EQ(answer({.RecordSeconds = 121}).status, 400) << "a bad draft is refused before membership";
}

TEST_F(ReportSender, TheOutboxKeepsTwentyAndAFlushSendsOnlyThisMembershipsReports) {
  const std::string dir = fleetOutboxDir(config_path_);
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    ids.push_back(fleet::NewDiagBlobID(member_key_).value());
    ASSERT_TRUE(queueFleetReport(config_path_, ids.back(), "blob-" + std::to_string(i)));
    // Puts the files an hour apart, the first at 100 hours ago and the last at 80, so that age
    // follows the order of queueing. Files written in quick succession could share a time and
    // would then sort by their random ids.
    std::filesystem::last_write_time(std::filesystem::path(dir) / ids.back(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  // The ids after the first, which are the twenty that remain.
  std::vector<std::string> kept(ids.begin() + 1, ids.end());
  EXPECT_EQ(Outbox(), kept) << "the 21st dropped the oldest";
  EXPECT_FALSE(queueFleetReport(config_path_, "../escape", "x"));

  // An id made from another random key is valid but has a different prefix, so only the membership
  // check can reject it.
  const std::string earlier = fleet::NewDiagBlobID(base::RandomBytes(32)).value();
  // Left by an earlier membership: written beside the queue, not through it.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + earlier, "\"AA==\"\n", {.mode = 0600}));
  // At 200 hours this is the oldest file and the flush meets it first; going on to kept[0] shows
  // that removing it does not end the flush.
  std::filesystem::last_write_time(std::filesystem::path(dir) / earlier,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(200));
  // The content decodes to one byte and so passes OutboxBlob, which leaves the name as the reason
  // for its removal. queueFleetReport would have refused that name, hence the direct write.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/not-a-blob-id", "\"AA==\"\n", {.mode = 0600}));
  std::filesystem::last_write_time(dir + "/not-a-blob-id",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(150));
  std::vector<std::string> stored;
  auto put = [&](const base::Context&, const std::string& id, const std::string& blob) -> base::Status {
    // Three puts succeed and the fourth fails, which puts the stop in the middle of the queue.
    if (stored.size() == 3) return base::Fail(base::Errorf("store went away"));
    stored.push_back(id + "=" + blob);
    return base::Ok();
  };
  flushFleetOutbox(base::Context::Background(), config_path_, put, member_key_);
  // The blobs start at blob-1 because blob-0 was dropped when the 21st was queued. Their plain
  // text also shows that the base64 was undone before the put.
  EXPECT_THAT(stored, ElementsAre(kept[0] + "=blob-1", kept[1] + "=blob-2", kept[2] + "=blob-3"));
  // Of the twenty, three were stored and removed, so seventeen remain, beginning with the one
  // whose put failed.
  EXPECT_EQ(Outbox(), std::vector<std::string>(kept.begin() + 3, kept.end()))
      << "the earlier membership's report and the bad name are gone; the failed one and the newer stay";
}

}  // namespace
}  // namespace trelm::guardian
