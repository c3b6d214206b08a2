// The engine at rest: with nothing for the stack's timers to do its loop thread sleeps, and
// the first packet after the rest wakes them again in time for everything the stack still
// has to do on its own (retransmits, the end of TIME-WAIT, dropping an unfinished datagram).
// A sleeping loop is one the system no longer wakes: its thread's voluntary context switches
// stop counting up.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tun/engine.h"
#include "tun/test_link.h"

namespace trelm::tun {
namespace {

using namespace test_link;
using namespace std::chrono_literals;

class EngineRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = Engine::New(
        link_,
        [this](const base::Context&, const route::Meta&,
               std::span<const std::byte>) -> base::Result<Upstream> { return Dial(); },
        link_.MTU());
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    link_.loop().Run([this] { loop_thread_ = ::gettid(); });
  }

  void TearDown() override {
    if (engine_) (void)engine_->Close();
    for (int fd : relays_) ::close(fd);
  }

  // Each flow's upstream: one end of a new socket pair, the test keeps the other.
  base::Result<Upstream> Dial() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return base::Fail(base::Error("socketpair failed"));
    }
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    std::lock_guard lock(relays_mu_);
    relays_.push_back(pair[1]);
    return Upstream(pair[0]);
  }

  // The first flow's relay end, once its first byte came through; -1 when none did.
  int AwaitRelay() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    int relay = -1;
    while (relay < 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(relays_mu_);
      if (!relays_.empty()) relay = relays_.front();
    }
    pollfd readable{relay, POLLIN, 0};
    char byte = 0;
    if (relay < 0 || ::poll(&readable, 1, 5000) != 1 || ::read(relay, &byte, 1) != 1) return -1;
    return relay;
  }

  long LoopWakeUps() const {
    std::ifstream status("/proc/self/task/" + std::to_string(loop_thread_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1;
  }

  // Whether, before `deadline`, the loop thread went a second and a half without waking:
  // six ticks in a row of a running timer, however late each came, would not fit in it.
  bool RestsWithin(std::chrono::seconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      const long before = LoopWakeUps();
      std::this_thread::sleep_for(1500ms);
      if (LoopWakeUps() == before) return true;
    }
    return false;
  }

  // Handshake and one byte up: the flow is open and the application's next sequence number
  // is app_seq_, the engine's engine_seq_.
  void Connect() {
    const auto opened = OpenFlow(link_, app_seq_);
    ASSERT_TRUE(opened) << "the SYN got no SYN-ACK";
    engine_seq_ = *opened;
  }

  RecordingLink link_;
  std::unique_ptr<Engine> engine_;
  pid_t loop_thread_ = 0;
  std::mutex relays_mu_;
  std::vector<int> relays_;
  std::uint32_t app_seq_ = 1001;
  std::uint32_t engine_seq_ = 0;
};

TEST_F(EngineRestTest, TheTimerStopsWithNoConnectionAndTheFirstSynRestartsIt) {
  ASSERT_TRUE(RestsWithin(5s)) << "the loop kept waking with no connection at all";
  const std::size_t from = link_.Sent();
  const auto syn_ack = link_.Deliver(AppSegment(kSyn, app_seq_ - 1, 0));
  ASSERT_EQ(syn_ack.size(), 1u);
  // The application never acknowledges: only the stack's timer sends the SYN-ACK again.
  const auto again =
      link_.Await(from + 1, [](const Segment& s) { return s.flags == (kSyn | kAck); }, 10s);
  EXPECT_TRUE(again) << "the SYN-ACK was never retransmitted after the rest";
  link_.Deliver(AppSegment(kRst, app_seq_, 0));
  EXPECT_TRUE(RestsWithin(10s)) << "the loop kept waking once the connection was gone";
}

// The engine closes first and lingers in TIME-WAIT; a SYN on the same addresses while it
// does is refused, one after it ended is taken. The rest comes only once it ended.
TEST_F(EngineRestTest, TimeWaitStillEndsWhenTheEngineRestsAfterIt) {
  ASSERT_TRUE(RestsWithin(5s));
  ASSERT_NO_FATAL_FAILURE(Connect());
  const int relay = AwaitRelay();
  ASSERT_GE(relay, 0) << "the flow was never dialled";
  const std::size_t from = link_.Sent();
  ::shutdown(relay, SHUT_WR);
  const auto fin = link_.Await(from, [](const Segment& s) { return (s.flags & kFin) != 0; });
  ASSERT_TRUE(fin) << "the engine never closed its side";
  link_.Deliver(AppSegment(kFin | kAck, app_seq_, fin->seq + 1));
  app_seq_ += 1;
  ASSERT_TRUE(RestsWithin(20s)) << "the loop kept waking after TIME-WAIT";
  const auto answer = link_.Deliver(AppSegment(kSyn, app_seq_ + 100, 0));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].flags, kSyn | kAck) << "the closed connection still lingered";
}

// The first of two fragments, never followed by the second: the stack drops it after its
// reassembly age and says so with an ICMP time exceeded (fragment reassembly).
TEST_F(EngineRestTest, AnUnfinishedDatagramIsStillDroppedAfterARest) {
  ASSERT_TRUE(RestsWithin(5s));
  Bytes fragment = AppPacket(kProtocolUdp, 8 + 16);
  constexpr std::uint8_t kMoreFragments = 0x20;
  fragment[6] = kMoreFragments;
  fragment[4] = 0x12;  // the datagram's identification
  fragment[20] = kAppPort >> 8;
  fragment[21] = kAppPort & 0xff;
  fragment[23] = 9;
  fragment[25] = 8 + 64;  // UDP length: more than this fragment holds
  const std::size_t from = link_.Sent();
  EXPECT_TRUE(link_.Deliver(fragment).empty());
  constexpr std::uint8_t kTimeExceeded = 11, kReassemblyTime = 1;
  const auto dropped = link_.Await(
      from,
      [](const Segment& s) {
        return s.protocol == kProtocolIcmp && s.icmp_type == kTimeExceeded &&
               s.icmp_code == kReassemblyTime;
      },
      40s);
  EXPECT_TRUE(dropped) << "the held fragment was never dropped";
  EXPECT_TRUE(RestsWithin(20s)) << "the loop kept waking once the fragment was dropped";
}

}  // namespace
}  // namespace trelm::tun
