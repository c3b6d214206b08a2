/*
 * Tests the client against a ScriptedPeer that plays the helper on the other end of a socket pair.
 * Do blocks until it is answered, so most tests start it through DoAsync and use their own thread
 * to read the request and write the reply. The fixture dials and consumes the nonce line, so each
 * test starts with the first request. Peer and client share nothing but the socket, and closing is
 * observed by reading to the end of the stream.
 */
#include "leakhelper/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "base/cpu_time.h"
#include "leakhelper/line_io.h"

namespace trelm::leakhelper {
namespace {

using std::chrono::seconds;

// The helper's end of the socket, scripted by each test.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd) : fd_(fd), lines_(fd, kMaxResponseLine) {}
  ~ScriptedPeer() { CloseSocket(); }

  std::string ReadLine() {
    auto line = lines_.Next();
    // A read error and the end of the stream both come back as this marker, which no expected line
    // equals.
    if (!line || !*line) return "<end>";
    return **line;
  }
  Request ReadRequest() { return ParseRequest(ReadLine()).value(); }
  void Answer(const Response& r) { ASSERT_TRUE(WriteAll(fd_, ResponseLine(r))); }
  void Write(std::string_view raw) { ASSERT_TRUE(WriteAll(fd_, raw)); }
  // Ends only the peer's sending side; it can still read what the client writes.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void CloseSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether anything arrived before the client's end closed.
  std::string Rest() {
    // Keeps reading until the stream ends, so after a test has closed the client, an empty result
    // shows both that its end is shut and that nothing more was written.
    std::string all;
    for (;;) {
      auto line = lines_.Next();
      if (!line || !*line) return all;
      all += **line + "\n";
    }
  }

 private:
  int fd_;
  LineReader lines_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer_ = std::make_unique<ScriptedPeer>(ends[1]);
    // Dial does not wait for the peer, so one thread can dial first and read the nonce afterwards.
    auto client = Client::Dial(hostnet::Socket(ends[0]), "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    ASSERT_EQ(peer_->ReadLine(), "0123456789abcdef0123456789abcdef");
  }

  std::future<base::Result<Response>> DoAsync(Request r, base::Context ctx = base::Context::Background()) {
    // Runs on its own thread. A test that needs fixed ids reads each request from the peer before
    // it starts the next one.
    return std::async(std::launch::async, [this, r, ctx] { return client_->Do(ctx, r); });
  }

  std::unique_ptr<ScriptedPeer> peer_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, NumbersRequestsFromOneWhateverTheCallerSet) {
  auto first = DoAsync({.ID = 77, .Op = "capture_start", .Iface = "en0"});
  EXPECT_EQ(peer_->ReadLine(), R"({"id":1,"op":"capture_start","iface":"en0"})");
  peer_->Answer({.ID = 1, .OK = true});
  ASSERT_TRUE(first.get());
  // The caller's -5 is overwritten with 2, the next id. The refusal that follows is still an
  // answer: the result holds a value, with OK false inside.
  auto second = DoAsync({.ID = -5, .Op = "block", .IP = "203.0.113.7", .Seconds = 30});
  EXPECT_EQ(peer_->ReadLine(), R"({"id":2,"op":"block","ip":"203.0.113.7","seconds":30})");
  peer_->Answer({.ID = 2, .OK = false, .Err = "busy"});
  auto answer = second.get();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->OK);
  EXPECT_EQ(answer->Err, "busy");
}

TEST_F(ClientTest, AnswersInReverseOrderReachTheirOwnRequests) {
  auto block = DoAsync({.Op = "block", .IP = "203.0.113.7", .Seconds = 5});
  // Reading this request before the second is started settles which of the two gets id 1.
  ASSERT_EQ(peer_->ReadRequest().ID, 1);
  auto stop = DoAsync({.Op = "capture_stop"});
  ASSERT_EQ(peer_->ReadRequest().ID, 2);
  peer_->Answer({.ID = 2, .OK = true, .Packets = {{.At = 5, .Dst = "203.0.113.7:443", .SrcPort = 50000, .Proto = "tcp", .Bytes = 60}}, .Complete = true});
  peer_->Answer({.ID = 1, .OK = false, .Err = "load the block: exit status 1"});
  auto stopped = stop.get();
  auto blocked = block.get();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(stopped->ID, 2);
  ASSERT_EQ(stopped->Packets.size(), 1u);
  EXPECT_EQ(stopped->Packets[0].Dst, "203.0.113.7:443");
  EXPECT_TRUE(stopped->Complete);
  EXPECT_EQ(blocked->Err, "load the block: exit status 1");
}

TEST_F(ClientTest, AContextThatEndsFirstGivesItsErrorAndTheLateAnswerIsDropped) {
  // Called on the test's own thread, as nobody is going to answer in time: Do returns after about
  // 50 ms. Its request line was written before the wait and stays in the socket for the peer to
  // read below.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto answer = client_->Do(ctx, {.Op = "wifi_cycle", .Seconds = 3, .Device = "en0"});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(base::Is(answer.error(), base::ErrDeadlineExceeded));
  ASSERT_EQ(peer_->ReadRequest().ID, 1);
  peer_->Answer({.ID = 1, .OK = true});  // nobody waits for it any more

  // A further exchange shows that the reader outlived the unmatched answer and that the abandoned
  // id is not used again.
  auto next = DoAsync({.Op = "capture_stop"});
  ASSERT_EQ(peer_->ReadRequest().ID, 2);
  peer_->Answer({.ID = 2, .OK = false, .Err = "no capture is running"});
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, 2);
  EXPECT_EQ(got->Err, "no capture is running");
  EXPECT_TRUE(client_->Alive());
}

TEST_F(ClientTest, TheHelperClosingFailsEveryWaiterAndEveryLaterRequest) {
  std::vector<std::future<base::Result<Response>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(DoAsync({.Op = "capture_stop"}));
    // Three requests are now in flight, and the peer will answer none of them.
    ASSERT_EQ(peer_->ReadRequest().ID, i + 1);
  }
  peer_->CloseSocket();
  for (auto& w : waiting) {
    auto answer = w.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "the deep-test helper is no longer running");
    EXPECT_TRUE(base::Is(answer.error(), ErrHelperGone));
  }
  // Already true once a waiter has failed, because ReadLoop sets dead_ before it closes the slots.
  EXPECT_FALSE(client_->Alive());
  // This request fails on dead_ alone, before it is numbered or written.
  auto fourth = client_->Do(base::Context::Background(), {.Op = "capture_stop"});
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(base::Is(fourth.error(), ErrHelperGone));
}

TEST_F(ClientTest, BrokenJSONFromTheHelperCountsAsItsEnd) {
  auto waiting = DoAsync({.Op = "capture_stop"});
  ASSERT_EQ(peer_->ReadRequest().ID, 1);
  // The line is complete but its JSON is cut short, and the socket stays open, so only the failed
  // parse can end the wait.
  peer_->Write("{\"id\":1,\"ok\":tru\n");
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(base::Is(answer.error(), ErrHelperGone));
}

TEST_F(ClientTest, QuitReturnsTheReportAndClosesTheConnection) {
  auto report = std::async(std::launch::async, [&] { return client_->Quit(base::Context::Background()); });
  EXPECT_EQ(peer_->ReadLine(), R"({"id":1,"op":"quit"})");
  // The answer is OK while the report inside it is not. Quit hands such a report back as a value;
  // only a missing report is an error.
  peer_->Answer({.ID = 1, .OK = true, .Restore = RestoreReport{.OK = false, .Commands = {"sudo pfctl -a com.apple/251.trelm-leaktest -F all"}}});
  auto got = report.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (RestoreReport{.OK = false, .Commands = {"sudo pfctl -a com.apple/251.trelm-leaktest -F all"}}));
  EXPECT_EQ(peer_->Rest(), "");  // the client's end is closed
}

TEST_F(ClientTest, QuitClosesTheConnectionOnAnErrorAnswerAndOnNoAnswer) {
  auto report = std::async(std::launch::async, [&] { return client_->Quit(base::Context::Background()); });
  ASSERT_EQ(peer_->ReadRequest().Op, "quit");
  peer_->Answer({.ID = 1, .OK = false, .Err = "refused: unknown op \"quit\""});
  auto got = report.get();
  ASSERT_FALSE(got);
  // Quit looks for the report alone, so the refusal's own text does not reach the caller.
  EXPECT_EQ(got.error().message(), "the helper did not report its cleanup");
  EXPECT_EQ(peer_->Rest(), "");
}

TEST_F(ClientTest, QuitUnderAnEndingContextStillClosesTheConnection) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto got = client_->Quit(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
  // The request went out before the deadline passed, so it can be read even though the client has
  // closed its end.
  EXPECT_EQ(peer_->ReadRequest().Op, "quit");
  EXPECT_EQ(peer_->Rest(), "");
}

TEST_F(ClientTest, CloseWritesTheFarewellWhileTheHelperLives) {
  ASSERT_TRUE(client_->Close());
  // The farewell is the only line: no numbered request was made before it.
  EXPECT_EQ(peer_->Rest(), "{\"id\":0,\"op\":\"quit\"}\n");
}

TEST_F(ClientTest, CloseOnADeadClientWritesNothing) {
  // This request serves as the sign that the reader has ended: its failure means dead_ is set, so
  // Alive can be checked without polling.
  auto waiting = DoAsync({.Op = "capture_stop"});
  ASSERT_EQ(peer_->ReadRequest().ID, 1);
  // The helper half-closes: the client's reader ends, but the helper would still read.
  peer_->ShutdownWrite();
  ASSERT_FALSE(waiting.get());
  ASSERT_FALSE(client_->Alive());
  ASSERT_TRUE(client_->Close());
  EXPECT_EQ(peer_->Rest(), "");
}

// A full capture's answer: 100,000 packets in one line of about 10 MB.
class ClientCost : public ClientTest {};

TEST_F(ClientCost, AFullCapturesAnswerIsDecodedWholeWithinASecond) {
  Response full{.ID = 1, .OK = true, .Complete = false};
  // Every tenth packet carries a name and the ports run through 40000 to 59999, so the lines are
  // not all alike.
  for (int i = 0; i < 100000; ++i) {
    full.Packets.push_back({.At = i * 1000, .Dst = "203.0.113.7:443", .SrcPort = static_cast<std::uint16_t>(40000 + i % 20000),
                            .Proto = "tcp", .Bytes = 1500, .QName = i % 10 == 0 ? "example.com" : ""});
  }
  // Encoded before the clock is read, so that only sending and decoding are measured.
  const std::string line = ResponseLine(full);
  auto stop = DoAsync({.Op = "capture_stop"});
  ASSERT_EQ(peer_->ReadRequest().ID, 1);
  // The cost is the processor time of sending and decoding it, whichever threads of this test
  // do it; a wall clock would also count the waits for a CPU the rest of the suite keeps busy.
  const auto sent = base::ProcessCpuTime();
  // The line is far larger than a socket buffer would normally hold, so this write makes progress
  // only as the client's reader drains it.
  peer_->Write(line);
  auto answer = stop.get();
  const auto took = base::ProcessCpuTime() - sent;
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Packets.size(), 100000u);
  // The last packet is compared because a cut or damaged end of the line would show there.
  EXPECT_EQ(answer->Packets[99999], full.Packets[99999]);
  std::printf("a %zu-byte answer of %zu packets sent and decoded in %lld ms of CPU\n", line.size(), answer->Packets.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(1));
}

// Uses no fixture, because its set-up requires a dial that succeeds. The peer's end is closed
// before Dial writes, so the write has no reader; the error must come back as a value and not as
// the SIGPIPE signal, which would end the process by default.
TEST(ClientDialTest, ANonceThatCannotBeWrittenFailsTheDial) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ::close(ends[1]);
  auto client = Client::Dial(hostnet::Socket(ends[0]), "n");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "broken pipe");
}

}  // namespace
}  // namespace trelm::leakhelper
