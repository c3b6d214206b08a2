// The server probe of `trelm setup` and `trelm probe` against a real Shadowsocks server on
// loopback, through the sing-box stand-in (which carries the real protocol with v2ray): a
// working link gives a latency, a wrong password or a stopped server fails within the
// time-out naming no credential, and no probe leaves its configuration file or a process.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "server_side.h"
#include "setup/probe_server.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kSecret[] = "probe-s3cret";

// The port is left at 0, so the kernel picks a free one and getsockname reads it back. On failure
// it returns -1 and leaves *port alone; otherwise the caller owns the descriptor.
int Listener(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sin;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sin.sin_port);
  return fd;
}

// The port is free again once the listener closes, so another process could take it before
// ss-server does. In the fixture's own namespace there are no strangers to do so.
int FreePort() {
  int port = 0;
  const int fd = Listener(&port);
  ::close(fd);
  return port;
}

// A connection opened and closed at once. It serves as the readiness check for ss-server and also
// to wake ProbeTarget's accept.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

// The probe's target: every connection gets one byte back, which is all the health check needs.
class ProbeTarget {
 public:
  ProbeTarget() : fd_(Listener(&port_)) {
    thread_ = std::thread([this] {
      while (!done_) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept goes back to the loop's condition, which is how the thread notices done_
        // after the socket is shut down.
        if (conn < 0) continue;
        (void)!::write(conn, "\x16", 1);
        ::close(conn);
      }
    });
  }
  ~ProbeTarget() {
    // Set before the thread is woken, or it could go back to waiting in accept. The descriptor is
    // closed only after the join, so the thread never uses a closed one.
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    Accepts(port_);
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Has to stay declared before fd_: Listener writes the port while fd_ is initialised, and a
  // later "= 0" would wipe it out.
  int port_ = 0;
  int fd_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Processes whose command line names path.
int ProcessesNaming(const std::string& path) {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  // If /proc can't be opened the loop does not run and the count is 0. A process that ends between
  // the listing and the read of its cmdline is passed over.
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFile("/proc/" + pid + "/cmdline");
    if (cmdline && cmdline->find(path) != std::string::npos) ++found;
  }
  if (proc) ::closedir(proc);
  return found;
}

class SetupProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "v2ray"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_TRUE(own_network_.entered()) << own_network_.entered().error().message();
    ss_port_ = FreePort();
    base::ProcessSpec spec{.path = "ss-server",
                           .args = {"-s", "127.0.0.1", "-p", std::to_string(ss_port_), "-k", kSecret, "-m",
                                    e2e::kSSMethod}};
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    ss_server_ = std::move(*started);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!Accepts(ss_port_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // Asked afresh, because the loop above also ends when its ten seconds are over.
    ASSERT_TRUE(Accepts(ss_port_));
  }

  void TearDown() override {
    if (ss_server_) {
      (void)ss_server_->Kill();
      (void)ss_server_->Wait();
    }
  }

  std::string Link(const std::string& secret) const {
    return e2e::ShadowsocksLink(e2e::kSSMethod, secret, "127.0.0.1", ss_port_);
  }
  base::Result<std::int64_t> Probe(const std::string& link, base::Duration timeout) {
    // The data folder is this test's own temporary one, so its path in a command line marks a
    // process as belonging to this probe.
    return setup::ProbeServer(data_.path(), link, target_.addr(), timeout, {.singbox = TRELM_SINGBOX_STANDIN_PATH});
  }
  void ExpectNothingLeft() {
    EXPECT_FALSE(base::ReadFile(data_.Join("sing-box-probe.json")));
    EXPECT_EQ(ProcessesNaming(data_.path()), 0) << "a probe's core outlived it";
  }

  // First: the ports picked stay free until the children bind them.
  testsupport::ThreadInOwnNamespace own_network_;
  base::TempDir data_;
  // Declared after own_network_, so its socket is opened in that namespace, and its thread
  // inherits the namespace from the one that creates it.
  ProbeTarget target_;
  int ss_port_ = 0;
  std::unique_ptr<base::Process> ss_server_;
};

TEST_F(SetupProbeTest, AWorkingLinkGivesItsLatency) {
  auto latency = Probe(Link(kSecret), 15s);
  ASSERT_TRUE(latency) << latency.error().message();
  // The latency is in milliseconds, as the bound of 15000 for 15 seconds shows, and on loopback it
  // may round down to 0.
  EXPECT_GE(*latency, 0);
  EXPECT_LT(*latency, 15000);
  ExpectNothingLeft();
}

TEST_F(SetupProbeTest, AWrongPasswordOrAStoppedServerFailsWithinTheTimeOut) {
  // The order matters: a wrong password needs the server running, and the second case stops it for
  // good.
  const struct {
    const char* name;
    bool stop_server;
    std::string secret;
  } cases[] = {
      {"wrong password", false, "not-the-s3cret"},
      {"server stopped", true, kSecret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop_server) {
      ASSERT_TRUE(ss_server_->Kill());
      (void)ss_server_->Wait();
      // Cleared so that TearDown does not kill and wait for the same process again.
      ss_server_.reset();
    }
    const auto start = std::chrono::steady_clock::now();
    auto latency = Probe(Link(c.secret), 3s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(latency);
    EXPECT_THAT(latency.error().message(), StartsWith("no connection within 3s ("));
    const std::string link = Link(c.secret);
    const std::string credential = link.substr(5, link.find('@') - 5);
    EXPECT_THAT(latency.error().message(), Not(HasSubstr(credential)));
    // Neither failure may end the probe early. It uses its full 3 seconds, with 1.5 more allowed
    // for starting and stopping the core.
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4500ms);
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace trelm
