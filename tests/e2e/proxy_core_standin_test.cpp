// The proxy-core stand-ins carry real traffic: curl through singbox-standin's SOCKS5 port
// reaches a loopback HTTP server through real Shadowsocks, VMess and Trojan servers that are
// configured on their own from the same credentials, and a wrong credential gets nothing
// through. A brook tunnel on brook-standin comes up, carries traffic and logs no secret.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/process.h"
#include "server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "tunnel/brook.h"

namespace trelm {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Bounds both the wait for a listening port and the wait for the Brook tunnel's health. Both loops
// poll every 50 ms, so a child gets at most about 200 tries.
constexpr auto kReadyLimit = std::chrono::seconds(10);
const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed before returning so that a child can bind the number; the port is not reserved
// in the meantime.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t length = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  close(fd);
  return ntohs(sin.sin_port);
}

// The probe is a full TCP connection that closes without sending a byte, so the probed server sees
// one empty client per successful call.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  close(fd);
  return ok;
}

// Polls until the port accepts a connection: a child's listener has no event to wait on.
bool WaitAccepting(int port) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A loopback server that answers every connection with `greeting` once it has read the end
// of an HTTP request head (or at once when `eager`).
class LoopbackServer {
 public:
  // The socket is listening and port_ is known before the constructor returns, so a client may
  // connect at once: the backlog holds it until Serve accepts. No WaitAccepting is needed here.
  LoopbackServer(std::string reply, bool eager) : reply_(std::move(reply)), eager_(eager) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(fd_, 16);
    socklen_t length = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    // Started last, because Serve reads fd_, reply_ and eager_ without a lock; none of them is
    // reassigned before the destructor joins the thread.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    // Shutting down the listening socket makes a blocked accept fail, which ends Serve and lets
    // join return. On Linux, close alone would leave the thread blocked in accept.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Connections are served one at a time; the next client waits in the backlog until the current
  // one has been answered and closed.
  void Serve() {
    for (;;) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      // The search runs over all bytes so far, since the blank line that ends the head may be
      // split between two reads. A client that closes early ends the loop too, and the reply is
      // still attempted.
      while (!eager_ && head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!write(client, reply_.data(), reply_.size());
      close(client);
    }
  }

  std::string reply_;
  bool eager_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The body that only http_ serves: a fetch that returns exactly this text did reach that server.
const std::string kToken = "served-through-the-tunnel";

// Content-Length is counted from the token, 25 bytes here, so a relay that cuts the body short
// makes curl report an error instead of handing back a shorter text.
std::string HttpReply() {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kToken.size()) +
         "\r\nConnection: close\r\n\r\n" + kToken;
}

class ProxyCoreStandinTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    ASSERT_TRUE(own_network_.entered()) << own_network_.entered().error().message();
  }

  // Starts a child whose output is kept for the failure message (v2ray logs to standard
  // output, the stand-ins to standard error).
  std::unique_ptr<base::Process> Spawn(std::string path, std::vector<std::string> args,
                                       std::optional<std::string> stdin_data = std::nullopt) {
    base::ProcessSpec spec{.path = std::move(path), .args = std::move(args)};
    spec.stdin_data = std::move(stdin_data);
    // The callbacks hold a pointer to the fixture, so the process must not outlive it.
    spec.stdout_to = base::Output::Lines([this](std::string_view line) { KeepOutput(line); });
    spec.stderr_to = base::Output::Lines([this](std::string_view line) { KeepOutput(line); });
    auto process = base::Process::Start(base::Context::Background(), std::move(spec));
    EXPECT_TRUE(process) << process.error().message();
    // A failed start is recorded without ending the test, because gtest's fatal assertions need a
    // void function. The caller then holds a null pointer, and its wait for the port fails.
    return process ? std::move(*process) : nullptr;
  }

  // Takes lines from both streams of each child, in order of arrival. The lock guards the string
  // when a callback runs on another thread while the test reads it through ChildOutput.
  void KeepOutput(std::string_view line) {
    std::lock_guard lock(mu_);
    child_output_ += std::string(line) + "\n";
  }

  std::string ChildOutput() {
    std::lock_guard lock(mu_);
    return child_output_;
  }

  // A v2ray server with one inbound on `port`, and a freedom outbound.
  std::unique_ptr<base::Process> V2rayServer(const json& inbound) {
    // Brace depth decides the JSON shape: a list made up only of key and value pairs becomes an
    // object, any other list an array. So "outbounds" is an array holding one object, and
    // {inbound} an array of one.
    json config{{"log", {{"loglevel", "warning"}}},
                {"inbounds", {inbound}},
                {"outbounds", {{{"protocol", "freedom"}}}}};
    // The configuration goes in through standard input, so no file is needed. The caller must keep
    // the returned process for as long as it needs the server; it is not added to children_.
    return Spawn("v2ray", {"-config", "stdin:"}, config.dump());
  }

  // singbox-standin with a sing-box-style configuration naming `outbound`, an HTTP inbound
  // when `http` is not 0, and the SOCKS inbound's `users` when given; its SOCKS port.
  int StartSingbox(const json& outbound, int http = 0, const json& users = nullptr) {
    // Each call starts a further child on its own port and leaves the earlier ones running, so a
    // test can compare a right and a wrong credential against the same server.
    const int socks = FreePort();
    // The outer braces make an array of one object, which is what lets inbounds[0] and push_back
    // work below.
    json inbounds{{{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"},
                   {"listen_port", socks}}};
    // The default argument is JSON null; the key is then left out altogether instead of being
    // written as null.
    if (!users.is_null()) inbounds[0]["users"] = users;
    if (http != 0) {
      inbounds.push_back(
          {{"type", "http"}, {"tag", "http-in"}, {"listen", "127.0.0.1"}, {"listen_port", http}});
    }
    json config{{"log", {{"level", "warn"}, {"timestamp", false}}},
                {"inbounds", inbounds},
                {"outbounds", {outbound}}};
    const std::string path = dir_.Join("singbox-" + std::to_string(socks) + ".json");
    EXPECT_TRUE(base::WriteFileAtomic(path, config.dump(2)));
    children_.push_back(Spawn(TRELM_SINGBOX_STANDIN_PATH, {"run", "-c", path}));
    // Returning only once the port accepts lets callers fetch straight away, and keeps a slow
    // start from passing for a refused credential in the tests that expect failure.
    EXPECT_TRUE(WaitAccepting(socks)) << ChildOutput();
    if (http != 0) {
      EXPECT_TRUE(WaitAccepting(http)) << ChildOutput();
    }
    return socks;
  }

  // What curl fetched from the HTTP server through the SOCKS5 port (or, with `via_http`, an
  // HTTP CONNECT proxy on that port), or why it failed. A server that refuses a credential
  // may just hold the connection: `seconds` bounds that.
  base::Result<std::string> Fetch(int port, int seconds = 8, bool via_http = false,
                                  const std::string& proxy_user = "") {
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    // With -sS curl prints no progress but still prints errors, and these become the text of the
    // failure result.
    std::vector<std::string> args{"-sS", "--max-time", std::to_string(seconds)};
    if (!proxy_user.empty()) args.insert(args.end(), {"--proxy-user", proxy_user});
    if (via_http) {
      // For a plain http URL curl would otherwise send the proxy an ordinary GET; --proxytunnel
      // makes it use CONNECT, the method under test.
      args.insert(args.end(), {"--proxytunnel", "--proxy", "http://" + proxy});
    } else {
      args.insert(args.end(), {"--socks5-hostname", proxy});
    }
    args.push_back("http://127.0.0.1:" + std::to_string(http_.port()) + "/");
    auto result = base::RunProcess(base::Context::Background(),
                                   {.path = "curl", .args = std::move(args)});
    if (!result) return base::Fail(result.error());
    // A timeout is a nonzero exit of curl, so a server that holds the connection and one that
    // drops it both come back as a failure.
    if (!result->Success()) return base::Fail(base::Error("curl: " + result->error_output));
    return result->output;
  }

  // First: the ports FreePort picks stay free until the child binds them only when no other
  // test shares this loopback.
  testsupport::ThreadInOwnNamespace own_network_;
  base::TempDir dir_;
  // Constructed after own_network_, so its socket is opened only once that member has set up the
  // thread's network.
  LoopbackServer http_{HttpReply(), false};
  std::mutex mu_;
  std::string child_output_;
  // Declared last and so destroyed first, while mu_, child_output_ and http_, which the children
  // and their output callbacks use, still exist.
  std::vector<std::unique_ptr<base::Process>> children_;
};

json ShadowsocksOut(int port, const std::string& password) {
  return {{"type", "shadowsocks"}, {"tag", "ss-out"},           {"server", "127.0.0.1"},
          {"server_port", port},   {"method", e2e::kSSMethod},   {"password", password}};
}

json VmessOut(int port, const std::string& uuid) {
  return {{"type", "vmess"},     {"tag", "vmess-out"}, {"server", "127.0.0.1"},
          {"server_port", port}, {"uuid", uuid},       {"security", "auto"},
          {"alter_id", 0}};
}

json TrojanOut(int port, const std::string& password) {
  return {{"type", "trojan"},
          {"tag", "trojan-out"},
          {"server", "127.0.0.1"},
          {"server_port", port},
          {"password", password},
          {"tls", {{"enabled", true}, {"server_name", "localhost"}, {"insecure", true}}}};
}

TEST_F(ProxyCoreStandinTest, ShadowsocksThroughShadowsocksLibev) {
  const int port = FreePort();
  const auto argv = e2e::ShadowsocksServer("127.0.0.1", port, "ss-secret-1");
  auto server = Spawn(argv[0], {argv.begin() + 1, argv.end()});
  ASSERT_TRUE(WaitAccepting(port)) << ChildOutput();

  const int http = FreePort();
  auto fetched = Fetch(StartSingbox(ShadowsocksOut(port, "ss-secret-1"), http));
  ASSERT_TRUE(fetched) << fetched.error().message() << ChildOutput();
  EXPECT_EQ(*fetched, kToken);
  auto through_http = Fetch(http, 8, true);
  ASSERT_TRUE(through_http) << through_http.error().message() << ChildOutput();
  EXPECT_EQ(*through_http, kToken);
  // The earlier fetches show that curl, the server and http_ work, so the changed password is what
  // makes this one fail. Three seconds are enough, as no answer is expected.
  EXPECT_FALSE(Fetch(StartSingbox(ShadowsocksOut(port, "not-the-secret")), 3));
}

TEST_F(ProxyCoreStandinTest, VmessThroughV2rayServer) {
  const int port = FreePort();
  auto server = V2rayServer({{"listen", "127.0.0.1"},
                             {"port", port},
                             {"protocol", "vmess"},
                             {"settings", {{"clients", {{{"id", kUUID}, {"alterId", 0}}}}}}});
  ASSERT_TRUE(WaitAccepting(port)) << ChildOutput();

  auto fetched = Fetch(StartSingbox(VmessOut(port, kUUID)));
  ASSERT_TRUE(fetched) << fetched.error().message() << ChildOutput();
  EXPECT_EQ(*fetched, kToken);
  // A well-formed id that differs from kUUID only in its first group, so it is refused as unknown
  // and not as malformed.
  const std::string other_uuid = "0b0b0b0b-6324-4d53-ad4f-8cda48b30811";
  EXPECT_FALSE(Fetch(StartSingbox(VmessOut(port, other_uuid)), 3));
}

TEST_F(ProxyCoreStandinTest, TrojanThroughV2rayServer) {
  const std::string cert = dir_.Join("cert.pem"), key = dir_.Join("key.pem");
  // The files must exist before v2ray starts, since its configuration names them. -nodes leaves
  // the key unencrypted, so no passphrase is asked for.
  auto made = base::RunProcess(
      base::Context::Background(),
      {.path = "openssl",
       .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                "/CN=localhost", "-keyout", key, "-out", cert}});
  ASSERT_TRUE(made && made->Success());
  const int port = FreePort();
  auto server = V2rayServer(
      {{"listen", "127.0.0.1"},
       {"port", port},
       {"protocol", "trojan"},
       {"settings", {{"clients", {{{"password", "trojan-secret-1"}}}}}},
       {"streamSettings",
        {{"security", "tls"},
         {"tlsSettings", {{"certificates", {{{"certificateFile", cert}, {"keyFile", key}}}}}}}}});
  ASSERT_TRUE(WaitAccepting(port)) << ChildOutput();

  auto fetched = Fetch(StartSingbox(TrojanOut(port, "trojan-secret-1")));
  ASSERT_TRUE(fetched) << fetched.error().message() << ChildOutput();
  EXPECT_EQ(*fetched, kToken);
  EXPECT_FALSE(Fetch(StartSingbox(TrojanOut(port, "not-the-secret")), 3));
}

TEST_F(ProxyCoreStandinTest, ProtocolsWithoutALocalServerConnectDirectly) {
  auto fetched = Fetch(StartSingbox({{"type", "hysteria2"},
                                     {"server", "127.0.0.1"},
                                     {"server_port", 1},
                                     {"password", "hy2-secret"}}));
  ASSERT_TRUE(fetched) << fetched.error().message() << ChildOutput();
  EXPECT_EQ(*fetched, kToken);
  EXPECT_THAT(ChildOutput(), HasSubstr("no hysteria2 server on this machine"));
}

// A SOCKS inbound with users, as the real core's takes them ("users" of "username" and
// "password"), serves those users alone, on the road through a real server and on the direct
// one alike.
TEST_F(ProxyCoreStandinTest, TheSocksInboundWithUsersServesThemAlone) {
  const int port = FreePort();
  const auto argv = e2e::ShadowsocksServer("127.0.0.1", port, "ss-secret-1");
  auto server = Spawn(argv[0], {argv.begin() + 1, argv.end()});
  ASSERT_TRUE(WaitAccepting(port)) << ChildOutput();
  const json users = json::parse(R"([{"username":"core-user","password":"core-pass"}])");
  const struct {
    const char* road;
    json outbound;
  } roads[] = {
      {"through shadowsocks-libev", ShadowsocksOut(port, "ss-secret-1")},
      {"directly", {{"type", "hysteria2"}, {"server", "127.0.0.1"}, {"server_port", 1}, {"password", "hy2"}}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    const int socks = StartSingbox(road.outbound, 0, users);
    auto with_user = Fetch(socks, 8, false, "core-user:core-pass");
    ASSERT_TRUE(with_user) << with_user.error().message() << ChildOutput();
    EXPECT_EQ(*with_user, kToken);
    EXPECT_FALSE(Fetch(socks, 3)) << "no authentication";
    EXPECT_FALSE(Fetch(socks, 3, false, "core-user:guess")) << "a guessed password";
    EXPECT_FALSE(Fetch(socks, 3, false, "admin:core-pass")) << "a guessed user";
  }
}

TEST_F(ProxyCoreStandinTest, BrookTunnelComesUpCarriesTrafficAndLogsNoSecret) {
  const std::string link = "brook://server?server=127.0.0.1%3A9999&password=br00k-s3cret";
  // Eager, so it answers a prober that sends no HTTP head; a server that waited for one would
  // leave such a probe without its byte.
  LoopbackServer probe_target("\x16", true);  // any byte back proves the path
  // Created before the tunnel, so that the search for the password covers what is logged from its
  // construction on.
  base::LogCapture log;
  const int http = FreePort();
  auto tunnel = tunnel::NewBrook(TRELM_BROOK_STANDIN_PATH, link,
                                 "127.0.0.1:" + std::to_string(probe_target.port()),
                                 "127.0.0.1:" + std::to_string(http));
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  (*tunnel)->Start();
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (!(*tunnel)->Healthy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE((*tunnel)->Healthy()) << (*tunnel)->Stats().LastError;
  const int socks = std::stoi((*tunnel)->SocksAddr().substr(sizeof "127.0.0.1:" - 1));
  // Both fetches run before Stop and are checked after it, so a failed fetch does not end the test
  // with the tunnel still running.
  auto fetched = Fetch(socks);
  auto through_http = Fetch(http, 8, true);
  (*tunnel)->Stop();
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, kToken);
  ASSERT_TRUE(through_http) << through_http.error().message();
  EXPECT_EQ(*through_http, kToken);
  EXPECT_THAT((*tunnel)->RecentStderr(),
              testing::Contains(HasSubstr("connect -l <redacted> --socks5 127.0.0.1:")));
  EXPECT_THAT(log.Text(), HasSubstr("brook: brook-standin: connect -l <redacted>"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("br00k-s3cret")));
}

// A UDP echo on loopback, answering each datagram with the same bytes.
class UdpEcho {
 public:
  // Bound before the thread starts, so a datagram sent as soon as the constructor returns is
  // queued by the kernel and not lost.
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t length = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] {
      char buffer[2048];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      for (;;) {
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
        // The shutdown in the destructor makes recvfrom return 0 on Linux, which ends the thread.
        // An empty datagram also returns 0 and would end it, so tests must send at least one byte.
        if (n <= 0) return;
        sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               from_length);
      }
    });
  }
  ~UdpEcho() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

  static sockaddr_in Loopback(int port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ProxyCoreStandinTest, BrookStandinRelaysUdpAssociate) {
  const int socks = FreePort();
  children_.push_back(Spawn(TRELM_BROOK_STANDIN_PATH,
                            {"connect", "-l", "brook://x", "--socks5",
                             "127.0.0.1:" + std::to_string(socks)}));
  ASSERT_TRUE(WaitAccepting(socks)) << ChildOutput();
  UdpEcho echo;

  // SOCKS5 ties a UDP association to the TCP connection that asked for it, so this socket stays
  // open until the answer has been read.
  const int control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in proxy = UdpEcho::Loopback(socks);
  ASSERT_EQ(connect(control, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
  // Turns a missing answer into a failed receive after five seconds instead of a test that hangs.
  const timeval limit{5, 0};
  setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const unsigned char hello[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(write(control, hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
  unsigned char reply[12];
  // The two answers are 2 and 10 bytes long and may arrive separately; MSG_WAITALL joins them.
  ASSERT_EQ(recv(control, reply, sizeof reply, MSG_WAITALL), 12);
  // The method choice (5 0), then the reply (5, code, 0, 1, address, port).
  ASSERT_EQ(reply[3], 0) << "reply code";
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  // The address starts after the 2-byte method choice and 4 bytes of reply header, the port 4
  // bytes later. Both are already in network order, so they are copied without conversion.
  std::memcpy(&relay.sin_addr, reply + 6, 4);
  std::memcpy(&relay.sin_port, reply + 10, 2);

  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The SOCKS5 UDP header: two reserved bytes, fragment 0, address type 1 for IPv4, the address,
  // then the port with its high byte first. Port 5000, 0x1388, becomes 0x13 0x88. The initializer
  // list keeps the zero bytes, which a C string would end at.
  std::string datagram = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(echo.port() >> 8),
                          static_cast<char>(echo.port() & 0xff)};
  datagram += "ping over udp";
  ASSERT_GT(sendto(udp, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
  char answer[256];
  const ssize_t n = recv(udp, answer, sizeof answer, 0);
  close(udp);
  close(control);
  // The answer's header names the sender, here the echo itself, so it equals the one sent: 10
  // bytes of header and 13 of text, 23 in all. Checking the size first also keeps a failed
  // receive, -1, out of the string constructor below.
  ASSERT_EQ(n, static_cast<ssize_t>(datagram.size())) << ChildOutput();
  EXPECT_EQ(std::string(answer, static_cast<std::size_t>(n)), datagram);
}

}  // namespace
}  // namespace trelm
