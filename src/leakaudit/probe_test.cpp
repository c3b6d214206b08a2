#include "leakaudit/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"

namespace trelm::leakaudit {
namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 that answers every request with `reply` and keeps the last
// request it read; `at_once` answers whatever the first read brought, as a web server answers
// a TLS hello on its plain port.
class Receiver {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: the backlog holds it until Serve accepts.
  explicit Receiver(std::string reply, bool at_once = false) : reply_(std::move(reply)), at_once_(at_once) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&in), length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length);
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown makes the blocked accept4 fail, which ends Serve, and the
  // descriptor is closed only after the join, so the thread never calls accept4 on a number that
  // has been reused.
  ~Receiver() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy under the lock, because Serve writes the string from its own thread.
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string got;
      char buffer[4096];
      // A request is complete at the blank line after its headers, which is enough for a GET
      // without a body. A closed or failed connection ends the loop too, and whatever arrived is
      // kept. With at_once_ one read is enough; otherwise a TLS client waiting for its answer and
      // this loop waiting for a blank line would block each other.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
        if (at_once_) break;
      }
      {
        // Stored before the reply is sent, so a test that already has its probe result can read
        // the request without waiting.
        std::lock_guard lock(mu_);
        request_ = got;
      }
      ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::string reply_;
  bool at_once_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

// Content-Length is taken from the body, so the two agree. Whatever is passed as `extra` must be
// whole header lines that each end in CRLF, since the blank line that closes the headers follows
// directly.
std::string answer(std::string_view status, const std::string& body, std::string extra = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// DialAddress is replaced after construction because the listener's port is known only at run
// time. It alone decides where the connection goes; the URL still supplies the scheme, the path
// and the Host header.
maintenanceProbeConfig probeTo(const std::string& url, int port, std::string_view expected = "127.0.0.1") {
  auto probe = newMaintenanceProbe(url, "127.0.0.1", expected);
  EXPECT_TRUE(probe) << url;
  probe->DialAddress = "127.0.0.1:" + std::to_string(port);
  return *probe;
}

std::string probeOnce(const maintenanceProbeConfig& probe, const probeOptions& options = {}) {
  return probeReceiver(base::Context::Background(), probe, options);
}

TEST(ProbeReceiverTest, TheReceiverAnswers) {
  const std::string padded_128 = "ip=127.0.0.1" + std::string(116, ' ');
  struct Case {
    const char* name;
    std::string reply;
    std::string result;
  };
  // The 302 and 404 replies carry a body that would pass under a 200, so there the status alone
  // decides. A reply that is not HTTP is still "invalid_response", not "unreachable", because
  // something did answer.
  const std::vector<Case> cases = {
      {"prefix, the expected address and a newline", answer("200 OK", "ip=127.0.0.1\n"), "expected"},
      {"another address", answer("200 OK", "ip=198.51.100.9"), "unexpected"},
      {"128 bytes", answer("200 OK", padded_128), "expected"},
      {"129 bytes", answer("200 OK", padded_128 + " "), "invalid_response"},
      {"the bare address", answer("200 OK", "127.0.0.1\n"), "invalid_response"},
      {"a zone", answer("200 OK", "ip=fe80::1%eth0"), "invalid_response"},
      {"multicast", answer("200 OK", "ip=224.0.0.1"), "invalid_response"},
      {"a redirect", answer("302 Found", "ip=127.0.0.1", "Location: http://127.0.0.1/\r\n"), "invalid_response"},
      {"not found", answer("404 Not Found", "ip=127.0.0.1"), "invalid_response"},
      {"no HTTP at all", "ip=127.0.0.1\n", "invalid_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver(c.reply);
    // The URL names a host the probe never looks up: the connection goes to the receiver.
    const auto probe = probeTo("http://receiver.test:" + std::to_string(receiver.port()) + "/ip", receiver.port());
    EXPECT_EQ(probeOnce(probe), c.result);
  }
  // The loop's receivers are gone by now, so one more is started to look at what the probe sends:
  // the URL's path and host name, although the connection went to loopback, and a header that asks
  // caches not to answer.
  Receiver receiver(answer("200 OK", "ip=127.0.0.1"));
  EXPECT_EQ(probeOnce(probeTo("http://receiver.test:" + std::to_string(receiver.port()) + "/ip", receiver.port())),
            "expected");
  EXPECT_NE(receiver.request().find("GET /ip HTTP/1.1\r\n"), std::string::npos) << receiver.request();
  EXPECT_NE(receiver.request().find("\r\nHost: receiver.test:"), std::string::npos) << receiver.request();
  EXPECT_NE(receiver.request().find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << receiver.request();
}

TEST(ProbeReceiverTest, NoAnswerAndBrokenTLS) {
  int port = 0;
  {
    // Used only to obtain a port number: the end of the block closes the listener, so the probe
    // that follows finds nobody accepting there.
    Receiver closed("");
    port = closed.port();
  }
  EXPECT_EQ(probeOnce(probeTo("http://127.0.0.1:" + std::to_string(port) + "/", port)), "unreachable");

  // A plain-HTTP server behind an https URL.
  Receiver plain(answer("400 Bad Request", "plain HTTP only"), true);
  EXPECT_EQ(probeOnce(probeTo("https://127.0.0.1:" + std::to_string(plain.port()) + "/", plain.port())),
            "invalid_response");

  // The plain server is still up and would give "invalid_response" with its 400, so "unreachable"
  // here can come only from the context that ended before the probe began.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(probeReceiver(ended, probeTo("http://127.0.0.1:" + std::to_string(plain.port()) + "/", plain.port())),
            "unreachable");
}

TEST(ProbeReceiverTest, ASelfSignedCertificateIsAnInvalidResponse) {
  base::TempDir dir;
  const std::string key = dir.Join("key.pem");
  const std::string cert = dir.Join("cert.pem");
  // The subjectAltName entry is needed because the URL names an IP address: a client checks it
  // against the certificate's IP entries, so trusting the certificate alone would not be enough.
  auto made = base::RunProcess(base::Context::Background(),
                               {.path = "openssl",
                                .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                         "-days", "1", "-keyout", key, "-out", cert}});
  ASSERT_TRUE(made && made->Success()) << (made ? made->error_output : made.error().message());
  int port = 0;
  {
    Receiver free_port("");
    port = free_port.port();
  }
  auto server = base::Process::Start(
      base::Context::Background(),
      {.path = "openssl",
       .args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key, "-www", "-quiet"},
       .stdout_to = base::Output::Discard(),
       .stderr_to = base::Output::Discard()});
  ASSERT_TRUE(server);
  const auto probe = probeTo("https://127.0.0.1:" + std::to_string(port) + "/", port);
  // Until the server listens the answer is "unreachable"; once it does, its certificate decides.
  std::string result = "unreachable";
  // At most 200 tries with 50 ms pauses, about ten seconds of waiting plus the probes' own time.
  // Any result other than "unreachable" ends the loop at once.
  for (int i = 0; i < 200 && result == "unreachable"; ++i) {
    result = probeOnce(probe);
    if (result == "unreachable") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(result, "invalid_response");
  // Trusted, the same server answers with its status page, which is no receiver answer either,
  // but it shows that verification was what failed before.
  EXPECT_EQ(probeOnce(probe, {.ca_file = cert}), "invalid_response");
}

TEST(SampleMaintenanceProbeTest, CountsEachResultAndNeverProbesFasterThanTheInterval) {
  int calls = 0;
  const std::vector<std::string> results = {"expected", "unreachable", "invalid_response", "unexpected"};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto began = std::chrono::steady_clock::now();
  // The fourth probe is the last: the sampler's context ends while it runs.
  const probeCounts counts = sampleMaintenanceProbe(ctx, [&, cancel = cancel](const base::Context&) {
    // The counter is raised first, so call 4 cancels and then returns results[3], "unexpected".
    // That result names an address, so it counts although the context had already ended;
    // "unreachable" in last place would have been dropped.
    if (++calls == 4) cancel();
    return results[static_cast<std::size_t>(calls - 1)];
  });
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(counts.Expected, 1);
  EXPECT_EQ(counts.Unreachable, 1);
  EXPECT_EQ(counts.InvalidResponse, 1);
  EXPECT_EQ(counts.Unexpected, 1);
  // Three intervals lie between the four probes.
  EXPECT_GE(took, 750ms);
}

TEST(SampleMaintenanceProbeTest, AProbeTheEndInterruptedCountsOnlyWhenItSawAnAddress) {
  for (const std::string result : {"expected", "unexpected", "unreachable", "invalid_response"}) {
    SCOPED_TRACE(result);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    const probeCounts counts = sampleMaintenanceProbe(ctx, [&, cancel = cancel](const base::Context&) {
      cancel();
      return result;
    });
    // A failure seen after the cancel may be caused by the cancel itself, so it says nothing about
    // the receiver. An address, expected or not, was really seen and stays evidence.
    const bool counted = result == "expected" || result == "unexpected";
    // The sum over all four counters also catches a dropped result that was filed under a wrong
    // counter.
    EXPECT_EQ(counts.Expected + counts.Unexpected + counts.Unreachable + counts.InvalidResponse, counted ? 1 : 0);
    EXPECT_EQ(counts.Expected, result == "expected" ? 1 : 0);
    EXPECT_EQ(counts.Unexpected, result == "unexpected" ? 1 : 0);
  }
}

}  // namespace
}  // namespace trelm::leakaudit
