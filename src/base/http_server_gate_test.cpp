#include "base/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::base::http {
namespace {

using namespace std::chrono_literals;

// A TCP connection to the server, read with a 5 s bound so a server that never answers or
// closes fails the test instead of hanging it.
class TcpConnection {
 public:
  explicit TcpConnection(const std::string& address) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const auto colon = address.rfind(':');
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))))};
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~TcpConnection() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  std::string LocalAddress() const {
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
  }
  bool Send(std::string_view bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives until `until` is seen or the server closes; closed tells whether it did.
  std::string Read(std::string_view until, bool& closed) {
    std::string text;
    closed = false;
    char chunk[4096];
    while (until.empty() || text.find(until) == std::string::npos) {
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        closed = n == 0 || errno == ECONNRESET;
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The passes the gate has handed out and not yet had back, with a bounded wait for a count.
struct Passes {
  std::mutex mu;
  std::condition_variable changed;
  int live = 0;
  std::vector<std::string> asked;

  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return live == n; });
  }
};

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
  Passes passes;
  std::atomic<bool> refuse = false;
  std::atomic<int> handled = 0;
  ServerOptions options;
  options.gate = [&](const std::string& remote) -> std::shared_ptr<void> {
    std::lock_guard lock(passes.mu);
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

  TcpConnection admitted((*server)->Address());
  ASSERT_TRUE(admitted.connected());
  ASSERT_TRUE(passes.WaitFor(1)) << "the pass is taken at accept, before any byte arrives";
  ASSERT_TRUE(admitted.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  EXPECT_NE(admitted.Read("ok", closed).find("200 OK"), std::string::npos);

  refuse = true;
  TcpConnection refused((*server)->Address());
  ASSERT_TRUE(refused.connected());
  // Closed without a word and without sending anything: nothing of it was read.
  EXPECT_EQ(refused.Read("", closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(handled, 1);
  {
    std::lock_guard lock(passes.mu);
    EXPECT_EQ(passes.asked, (std::vector<std::string>{admitted.LocalAddress(), refused.LocalAddress()}));
    EXPECT_EQ(passes.live, 1);
  }

  admitted.Close();
  EXPECT_TRUE(passes.WaitFor(0)) << "the pass is let go with its connection";
}

}  // namespace
}  // namespace trelm::base::http
