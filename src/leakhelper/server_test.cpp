/*
 * Drives ServeWith over a socket pair with fake operations and a manual clock. The server runs in
 * a second thread while the test plays the leak check at the other end: it sends request lines,
 * compares the answer lines and looks at which operations were called, and in which order. Both
 * threads reach FakeOps, so its mutex guards what it records. Where a test depends on a call
 * having been made or a timer being set, it waits for that first, since the server runs at its own
 * pace.
 */
#include "leakhelper/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "leakhelper/line_io.h"

namespace trelm::leakhelper {
namespace {

using std::chrono::minutes;

constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";

// Operations that record what they were asked; Block and WifiCycle run until the session's
// context ends or the test lets them finish.
class FakeOps : public Ops {
 public:
  base::Status Block(const base::Context& ctx, const base::IPAddr& address, base::Duration) override {
    Record("block " + address.String());
    return WaitForRelease(ctx);
  }
  base::Status CaptureStart(const base::Context&, std::string_view iface) override {
    Record("capture_start " + std::string(iface));
    return base::Ok();
  }
  CaptureResult CaptureStop() override {
    Record("capture_stop");
    // Complete is always set here, so an answer without it shows that the session left it out.
    return {.packets = {{.At = 1, .Dst = "203.0.113.7:443", .SrcPort = 40000, .Proto = "tcp", .Bytes = 60}}, .complete = true};
  }
  RestoreReport Restore(const base::Context&) override {
    Record("restore");
    return {.OK = true};
  }
  base::Status WifiCycle(const base::Context& ctx, std::string_view device, base::Duration) override {
    Record("wifi_cycle " + std::string(device));
    return WaitForRelease(ctx);
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Blocks until `call` was made.
  bool WaitForCall(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Returns Ok also when the context ended the wait, so a block cut short by quit is still
  // answered with ok.
  base::Status WaitForRelease(const base::Context& ctx) {
    // The callback takes mu_ before it notifies. Without that the notice could fall between the
    // waiter's check of ctx.Done() and its sleep, and be lost.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    return base::Ok();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool released_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    client_fd_ = ends[1];
    lines_ = std::make_unique<LineReader>(client_fd_, kMaxResponseLine);
    // The server's end of the pair passes to its Socket; the test closes only its own. Both name
    // checks accept en0 alone, whatever interfaces the machine has.
    served_ = std::async(std::launch::async, [this, fd = ends[0]] {
      Limits limits{.MaxLife = minutes(10), .CaptureCap = minutes(2), .Timers = &clock_};
      return ServeWith(base::Context::Background(), hostnet::Socket(fd), kNonce, ops_, limits,
                       [](std::string_view name) { return name == "en0"; },
                       [](std::string_view name) { return name == "en0"; });
    });
  }
  void TearDown() override {
    // Closing first gives a session that still runs the end of its input; waiting first would
    // hang, as the manual clock does not move by itself. After Finished() the future is no longer
    // valid and must not be waited on.
    if (client_fd_ >= 0) ::close(client_fd_);
    if (served_.valid()) served_.wait();
  }

  void Send(std::string_view line) { ASSERT_TRUE(WriteAll(client_fd_, line)); }
  void SendNonce() {
    Send(std::string(kNonce) + "\n");
    // The session's life timer runs from the accepted nonce.
    ASSERT_TRUE(clock_.WaitForPending(1));
  }
  std::string Next() {
    auto line = lines_->Next();
    if (!line) return "<error>";
    return *line ? **line : "<end>";
  }
  RestoreReport Finished() { return served_.get(); }

  base::ManualClock clock_;
  FakeOps ops_;
  int client_fd_ = -1;
  std::unique_ptr<LineReader> lines_;
  std::future<RestoreReport> served_;
};

// LineReader takes off only the line feed; the blank and the carriage return are left to the
// trimming in the nonce check. The quit may arrive in the same read as the nonce and still has to
// be answered.
TEST_F(ServerTest, ANonceWithATrailingCarriageReturnAndBlanksIsAccepted) {
  Send(std::string(kNonce) + " \r\n");
  Send(R"({"id":4,"op":"quit"})" "\n");
  EXPECT_EQ(Next(), R"({"id":4,"ok":true,"restore":{"ok":true}})");
  EXPECT_EQ(Next(), "<end>");
  EXPECT_EQ(Finished(), (RestoreReport{.OK = true}));
  EXPECT_EQ(ops_.Calls(), std::vector<std::string>{"restore"});
}

TEST_F(ServerTest, AWrongNonceClosesWithoutAWordOrAnyOperation) {
  // One write: the server may close as soon as it has read the first line.
  Send("not-the-nonce\n" R"({"id":1,"op":"quit"})" "\n");
  EXPECT_EQ(Next(), "<end>");
  EXPECT_EQ(Finished(), (RestoreReport{.OK = true}));
  // Not even restore: no session was started, and the quit behind the wrong nonce goes unanswered.
  EXPECT_TRUE(ops_.Calls().empty());
}

// The refused second start leaves the first capture running; the stop hands over its packets and
// frees the place for request 5.
TEST_F(ServerTest, ASecondCaptureIsBusyUntilTheFirstIsCollected) {
  SendNonce();
  Send(R"({"id":1,"op":"capture_start","iface":"en0"})" "\n");
  EXPECT_EQ(Next(), R"({"id":1,"ok":true})");
  Send(R"({"id":2,"op":"capture_start","iface":"en0"})" "\n");
  EXPECT_EQ(Next(), R"({"id":2,"ok":false,"err":"busy"})");
  Send(R"({"id":3,"op":"capture_stop"})" "\n");
  EXPECT_EQ(Next(), R"({"id":3,"ok":true,"packets":[{"at":1,"dst":"203.0.113.7:443","src_port":40000,"proto":"tcp","bytes":60}],"complete":true})");
  Send(R"({"id":4,"op":"capture_stop"})" "\n");
  EXPECT_EQ(Next(), R"({"id":4,"ok":false,"err":"no capture is running"})");
  Send(R"({"id":5,"op":"capture_start","iface":"en0"})" "\n");
  EXPECT_EQ(Next(), R"({"id":5,"ok":true})");
}

TEST_F(ServerTest, ACappedCaptureIsCollectedByTheNextStopWithItsPacketsAndNoComplete) {
  SendNonce();
  Send(R"({"id":1,"op":"capture_start","iface":"en0"})" "\n");
  EXPECT_EQ(Next(), R"({"id":1,"ok":true})");
  ASSERT_TRUE(clock_.WaitForPending(2));  // the life and the cap
  clock_.Advance(minutes(2));
  // Without this wait request 9 could overtake the cap, stop the capture itself and be answered as
  // complete.
  ASSERT_TRUE(ops_.WaitForCall("capture_stop"));
  Send(R"({"id":9,"op":"capture_stop"})" "\n");
  EXPECT_EQ(Next(), R"({"id":9,"ok":true,"packets":[{"at":1,"dst":"203.0.113.7:443","src_port":40000,"proto":"tcp","bytes":60}]})");
  Send(R"({"id":10,"op":"capture_stop"})" "\n");
  EXPECT_EQ(Next(), R"({"id":10,"ok":false,"err":"no capture is running"})");
  // The operations were asked to stop once, by the cap.
  const auto calls = ops_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "capture_stop"), 1);
}

TEST_F(ServerTest, ABlockIsBusyWhileOneRunsAndAWifiCycleRunsBesideIt) {
  SendNonce();
  Send(R"({"id":1,"op":"block","ip":"::ffff:203.0.113.7","seconds":30})" "\n");
  ASSERT_TRUE(ops_.WaitForCall("block 203.0.113.7"));
  Send(R"({"id":2,"op":"block","ip":"203.0.113.8","seconds":30})" "\n");
  EXPECT_EQ(Next(), R"({"id":2,"ok":false,"err":"busy"})");
  Send(R"({"id":3,"op":"wifi_cycle","device":"en0","seconds":3})" "\n");
  ASSERT_TRUE(ops_.WaitForCall("wifi_cycle en0"));
  ops_.Release();
  std::vector<std::string> answers = {Next(), Next()};
  // Both operations are released together, so their answers may come in either order.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":1,"ok":true})", R"({"id":3,"ok":true})"}));
}

// Ids 2 to 200 make 199 requests in one write, answered in order while the first block holds the
// place. Nothing releases that block; the socket closed in TearDown ends it.
TEST_F(ServerTest, AFloodOfBlocksRunsOneAndAnswersTheRestBusy) {
  SendNonce();
  Send(R"({"id":1,"op":"block","ip":"203.0.113.7","seconds":30})" "\n");
  ASSERT_TRUE(ops_.WaitForCall("block 203.0.113.7"));
  std::string flood;
  for (int id = 2; id <= 200; ++id) flood += R"({"id":)" + std::to_string(id) + R"(,"op":"block","ip":"203.0.113.7","seconds":30})" "\n";
  Send(flood);
  for (int id = 2; id <= 200; ++id) ASSERT_EQ(Next(), R"({"id":)" + std::to_string(id) + R"(,"ok":false,"err":"busy"})");
  EXPECT_EQ(ops_.Calls(), std::vector<std::string>{"block 203.0.113.7"});
}

// Nothing calls Release here: quit has to end the block's context, let its answer go out and run
// the clean-up before its own answer.
TEST_F(ServerTest, QuitDuringABlockLiftsItAndAnswersAfterTheBlocksOwnAnswer) {
  SendNonce();
  Send(R"({"id":1,"op":"block","ip":"203.0.113.7","seconds":30})" "\n");
  ASSERT_TRUE(ops_.WaitForCall("block 203.0.113.7"));
  Send(R"({"id":2,"op":"quit"})" "\n");
  EXPECT_EQ(Next(), R"({"id":1,"ok":true})");
  EXPECT_EQ(Next(), R"({"id":2,"ok":true,"restore":{"ok":true}})");
  EXPECT_EQ(Next(), "<end>");
  EXPECT_EQ(ops_.Calls(), (std::vector<std::string>{"block 203.0.113.7", "restore"}));
}

// An object without fields parses, with id 0 and an empty op, so it is answered with a refusal
// instead of ending the session as an unreadable line does.
TEST_F(ServerTest, AnEmptyObjectIsAnUnknownOpAndTheSessionGoesOn) {
  SendNonce();
  Send("{}\n");
  EXPECT_EQ(Next(), R"({"id":0,"ok":false,"err":"refused: unknown op \"\""})");
  Send(R"({"id":1,"op":"capture_stop"})" "\n");
  EXPECT_EQ(Next(), R"({"id":1,"ok":false,"err":"no capture is running"})");
}

// Each of these lines ends the session: the clean-up runs and nothing is answered.
class ServerEndOfInputTest : public ServerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ServerEndOfInputTest, EndsTheSessionWithTheCleanUpAndNoAnswer) {
  SendNonce();
  Send(R"({"id":1,"op":"capture_start","iface":"en0"})" "\n");
  EXPECT_EQ(Next(), R"({"id":1,"ok":true})");
  Send(GetParam());
  EXPECT_EQ(Next(), "<end>");
  EXPECT_EQ(Finished(), (RestoreReport{.OK = true}));
  // The capture nobody collected is stopped by the session itself, before the clean-up.
  EXPECT_EQ(ops_.Calls(), (std::vector<std::string>{"capture_start en0", "capture_stop", "restore"}));
}

// The line of 65537 blanks is over the limit of 65536 and fails in LineReader; the others fail in
// ParseRequest: an empty line, cut-off JSON, an array, and an id that is a string. The last one
// names quit and still gets no answer.
INSTANTIATE_TEST_SUITE_P(Lines, ServerEndOfInputTest,
                         ::testing::Values("\n", "{\"id\":2,\"op\":\n", "[1,2]\n",
                                           std::string(kMaxRequestLine + 1, ' ') + "\n",
                                           R"({"id":"two","op":"quit"})" "\n"));

TEST_F(ServerTest, ASessionLeftAloneEndsAfterItsLifeWithTheCleanUp) {
  SendNonce();
  clock_.Advance(minutes(10));
  EXPECT_EQ(Next(), "<end>");
  EXPECT_EQ(Finished(), (RestoreReport{.OK = true}));
  EXPECT_EQ(ops_.Calls(), std::vector<std::string>{"restore"});
}

// The cycle is never released: the closed socket has to end its context, or Finished() would not
// return.
TEST_F(ServerTest, TheLeakCheckClosingMidSessionStillCleansUp) {
  SendNonce();
  Send(R"({"id":1,"op":"wifi_cycle","device":"en0","seconds":3})" "\n");
  ASSERT_TRUE(ops_.WaitForCall("wifi_cycle en0"));
  ::close(client_fd_);
  // The number may belong to another descriptor by the time TearDown runs, so it must not be
  // closed again.
  client_fd_ = -1;
  EXPECT_EQ(Finished(), (RestoreReport{.OK = true}));
  EXPECT_EQ(ops_.Calls(), (std::vector<std::string>{"wifi_cycle en0", "restore"}));
}

}  // namespace
}  // namespace trelm::leakhelper
