// When a relayed TCP flow dials: one whose name its destination gives (a fake address) dials
// as the stack accepts it, so the dial overlaps the application's first write; any other
// waits for its first bytes, in which the dialer may have to find its name. The dials here
// start on the loop, so each has happened by the time the segment that started it was taken.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tun/engine.h"
#include "tun/test_link.h"

namespace trelm::tun {
namespace {

using namespace test_link;

const base::IPAddr kServer = base::IPAddr::From4({10, 0, 0, 9});

struct Dial {
  route::Meta meta;
  std::string initial;
};

class DialStartTest : public testing::Test {
 protected:
  void TearDown() override {
    if (engine_) (void)engine_->Close();
    for (int fd : relays_) ::close(fd);
  }

  // `known` tells the engine which flows need none of their first bytes to dial.
  void StartEngine(DialsAtAccept known) {
    auto engine = Engine::New(
        link_,
        [](const base::Context&, const route::Meta&, std::span<const std::byte>) -> base::Result<Upstream> {
          return base::Fail(base::Error("every dial here starts on the loop"));
        },
        link_.MTU(),
        {WithLoopDial([this](const route::Meta& meta, std::span<const std::byte> initial) {
           return std::optional<base::Result<Upstream>>(LoopDial(meta, initial));
         }),
         WithDialAtAccept(std::move(known))});
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
  }

  // Each dial's upstream is one end of a new socket pair whose other end the test keeps,
  // unless the test has the dials fail.
  base::Result<Upstream> LoopDial(const route::Meta& meta, std::span<const std::byte> initial) {
    dials_.push_back({.meta = meta, .initial = std::string(reinterpret_cast<const char*>(initial.data()), initial.size())});
    if (fail_dials_) return base::Fail(base::Error("refused"));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return base::Fail(base::Error("socketpair"));
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    relays_.push_back(pair[1]);
    return Upstream(pair[0]);
  }

  // The SYN and the handshake's last ACK, nothing written: the engine's next sequence number,
  // or none when the SYN got no SYN-ACK; `answered` gets what the engine sent on the ACK.
  std::optional<std::uint32_t> Handshake(std::vector<Segment>& answered) {
    const auto syn_ack = link_.Deliver(AppSegment(kSyn, app_seq_ - 1, 0));
    if (syn_ack.size() != 1 || syn_ack[0].flags != (kSyn | kAck)) return std::nullopt;
    const std::uint32_t engine_seq = syn_ack[0].seq + 1;
    answered = link_.Deliver(AppSegment(kAck, app_seq_, engine_seq));
    return engine_seq;
  }

  RecordingLink link_;
  std::unique_ptr<Engine> engine_;
  std::vector<Dial> dials_;  // touched on the loop only, read between deliveries
  std::vector<int> relays_;
  bool fail_dials_ = false;
  std::uint32_t app_seq_ = 1001;
};

bool ReadsByte(int fd, char expected) {
  pollfd watched{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&watched, 1, 5000) == 1 && ::read(fd, &byte, 1) == 1 && byte == expected;
}

struct DialStartCase {
  const char* name;
  bool name_known;
  bool dialed_by_handshake;  // before the application wrote anything
  std::string initial;       // what the dial was given to sniff
};

class DialStartByNameTest : public DialStartTest, public testing::WithParamInterface<DialStartCase> {};

TEST_P(DialStartByNameTest, TheDialStartsAsTheFlowsNameAllows) {
  const DialStartCase& c = GetParam();
  StartEngine([&](const route::Meta& meta) { return c.name_known && meta.IP == kServer && meta.Port == kServerPort; });
  std::vector<Segment> answered;
  const auto engine_seq = Handshake(answered);
  ASSERT_TRUE(engine_seq) << "the SYN got no SYN-ACK";
  EXPECT_EQ(dials_.size(), c.dialed_by_handshake ? 1u : 0u);

  link_.Deliver(AppSegment(kPush | kAck, app_seq_, *engine_seq, {'p'}));
  ASSERT_EQ(dials_.size(), 1u) << "the first bytes started no dial, or a second one";
  EXPECT_EQ(dials_[0].meta.IP, kServer);
  EXPECT_EQ(dials_[0].meta.Port, kServerPort);
  EXPECT_EQ(dials_[0].initial, c.initial);
  // Either way the application's bytes go upstream.
  EXPECT_TRUE(ReadsByte(relays_.at(0), 'p'));
}

INSTANTIATE_TEST_SUITE_P(
    Flows, DialStartByNameTest,
    testing::Values(DialStartCase{.name = "NameKnown", .name_known = true, .dialed_by_handshake = true, .initial = ""},
                    DialStartCase{.name = "NameInTheFirstBytes", .name_known = false, .dialed_by_handshake = false,
                                  .initial = "p"}),
    [](const testing::TestParamInfo<DialStartCase>& info) { return info.param.name; });

// A dial started at accept that fails at once resets the connection inside the stack's
// accept; the stack must be told so, or it would go on with a connection already freed.
TEST_F(DialStartTest, ADialRefusedAtAcceptResetsTheConnectionAndTheNextFlowStillOpens) {
  StartEngine([](const route::Meta&) { return true; });
  fail_dials_ = true;
  std::vector<Segment> answered;
  ASSERT_TRUE(Handshake(answered)) << "the SYN got no SYN-ACK";
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].flags & kRst, 0) << "the refused flow was not reset";

  fail_dials_ = false;
  app_seq_ += 5000;
  ASSERT_TRUE(Handshake(answered)) << "the next flow got no SYN-ACK";
  EXPECT_TRUE(answered.empty()) << "the next flow was not accepted quietly";
  ASSERT_EQ(dials_.size(), 2u);
}

}  // namespace
}  // namespace trelm::tun
