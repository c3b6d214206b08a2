/*
 * Tests the choice of a private loopback address and then the proxy itself over real sockets. The
 * fixture runs two HTTP servers that answer "A" and "B" and starts the proxy towards the first, so
 * a reply's body shows which target its connection reached. get() sends whole requests through an
 * HTTP client, while rawConn holds a connection open across target changes and sees how it ends.
 * The proxies listen on port 0 where the number does not matter, and Addr() gives the real one.
 */
#include "supervisor/auxproxy/aux_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/host_port.h"
#include "base/http_client.h"
#include "base/thread.h"
#include "supervisor/dns/http_test_peer.h"
#include "supervisor/lifecycle/start_failure.h"
#include "supervisor/transport/private_addr.h"

namespace trelm::supervisor::detail {
namespace {

using testing::FixedReplies;

struct allowedCase {
  const char* configured;
  const char* candidate;
  bool allowed;
};

TEST(PrivateAuxiliaryAddrAllowed, RefusesOnlyTheFixedNonZeroPort) {
  const allowedCase cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", false},
      {" 127.0.0.1:8080 ", "127.0.0.1:8080\t", false},
      {"[::1]:8080", "127.0.0.1:8080", false},
      {"127.0.0.1:8080", "127.0.0.1:8081", true},
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"127.0.0.1", "127.0.0.1:8080", true},   // the configured text does not split
      {"127.0.0.1:8080", "[::1", true},        // nor does the candidate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privateAuxiliaryAddrAllowed(c.configured, c.candidate), c.allowed)
        << c.configured << " / " << c.candidate;
  }
}

// An empty result is a success without an address, not an error, which is why value() is taken
// directly.
TEST(PrivateAuxiliaryAddr, NothingUnlessConfiguredAndWanted) {
  EXPECT_EQ(privateAuxiliaryAddr("", true).value(), "");
  EXPECT_EQ(privateAuxiliaryAddr("  ", true).value(), "");
  EXPECT_EQ(privateAuxiliaryAddr("127.0.0.1:8080", false).value(), "");
}

TEST(PrivateAuxiliaryAddr, AFreeLoopbackPortOtherThanTheFixedOne) {
  // The port may differ from call to call, so one round would prove little. The proxy started in a
  // round is destroyed at its end and gives the port back.
  for (int round = 0; round < 20; ++round) {
    auto addr = privateAuxiliaryAddr("127.0.0.1:8080", true);
    ASSERT_TRUE(addr.has_value()) << addr.error().message();
    auto split = base::SplitHostPort(*addr);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->host, "127.0.0.1");
    EXPECT_NE(split->port, "8080");
    EXPECT_NE(split->port, "0");
    // Free again: the child can bind it.
    auto proxy = startAuxiliaryProxy(*addr, "");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  }
}

TEST(StartAuxiliaryProxy, ListensOnlyOnLoopback) {
  // Wildcard and empty hosts, a routable address and a name are all refused. The message quotes
  // the address as it was configured.
  for (const char* refused : {"0.0.0.0:0", ":0", "192.0.2.1:8080", "[::]:0", "example.com:80"}) {
    auto proxy = startAuxiliaryProxy(refused, "");
    ASSERT_FALSE(proxy.has_value()) << refused;
    EXPECT_NE(proxy.error().message().find(std::string("\"") + refused + "\" (http_proxy) is "
                                           "not a loopback address"),
              std::string::npos)
        << proxy.error().message();
    EXPECT_TRUE(base::Is(proxy.error(), ErrConfig));
  }
  for (const char* allowed : {"127.0.0.1:0", "localhost:0", "127.1.2.3:0"}) {
    auto proxy = startAuxiliaryProxy(allowed, "");
    EXPECT_TRUE(proxy.has_value()) << allowed << ": " << proxy.error().message();
  }
}

TEST(StartAuxiliaryProxy, ABusyPortIsTheListenErrorUnchanged) {
  auto first = startAuxiliaryProxy("127.0.0.1:0", "");
  ASSERT_TRUE(first.has_value());
  // The first proxy must still be alive here; its listening socket is what makes the second bind
  // fail.
  auto second = startAuxiliaryProxy((*first)->Addr(), "");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "listen tcp " + (*first)->Addr() + ": bind: Address already in use");
}

// A raw client connection with a read limit, for what HTTP clients hide.
class rawConn {
 public:
  explicit rawConn(const std::string& addr) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    auto split = base::SplitHostPort(addr).value();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(split.port)));
    ::inet_pton(AF_INET, split.host.c_str(), &sa.sin_addr);
    // Without the limit, a proxy that neither answers nor closes would hang the test instead of
    // failing it.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~rawConn() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(const std::string& data) {
    // ASSERT_EQ returns from the function it stands in, so send has to return void; the calling
    // test goes on.
    ASSERT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Reads until the text ends with `suffix`, the stream ends or 5 s pass.
  std::string readUntil(const std::string& suffix) {
    std::string got;
    char buffer[4096];
    // The suffix is tested after each whole read. "\r\n\r\nA" matches the end of the headers plus
    // the one-byte body, so an "A" inside a header does not end the loop.
    while (!got.ends_with(suffix)) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // True when the peer ended the stream, by a close or a reset, before the read limit.
  bool endsWithoutData() {
    char byte;
    const ssize_t n = ::read(fd_, &byte, 1);
    // EAGAIN and EWOULDBLOCK mean the 5 s limit ran out on an open connection, so they count as
    // not ended; a reset counts as ended. A byte of data gives n == 1 and false.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

class AuxiliaryProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.Set("/", 200, "A");
    b_.Set("/", 200, "B");
    auto started = startAuxiliaryProxy("127.0.0.1:0", hostOf(a_));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    proxy_ = *started;
  }

  static std::string hostOf(const FixedReplies& server) {
    return server.URL("").substr(std::string("http://").size());
  }
  base::Result<base::http::Response> get() const {
    // A fresh client for each call, so the request opens a new connection and meets the target
    // current at that moment.
    auto client = base::http::Client::Tcp(proxy_->Addr(), {.timeout = std::chrono::seconds(5)});
    return client.Do(base::Context::Background(), {.method = "GET", .path = "/"});
  }

  FixedReplies a_;
  FixedReplies b_;
  std::shared_ptr<auxiliaryHTTPProxy> proxy_;
};

TEST_F(AuxiliaryProxyTest, SetTargetMovesNewConnectionsWhileRequestsRun) {
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 40;
  std::atomic<int> failures{0};
  std::atomic<int> from_a{0};
  std::atomic<int> from_b{0};
  std::atomic<bool> clients_done{false};
  // Switches the target about every 300 microseconds while the clients run, so connections arrive
  // before, during and after a store.
  base::Thread flipper([&] {
    bool to_b = true;
    while (!clients_done) {
      proxy_->SetTarget(hostOf(to_b ? b_ : a_));
      to_b = !to_b;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  {
    // The vector has its own block because the test counts on the client threads ending with it,
    // before the flipper is stopped and the counters are read.
    std::vector<base::Thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int r = 0; r < kRequestsEach; ++r) {
          auto reply = get();
          if (!reply || reply->status != 200) {
            ++failures;
          } else if (reply->body == "A") {
            ++from_a;
          } else if (reply->body == "B") {
            ++from_b;
          } else {
            ++failures;
          }
        }
      });
    }
  }
  clients_done = true;
  flipper.Join();
  EXPECT_EQ(failures.load(), 0);
  // 8 clients with 40 requests each make 320 replies, each from A or B. How they divide depends on
  // timing and is not checked.
  EXPECT_EQ(from_a + from_b, kClients * kRequestsEach);

  // With the flipper joined nothing else stores a target, so the next connection must reach B.
  proxy_->SetTarget(hostOf(b_));
  auto after = get();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->body, "B");
}

TEST_F(AuxiliaryProxyTest, AConnectionKeepsTheTargetItDialed) {
  rawConn old_conn(proxy_->Addr());
  ASSERT_TRUE(old_conn.connected());
  old_conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(old_conn.readUntil("\r\n\r\nA").ends_with("A"));

  proxy_->SetTarget(hostOf(b_));
  auto fresh = get();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->body, "B");

  // The same socket is used again after the switch. readUntil starts with an empty string, so this
  // needs a second reply from A, not the first one again.
  old_conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(old_conn.readUntil("\r\n\r\nA").ends_with("A"));
}

TEST_F(AuxiliaryProxyTest, WithoutAReachableTargetTheClientIsClosedWithoutAReply) {
  // The two targets take different paths: the empty one is refused in startRelay, while port 1,
  // where no server is expected, fails in the dial and ends in finish().
  for (const std::string& target : {std::string(), std::string("127.0.0.1:1")}) {
    proxy_->SetTarget(target);
    rawConn conn(proxy_->Addr());
    // Connecting succeeds in both cases, because the kernel completes the handshake for a
    // listening socket before the proxy accepts.
    ASSERT_TRUE(conn.connected());
    EXPECT_TRUE(conn.endsWithoutData()) << "target " << target;
  }
}

TEST_F(AuxiliaryProxyTest, EitherSideEndingEndsTheOther) {
  // An upstream that ends its side after one reply ("Connection: close") ends the client's.
  a_.Set("/", 200, "A");
  rawConn conn(proxy_->Addr());
  conn.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conn.readUntil("\r\n\r\nA").ends_with("A"));
  EXPECT_TRUE(conn.endsWithoutData());

  // A client that leaves: the upstream server sees its connection end, so a later Close has
  // nothing open to sweep and returns at once.
  {
    rawConn leaving(proxy_->Addr());
    leaving.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(leaving.readUntil("\r\n\r\nA").ends_with("A"));
  }
  EXPECT_TRUE(proxy_->Close().has_value());
}

TEST_F(AuxiliaryProxyTest, CloseEndsOpenRelaysOnceAndStopsAccepting) {
  rawConn open_conn(proxy_->Addr());
  open_conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(open_conn.readUntil("\r\n\r\nA").ends_with("A"));
  rawConn dialing(proxy_->Addr());  // accepted, maybe still dialing

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(proxy_->Close().has_value());
  // Well below rawConn's 5 s read limit, so a Close that waited for a peer to give up would show.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(open_conn.endsWithoutData());
  EXPECT_TRUE(dialing.endsWithoutData());
  // A second Close must report success without posting to a loop that has already ended.
  EXPECT_TRUE(proxy_->Close().has_value());

  // Addr() is still readable after Close, and connecting there must now fail.
  rawConn refused(proxy_->Addr());
  EXPECT_FALSE(refused.connected());
}

}  // namespace
}  // namespace trelm::supervisor::detail
