/*
 * Exercises the incident reporter from recording to upload without a network or real waiting. The
 * fixture gives the reporter callbacks that read the fixture's own members, so a test changes
 * protection, state or the collector's answers between steps and then looks at the store on disk,
 * the uploads or the captured log. Tests that step the reporter by hand call drain before flush,
 * because drain puts a recorded incident into the store and flush sends from there. One test runs
 * the loop on a second thread and moves the clock from timer to timer. The last ones cover the
 * options built from a configuration and the installation's identifier.
 */
#include "guardian/report/reporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/time_text.h"
#include "config/config.h"
#include "report/store.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

base::TimePoint At(std::string_view text) { return base::ParseRFC3339(text).value().time; }

// A collector that answers from a script and keeps what it was sent, with the clock's time.
class ScriptedCollector {
 public:
  explicit ScriptedCollector(base::Clock& clock) : clock_(clock) {}
  // Replaces whatever answers are left, so a test can set a fresh script between sends.
  void Script(std::vector<base::Result<int>> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  // Takes the answers in order and falls back to 202 once they run out: after Script({500}) the
  // first post gets 500 and later ones 202. The upload and its time are kept whatever the answer
  // is.
  base::Result<int> Post(const ReportUpload& upload) {
    std::lock_guard lock(mu_);
    uploads_.push_back(upload);
    times_.push_back(clock_.Now());
    if (answers_.empty()) return 202;
    auto answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }
  // A copy made under the lock, so a test can poll while the reporter's loop posts from another
  // thread.
  std::vector<ReportUpload> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<base::TimePoint> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  base::Clock& clock_;
  // Guards the three vectors below.
  std::mutex mu_;
  std::vector<base::Result<int>> answers_;
  std::vector<ReportUpload> uploads_;
  std::vector<base::TimePoint> times_;
};

class ReporterTest : public ::testing::Test {
 protected:
  base::TempDir tmp;
  base::ManualClock clock{At("2026-12-13T10:00:00Z")};
  // Has to stay below clock: members are built in the order of declaration, and the collector
  // keeps a reference to it.
  ScriptedCollector collector{clock};
  // Atomic, like doctor_runs, because the callbacks may read it on the loop's thread.
  std::atomic<bool> protection_on{true};
  std::atomic<int> doctor_runs{0};
  // Not guarded, unlike the atomics above: change it only while no loop is running.
  std::string state = "needs_attention";
  std::vector<std::pair<base::TimePoint, base::TimePoint>> windows;

  // Working options with planted secrets in the doctor's and the log's texts. The callbacks
  // capture the fixture, so a reporter must not outlive it. HTTPTimeout and AfterDelay stay zero,
  // which selects the defaults of 15 s and 2 min.
  ReporterOptions Options() {
    ReporterOptions o;
    o.Enabled = true;
    o.Endpoint = "https://collector.example/v1/reports";
    o.Dir = tmp.Join("reports");
    o.InstallID = "0123456789abcdef0123456789abcdef";
    o.Version = "1.4.0";
    o.Protected = [this] { return protection_on.load(); };
    o.Doctor = [this](const base::Context&) {
      doctor_runs += 1;
      doctor::Report r;
      r.AddCheck("server", "fail", "server 203.0.113.9 refused", "");
      return r;
    };
    o.LogWindow = [this](base::TimePoint from, base::TimePoint to) {
      windows.emplace_back(from, to);
      return std::vector<std::string>{"[core] dial 203.0.113.9:8388 password=hunter2",
                                      "[core] server said link-secret-42 in /Users/alice/x"};
    };
    o.State = [this] { return std::pair<bool, std::string>(true, state); };
    o.Upload = [this](const base::Context&, const ReportUpload& u) { return collector.Post(u); };
    o.Clock = &clock;
    // Only the link's secret and the person are registered. The address and the password in the
    // log lines are not, so their absence from a report shows that redaction also works by form.
    o.Secrets.AddSecret("link-secret-42");
    o.Secrets.AddPerson("/Users/alice", "alice");
    return o;
  }
  // A second view of the reporter's directory, so the checks see what really reached the disk.
  report::Store Store() { return report::Store(tmp.Join("reports"), 50); }
  base::Context ctx = base::Context::Background(clock);
};

TEST_F(ReporterTest, RecordQueuesAndTheReporterThreadStoresARedactedReport) {
  Reporter r(Options());
  r.Transition("needs_attention", "core_exited");
  r.Record("attention:core_exited", {.Stage = "", .Code = "core_exited", .ErrorCode = ""});
  // The incident waits for the reporter's thread: no doctor ran on the caller's.
  EXPECT_EQ(doctor_runs.load(), 0);
  // Works the queue on the calling thread, which keeps the test free of a loop and its timing.
  r.drain(ctx);
  EXPECT_EQ(doctor_runs.load(), 1);
  auto pending = Store().Pending().value();
  ASSERT_EQ(pending.size(), 1u);
  // The name joins the incident's UTC time and its signature, whose colon has become an
  // underscore.
  EXPECT_EQ(pending[0].Name, "20261213T100000Z-attention_core_exited.json");
  std::string bytes = Store().Read(pending[0].Name).value();
  for (std::string_view secret : {"203.0.113.9", "hunter2", "link-secret-42", "/Users/alice"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(bytes.find(R"("state": "needs_attention")"), std::string::npos);
  // The window opens 15 minutes before the incident: 10:00 less 15 minutes is 09:45.
  EXPECT_NE(bytes.find(R"("from": "2026-12-13T09:45:00Z")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("to": "2026-12-13T10:00:00Z")"), std::string::npos);
  // This field belongs to the finishing step, which has not run yet.
  EXPECT_EQ(bytes.find("protection_after"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(pending[0].Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Held: not sent before it is finished.
  EXPECT_TRUE(r.flush(ctx));
  // The flush above still counted as clean: a report on hold is no failure to back off from.
  EXPECT_TRUE(collector.Uploads().empty());
}

TEST_F(ReporterTest, AHeldReportIsFinishedWithTheHoldsTransitionsAndAWiderWindow) {
  Reporter r(Options());
  r.Record("corestart:config_invalid", {.Stage = "", .Code = "config_invalid", .ErrorCode = ""});
  r.drain(ctx);
  // Two steps of one minute add up to exactly the default hold of 2 min, with the transition in
  // the middle at 10:01.
  clock.Advance(1min);
  r.Transition("protected", "");
  state = "protected";
  clock.Advance(1min);
  // The same call that stored the report now finishes it, running the doctor a second time.
  r.drain(ctx);
  EXPECT_EQ(doctor_runs.load(), 2);
  ASSERT_EQ(windows.size(), 2u);
  // The start stays tied to the incident, while the end moves to the time of finishing: 09:45 to
  // 10:02.
  EXPECT_EQ(windows[1], std::make_pair(At("2026-12-13T09:45:00Z"), At("2026-12-13T10:02:00Z")));
  std::string name = "20261213T100000Z-corestart_config_invalid.json";
  std::string bytes = Store().Read(name).value();
  EXPECT_NE(bytes.find(R"("protection_after": "protected")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("doctor_after": [)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("at": "2026-12-13T10:01:00Z")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("to": "2026-12-13T10:02:00Z")"), std::string::npos);
  // The finish released it: the next flush sends the file as it is stored.
  EXPECT_TRUE(r.flush(ctx));
  auto uploads = collector.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, bytes);
  EXPECT_EQ(uploads[0].user_agent, "trelm-guardian/1.4.0");
  EXPECT_EQ(uploads[0].endpoint, "https://collector.example/v1/reports");
  EXPECT_EQ(uploads[0].timeout, std::chrono::nanoseconds(15s));
  // Sending renames the file from .json to .sent.json, so the state can be read from the name.
  EXPECT_EQ(Store().List().value()[0].Name, "20261213T100000Z-corestart_config_invalid.sent.json");
}

// Pairs an answer with the state the report ends in and with flush's result. Of these answers only
// 202 counts as received; 200 leaves the report pending. A rejected report is settled, so flush is
// clean although nothing was accepted, whereas a pending one makes it unclean.
TEST_F(ReporterTest, CollectorAnswersDecideTheReportsState) {
  struct Case {
    base::Result<int> answer;
    std::string_view state;
    bool clean;
  };
  const Case cases[] = {
      {202, "sent", true},
      {200, "pending", false},
      {404, "rejected", true},
      {413, "rejected", true},
      {500, "pending", false},
      {base::Result<int>(base::Fail(base::Error("context deadline exceeded"))), "pending", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory for each case, so the listing holds that case's report alone.
    base::TempDir dir;
    auto o = Options();
    o.Dir = dir.path();
    // A negative delay means no hold, so the report can be flushed right after the drain.
    o.AfterDelay = -1s;
    Reporter r(o);
    r.Record("sig" + std::to_string(n++), {});
    r.drain(ctx);
    collector.Script({c.answer});
    EXPECT_EQ(r.flush(ctx), c.clean) << c.state;
    auto list = report::Store(dir.path(), 50).List().value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].State, c.state);
  }
}

TEST_F(ReporterTest, NothingIsSentWithoutProtectionOrOverPlainHTTP) {
  auto o = Options();
  o.AfterDelay = -1s;
  {
    // The inner scope ends this reporter before the next one opens the same directory. Its report
    // stays pending there, which gives the second reporter something it could send.
    Reporter r(o);
    r.Record("a", {});
    r.drain(ctx);
    protection_on = false;
    // Lack of protection is a clean result too: the report simply waits.
    EXPECT_TRUE(r.flush(ctx));
  }
  protection_on = true;
  o.Endpoint = "http://collector.example/v1/reports";
  // Starts before the reporter is built, so a refusal logged during construction would be counted
  // as well.
  base::LogCapture logs;
  Reporter plain(o);
  EXPECT_TRUE(plain.flush(ctx));
  EXPECT_TRUE(plain.flush(ctx));
  EXPECT_TRUE(collector.Uploads().empty());
  EXPECT_EQ(std::ranges::count(logs.Messages(), std::string("guardian_report_endpoint_refused")), 1)
      << "one line, however often the sender wakes";
  // Neither refusal used up the report.
  EXPECT_EQ(Store().Pending().value().size(), 1u);
}

TEST_F(ReporterTest, ReportsOffRecordsNothingButRemembersTransitions) {
  auto o = Options();
  o.Enabled = false;
  Reporter r(o);
  r.Transition("protected", "");
  r.Record("attention:x", {});
  r.drain(ctx);
  // Not even the directory is made when reports are off.
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("reports")));
  ASSERT_EQ(r.recent().size(), 1u);
  EXPECT_EQ(r.recent()[0].State, "protected");
  r.Run(ctx);  // returns at once
}

TEST_F(ReporterTest, KeepsTheLastTenTransitions) {
  Reporter r(Options());
  // Twelve go in and ten are kept, so s0 and s1 fall out and s2 becomes the oldest.
  for (int i = 0; i < 12; ++i) r.Transition("s" + std::to_string(i), "");
  auto recent = r.recent();
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().State, "s2");
  EXPECT_EQ(recent.back().State, "s11");
}

// The hour is a limit on doubling, not on the result: 40 min is below it and becomes 80 min, while
// 80 min is not and stays.
TEST(NextBackoff, DoublesWhileBelowAnHourAndStartsOverAfterAClean) {
  std::vector<std::chrono::nanoseconds> seen;
  std::chrono::nanoseconds b = 5min;
  // Each result is fed back as the next period.
  for (int i = 0; i < 5; ++i) seen.push_back(b = nextBackoff(b, false));
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{10min, 20min, 40min, 80min, 80min}));
  EXPECT_EQ(nextBackoff(80min, true), std::chrono::nanoseconds(5min));
}

TEST_F(ReporterTest, RunSendsAfterFiveMinutesThenBacksOff) {
  auto o = Options();
  o.AfterDelay = -1s;
  state = "protected";
  auto reporter = std::make_shared<Reporter>(o);
  // Stored before the loop starts, so that no kick sends it early.
  report::Bundle first;
  first.Signature = "first";
  ASSERT_TRUE(Store().Put(first, clock.Now()));
  // Five failures walk the period up to its ceiling, and the 202 then resets it. The seventh send
  // finds the script empty and gets 202 as well.
  collector.Script({500, 500, 500, 500, 500, 202});
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  std::thread loop([&, run_ctx = run_ctx] { reporter->Run(run_ctx); });
  base::TimePoint start = clock.Now();
  // The send timer and the watch's ticker are pending once the loop waits.
  ASSERT_TRUE(clock.WaitForPending(2));
  auto sent_count = [&] { return collector.Uploads().size(); };
  // Many of the due times are ticks of the watch that send nothing, so the inner loop keeps
  // stepping until the collector has one more upload.
  for (std::size_t want = 1; want <= 6; ++want) {
    while (sent_count() < want) {
      // Bounds the stepping in manual time, so a send that never comes fails the test instead of
      // looping on.
      ASSERT_LT(clock.Now() - start, std::chrono::nanoseconds(6h));
      // Jumping exactly to the next due time makes the recorded offsets exact.
      clock.Set(*clock.NextDue());
      // After a send, wait until the loop armed its next timer.
      ASSERT_TRUE(clock.WaitForPending(2));
    }
  }
  // A clean send brings the period back to 5 min.
  report::Bundle second;
  second.Signature = "second";
  ASSERT_TRUE(Store().Put(second, clock.Now()));
  while (sent_count() < 7) {
    clock.Set(*clock.NextDue());
    ASSERT_TRUE(clock.WaitForPending(2));
  }
  // Must come before the join, since the loop runs until its context is done.
  cancel();
  loop.join();
  std::vector<std::chrono::nanoseconds> offsets;
  for (base::TimePoint t : collector.Times()) offsets.push_back(t - start);
  // The gaps are 5, 10, 20, 40, 80 and 80 min, then 5 again after the clean sixth send: 75 + 80 =
  // 155, 155 + 80 = 235, 235 + 5 = 240.
  EXPECT_EQ(offsets, (std::vector<std::chrono::nanoseconds>{5min, 15min, 35min, 75min, 155min, 235min, 240min}));
}

TEST(ReporterOptionsFor, FollowsTheConfiguration) {
  config::Config cfg;
  auto on = reporterOptionsFor(cfg, "1.4.0");
  EXPECT_TRUE(on.Enabled);
  EXPECT_EQ(on.Endpoint, kDefaultReportsEndpoint);
  EXPECT_EQ(on.Dir, "/var/lib/trelm/reports");
  EXPECT_EQ(on.Version, "1.4.0");
  EXPECT_EQ(on.OS, "darwin");
  EXPECT_EQ(on.Arch, "amd64");
  // The identifier and the doctor are not set from the configuration; whoever builds the reporter
  // has to fill them in.
  EXPECT_TRUE(on.InstallID.empty());
  EXPECT_FALSE(on.Doctor);
  // The configured link's own password is hidden wherever a report carries it.
  cfg.server = "trojan://link-password-77@203.0.113.9:443";
  EXPECT_EQ(reporterOptionsFor(cfg, "1.4.0").Secrets.Line("said link-password-77"), "said <redacted>");
  cfg.reports = "off";
  cfg.reports_endpoint = "https://mine.example/r";
  auto off = reporterOptionsFor(cfg, "1.4.0");
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Endpoint, "https://mine.example/r");
}

// The first call also has to create the missing state directory. Afterwards only the trimmed
// length decides: 32 characters of any kind are kept, while 31 are replaced and the new identifier
// is written back.
TEST(InstallID, KeepsThirtyTwoCharactersAndReplacesAnythingElse) {
  base::TempDir tmp;
  std::string path = tmp.Join("state/install-id");
  std::string made = loadOrCreateInstallID(path);
  ASSERT_EQ(made.size(), 32u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base::ReadFile(path).value(), made + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(loadOrCreateInstallID(path), made);

  // 26 letters and 6 signs make 32 once the spaces and the newline are trimmed, so text that is
  // not hexadecimal is kept too.
  std::ofstream(path) << "  ABCDEFGHIJKLMNOPQRSTUVWXYZ-_.:!?\n";
  EXPECT_EQ(loadOrCreateInstallID(path), "ABCDEFGHIJKLMNOPQRSTUVWXYZ-_.:!?");
  std::ofstream(path) << std::string(31, 'a');
  std::string replaced = loadOrCreateInstallID(path);
  EXPECT_NE(replaced, std::string(31, 'a'));
  EXPECT_EQ(replaced.size(), 32u);
  EXPECT_EQ(base::ReadFile(path).value(), replaced + "\n");
}

}  // namespace
}  // namespace trelm::guardian
