/*
 * Checks the server's gate callback over real TCP connections on loopback. The gate hands out a
 * counted Pass for a connection it admits and null for one it refuses, and it logs the address it
 * was asked about. The test keeps one admitted connection open, has a second refused, then drops
 * the first and waits for its pass to come back. The count and the log sit in Passes, which the
 * gate and the test thread both touch, so they share its mutex.
 */
#include "base/http_server.h"
#include "base/http_server_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::base::http {
namespace {

using namespace std::chrono_literals;

// A TCP connection to the server for RawConnection to drive; -1 when it failed.
int ConnectTcp(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in addr{.sin_family = AF_INET,
                   .sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))))};
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  close(fd);
  return -1;
}

// The client's own end of the connection, written as "ip:port". This is the same address the
// server sees as the remote one, so it can be compared with what the gate was given.
std::string LocalAddress(const RawConnection& connection) {
  sockaddr_in local{};
  socklen_t size = sizeof(local);
  getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&local), &size);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

// The passes the gate has handed out and not yet had back, with a bounded wait for a count.
struct Passes {
  std::mutex mu;
  std::condition_variable changed;
  int live = 0;
  std::vector<std::string> asked;

  // Returns false when the count has not reached n within 5 s. The caller must not hold mu, since
  // the wait takes it.
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return live == n; });
  }
};

// Gives its place in the count back on destruction. The constructor does not count: the gate has
// already raised live under the lock by the time it makes the Pass.
struct Pass {
  explicit Pass(Passes& p) : passes(p) {}
  ~Pass() {
    std::lock_guard lock(passes.mu);
    --passes.live;
    passes.changed.notify_all();
  }
  Passes& passes;
};

TEST(HttpServerGateTest, DecidesAtAcceptOnThePeersAddressAndItsPassLastsAsLongAsTheConnection) {
  // Declared before the server and so destroyed after it, because a Pass the server still holds
  // refers to it.
  Passes passes;
  std::atomic<bool> refuse = false;
  std::atomic<int> handled = 0;
  ServerOptions options;
  options.gate = [&](const std::string& remote) -> std::shared_ptr<void> {
    std::lock_guard lock(passes.mu);
    // Logged ahead of the refusal, so the list also shows the refused connection.
    passes.asked.push_back(remote);
    if (refuse) return nullptr;
    ++passes.live;
    passes.changed.notify_all();
    return std::make_shared<Pass>(passes);
  };
  auto server = Server::ListenTcp("127.0.0.1:0", options);
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Serve(Context::Background(), [&](const Context&, const Request&) {
    ++handled;
    return TextResponse(200, "ok");
  });

  auto admitted = std::make_optional<RawConnection>(ConnectTcp((*server)->Address()));
  ASSERT_TRUE(admitted->connected());
  ASSERT_TRUE(passes.WaitFor(1)) << "the pass is taken at accept, before any byte arrives";
  ASSERT_TRUE(admitted->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  EXPECT_NE(admitted->Read("ok", closed).find("200 OK"), std::string::npos);

  refuse = true;
  RawConnection refused(ConnectTcp((*server)->Address()));
  ASSERT_TRUE(refused.connected());
  // Closed without a word and without sending anything: nothing of it was read.
  EXPECT_EQ(refused.Read("", closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(handled, 1);
  {
    std::lock_guard lock(passes.mu);
    EXPECT_EQ(passes.asked, (std::vector<std::string>{LocalAddress(*admitted), LocalAddress(refused)}));
    EXPECT_EQ(passes.live, 1);
  }

  admitted.reset();
  EXPECT_TRUE(passes.WaitFor(0)) << "the pass is let go with its connection";
}

}  // namespace
}  // namespace trelm::base::http
