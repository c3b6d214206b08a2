/*
 * Runs the UDP forwarder against a one-shot upstream on loopback that answers with forged
 * datagrams, a real answer or nothing. Forgeries derives its datagrams from the received query,
 * each wrong in one respect, so every check of the matching is exercised. The last test goes
 * through the responder to see that the split-DNS set gets the real address alone.
 */
#include "dns/forwarder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "dns/responder.h"
#include "hostnet/bound_dialer.h"

namespace trelm::dns {
namespace {

using base::ParseAddr;

Bytes Query(std::string name, std::uint16_t type, std::uint16_t id) {
  return Build(Message{.header = {.id = id, .recursion_desired = true},
                       .questions = {{.name = std::move(name), .type = type}}})
      .value();
}

// The answer to `query` with one A record, after `change` has had its way with it.
Bytes Answer(std::span<const std::uint8_t> query, const char* addr,
             const std::function<void(Message&)>& change = nullptr) {
  // Starting from the parsed query keeps its ID and question, so without a change the result is a
  // valid answer.
  Message message = Parse(query).value();
  message.header.response = true;
  // The record takes its name before the change runs, so altering the question leaves the record's
  // name as it was.
  message.answers.push_back(AddressRecord(message.questions[0].name, 60, *ParseAddr(addr)));
  if (change) change(message);
  return Build(message).value();
}

// An upstream on loopback that takes one query and sends back whatever `reply` makes of
// it, datagram by datagram; gives up after 10 s.
class TinyUpstream {
 public:
  using Replies = std::function<std::vector<Bytes>(std::span<const std::uint8_t> query)>;

  // The socket is bound before the constructor returns, so a query sent at once waits in the
  // socket even if the thread has not started reading.
  explicit TinyUpstream(Replies reply) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Binding to port 0 lets the kernel choose; getsockname then reports the port for Address.
    socklen_t length = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Bounds the wait for a query that never comes, as the destructor joins the thread.
    timeval timeout{.tv_sec = 10};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // The thread uses fd_ through this, so the object must stay in place until the join.
    serving_ = std::thread([this, reply = std::move(reply)] {
      std::uint8_t buffer[1500];
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof(peer);
      ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer),
                             &peer_length);
      if (n < 0) return;
      for (const Bytes& datagram : reply(std::span<const std::uint8_t>(buffer, n))) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 peer_length);
      }
    });
  }
  ~TinyUpstream() {
    // Joined before the close, so the thread never works on a closed descriptor.
    serving_.join();
    ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

// Datagrams that look like answers but do not answer the query.
std::vector<Bytes> Forgeries(std::span<const std::uint8_t> query) {
  // In order: wrong ID, name, type, class, a missing response bit, no question, and seven bytes
  // that are too short for a DNS header. The ID change flips the lowest bit, so 0x5151 becomes
  // 0x5150. Each forged answer has its own address, which names the culprit if one gets through.
  return {
      Answer(query, "6.6.6.1", [](Message& m) { m.header.id ^= 1; }),
      Answer(query, "6.6.6.2", [](Message& m) { m.questions[0].name = "evil.example."; }),
      Answer(query, "6.6.6.3", [](Message& m) { m.questions[0].type = kTypeAAAA; }),
      Answer(query, "6.6.6.4", [](Message& m) { m.questions[0].klass = 3; }),
      Answer(query, "6.6.6.5", [](Message& m) { m.header.response = false; }),
      Answer(query, "6.6.6.6", [](Message& m) { m.questions.clear(); }),
      Bytes{'n', 'o', 't', ' ', 'd', 'n', 's'},
  };
}

class UDPForwarderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Forwarder> forwarder_ =
      NewUDPForwarder(std::make_shared<hostnet::BoundInterfaceDialer>(0));
};

TEST_F(UDPForwarderTest, TakesOnlyTheAnswerToItsQuery) {
  Bytes real;
  TinyUpstream upstream([&](std::span<const std::uint8_t> query) {
    // The forgeries go first, so the forwarder has to drop them all and keep reading before the
    // real answer arrives.
    auto replies = Forgeries(query);
    // Letter case may differ in an honest answer.
    real = Answer(query, "192.0.2.53", [](Message& m) { m.questions[0].name = "WWW.example.COM."; });
    replies.push_back(real);
    return replies;
  });
  auto answer = forwarder_->Forward(base::Context::Background(), upstream.Address(),
                                    Query("www.example.com.", kTypeA, 0x5151));
  ASSERT_TRUE(answer) << answer.error().message();
  // Compared byte for byte: the answer comes back as received, with its own letter case, not
  // rebuilt from the parsed form.
  EXPECT_EQ(*answer, real);
}

TEST_F(UDPForwarderTest, OnlyForgeriesMeanNoAnswerByTheDeadline) {
  TinyUpstream upstream(Forgeries);
  // Well below the forwarder's own 5 s, so the context's deadline has to be the one that ends the
  // wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto answer = forwarder_->Forward(ctx, upstream.Address(), Query("www.example.com.", kTypeA, 7));
  cancel();
  ASSERT_FALSE(answer);
  // The deadline and the context's end coincide: either may be the one reported.
  EXPECT_TRUE(answer.error().message().starts_with("读应答: ")) << answer.error().message();
  // The margin tolerates a slow machine but still fails if the 5 s default had been used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(UDPForwarderTest, CancelEndsTheWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Canceling from the upstream means the query has already been sent, so the failure falls in the
  // reading stage. The lambda holds its own copy of cancel because it runs on the upstream's
  // thread.
  TinyUpstream upstream([cancel = cancel](std::span<const std::uint8_t>) {
    cancel();
    return std::vector<Bytes>{};
  });
  auto answer = forwarder_->Forward(ctx, upstream.Address(), Query("www.example.com.", kTypeA, 8));
  ASSERT_FALSE(answer);
  // With no deadline on the context, a wait that ignored the cancel would end with the same
  // prefix, only after 5 s.
  EXPECT_TRUE(answer.error().message().starts_with("读应答: ")) << answer.error().message();
}

TEST_F(UDPForwarderTest, FailuresBeforeSending) {
  // The address lacks a port, so dialing fails; the query itself is valid and gets past the
  // parsing step.
  auto dial = forwarder_->Forward(base::Context::Background(), "127.0.0.1",
                                  Query("www.example.com.", kTypeA, 9));
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().message().starts_with("拨内网 DNS 127.0.0.1: ")) << dial.error().message();
  // Three bytes cannot hold a DNS header, so parsing fails before the address matters. The wrapped
  // error must still be recognisable as ErrMalformed.
  auto garbage = forwarder_->Forward(base::Context::Background(), "127.0.0.1:1", Bytes{1, 2, 3});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(base::Is(garbage.error(), ErrMalformed));
}

// Through the responder: a forged answer racing the real one must not reach the direct set.
TEST_F(UDPForwarderTest, ForgedAnswersNeverFeedTheDirectSet) {
  TinyUpstream upstream([](std::span<const std::uint8_t> query) {
    auto replies = Forgeries(query);
    replies.push_back(Answer(query, "10.0.0.5"));
    return replies;
  });
  // The test keeps a share of the set it hands to the server, so it can look at what the server
  // put in.
  auto direct = splitdns::NewSet();
  Server server(fakeip::New("198.18.0.0/15").value(), 1);
  // The listed domain has to cover its subdomains, as the query asks for git.corp.internal.
  auto corp = std::make_shared<const route::DomainSet>(route::NewDomainSet({"corp.internal"}));
  server.SetSplit({{.Match = corp, .Servers = {upstream.Address()}}}, forwarder_, direct);
  auto reply = Parse(*server.Respond(Query("git.corp.internal.", kTypeA, 0x2222)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(RecordAddress(reply->answers.at(0))->String(), "10.0.0.5");
  EXPECT_TRUE(direct->Contains(*ParseAddr("10.0.0.5")));
  // A single forged address in the set would send later flows to it around the tunnel, so each one
  // is checked by itself.
  for (const char* forged : {"6.6.6.1", "6.6.6.2", "6.6.6.3", "6.6.6.4", "6.6.6.5", "6.6.6.6"}) {
    EXPECT_FALSE(direct->Contains(*ParseAddr(forged))) << forged;
  }
}

}  // namespace
}  // namespace trelm::dns
