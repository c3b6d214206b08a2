/*
 * Tests the server probe, the sorting of its errors into codes, the choice of the probe interval,
 * and the cached egress interface name. The probe runs either against a dialer that fails and
 * records what it was asked, or against a real socket on loopback. The policy tests follow the
 * settings from a file or a literal to an interval and on to a tunnel. The cache test pairs a
 * manual clock with a lookup that blocks until it is released, so ageing and background work are
 * stepped independently.
 */
#include "supervisor/transport/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/system_error.h"
#include "hostnet/bound_dialer.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Fails every dial with a fixed error and counts the dials.
class FailingDialer final : public hostnet::ContextDialer {
 public:
  explicit FailingDialer(base::Error err) : err_(std::move(err)) {}
  base::Result<std::unique_ptr<hostnet::Conn>> DialContext(const base::Context&,
                                                           std::string_view,
                                                           std::string_view address) const override {
    ++dials;
    last_address = std::string(address);
    return base::Fail(err_);
  }
  // Mutable because DialContext is const. No lock guards the two records, so dials through one
  // instance must not overlap.
  mutable int dials = 0;
  mutable std::string last_address;

 private:
  base::Error err_;
};

// The port stays 0 in the zeroed address, so the kernel picks a free one, and getsockname reads it
// back. The caller owns fd and closes it.
int ListeningPort(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(ProbeServer, InputsThatNeverDial) {
  FailingDialer dialer(base::Error("unused"));
  // The blanks are trimmed to an empty host, and port 0 is already reported as 443 although
  // nothing is dialled.
  const ProbeResult blank = probeServer(base::Context::Background(), dialer, "   ", 0);
  EXPECT_EQ(blank.host, "");
  EXPECT_EQ(blank.port, 443);
  EXPECT_EQ(blank.error_code, "no_host");
  EXPECT_EQ(blank.error, "there is no host to test");
  // 65536 is one above the highest TCP port, 65535. Unlike 0 it is not replaced by 443 but
  // reported back as given.
  const ProbeResult bad = probeServer(base::Context::Background(), dialer, "h.example", 65536);
  EXPECT_EQ(bad.error_code, "bad_port");
  EXPECT_EQ(bad.error, "the port is not valid: 65536");
  // Both calls shared this dialer, so a count of 0 covers the blank host and the bad port.
  EXPECT_EQ(dialer.dials, 0);
  // The zero rtt_ms is left out of the JSON, while "reachable" is written even when false.
  EXPECT_EQ(base::json::Encode(ToJson(bad)).value_or(""),
            R"({"host":"h.example","port":65536,"reachable":false,"error":"the port is not valid: 65536","error_code":"bad_port"})");
}

TEST(ProbeServer, ReachableAndRefusedOnLoopback) {
  int fd = -1;
  const int port = ListeningPort(fd);
  hostnet::BoundInterfaceDialer plain(0);
  // No accept is needed: the kernel completes the handshake for a listening socket. The blanks
  // around the host test the trimming as well.
  const ProbeResult up = probeServer(base::Context::Background(), plain, " 127.0.0.1 ", port);
  EXPECT_TRUE(up.reachable);
  EXPECT_EQ(up.host, "127.0.0.1");
  EXPECT_GE(up.rtt_ms, 1) << "raised to 1 when under a millisecond";
  EXPECT_TRUE(up.error_code.empty());
  ::close(fd);
  // The listener is closed by now, so the same port that just answered refuses the connection.
  const ProbeResult refused = probeServer(base::Context::Background(), plain, "127.0.0.1", port);
  EXPECT_FALSE(refused.reachable);
  EXPECT_EQ(refused.rtt_ms, 0);
  EXPECT_EQ(refused.error_code, "refused");
  EXPECT_EQ(refused.error, "connection refused (nothing is listening on that port)");
}

TEST(ProbeServer, AnIPv6HostIsDialledInBrackets) {
  FailingDialer dialer(base::Error("unused"));
  // Without brackets the address would read 2001:db8::1:8443, which is itself a valid IPv6 address
  // with no port.
  probeServer(base::Context::Background(), dialer, "2001:db8::1", 8443);
  EXPECT_EQ(dialer.last_address, "[2001:db8::1]:8443");
}

TEST(ClassifyProbeError, EveryKind) {
  struct Case {
    base::Error err;
    std::string code;
  };
  // The sentinel and errno causes sit inside an outer message, so the classifier has to look
  // through the wrapping. Deadline, I/O timeout and ETIMEDOUT share one code, and EPERM shows that
  // an errno without a code of its own ends as "unknown".
  const std::vector<Case> cases = {
      {base::Wrap(base::Error(base::ErrDeadlineExceeded), "dial"), "timeout"},
      {base::Wrap(base::Error(hostnet::ErrIOTimeout), "dial tcp"), "timeout"},
      {base::Wrap(base::Error(base::ErrCanceled), "dial"), "canceled"},
      {base::Error("lookup x: no such host").WithDetail(hostnet::LookupError{.not_found = true}),
       "dns"},
      {base::Errorf("connect: {}", base::ErrnoError(ETIMEDOUT)), "timeout"},
      {base::Errorf("connect: {}", base::ErrnoError(ECONNREFUSED)), "refused"},
      {base::Errorf("connect: {}", base::ErrnoError(ENETUNREACH)), "network_unreachable"},
      {base::Errorf("connect: {}", base::ErrnoError(EHOSTUNREACH)), "no_route"},
      {base::Errorf("connect: {}", base::ErrnoError(EPERM)), "unknown"},
      {base::Error("something else"), "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyProbeError(c.err), c.code) << c.err.message();
  }
  EXPECT_EQ(ProbeErrorText("unknown"), "unreachable");
  EXPECT_EQ(ProbeErrorText("core_unreachable"), "could not measure (is trelm running?)");
}

TEST(ProbePolicy, IntervalBySettingAndInterface) {
  struct Case {
    std::string metered;
    std::string interface;
    base::Duration every;
  };
  // "off" beats a metered name (rmnet0 gives 60 s) and "on" beats an unmetered one (en0 gives 300
  // s). "auto" behaves like an empty setting: the name decides, and an empty name counts as not
  // metered.
  const std::vector<Case> cases = {
      {"on", "en0", 300s},          {"off", "rmnet0", 60s},   {"", "rmnet_data0", 300s},
      {"", "wwan0", 300s},          {"auto", "en0", 60s},     {"", "", 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metered + "/" + c.interface);
    int lookups = 0;
    const auto every = probeEveryFor({.metered = c.metered}, [&] {
      ++lookups;
      return c.interface;
    });
    EXPECT_EQ(every(), c.every);
    // A fixed setting must not cost a lookup; otherwise building the function and calling it once
    // makes exactly one.
    EXPECT_EQ(lookups, c.metered == "on" || c.metered == "off" ? 0 : 1);
  }
  EXPECT_EQ(probeEveryFor({}, nullptr)(), 60s) << "no interface function";
  EXPECT_EQ(udpProbeEvery(), 0s);
}

TEST(ProbePolicy, LegacyOrIntervalOnTheTunnel) {
  auto tunnel = tunnel::New("127.0.0.1:1", nullptr, nullptr);
  applyProbePolicy(*tunnel, {.metered = "on"}, nullptr);
  EXPECT_EQ(tunnel->ProbeInterval(), 300s);
  auto legacy = tunnel::New("127.0.0.1:1", nullptr, nullptr);
  // Legacy wins over metered "on": the interval is 5 s, not 300 s.
  applyProbePolicy(*legacy, {.metered = "on", .legacy = true}, nullptr);
  EXPECT_EQ(legacy->ProbeInterval(), 5s);
}

TEST(ProbePolicy, SettingsFile) {
  // The process ID keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("probe-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "settings.json").string();
  base::LogCapture log;
  const probeSettings missing = loadProbeSettings(path);
  EXPECT_EQ(missing.metered, "");
  EXPECT_FALSE(missing.legacy);
  EXPECT_TRUE(log.Messages().empty()) << "a missing file is no news";

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. Opening it again below truncates the file.
  std::ofstream(path) << R"({"metered_network":"on","tunnel_probe":"legacy"})";
  const probeSettings set = loadProbeSettings(path);
  EXPECT_EQ(set.metered, "on");
  EXPECT_TRUE(set.legacy);

  // This replaces a valid file, so the empty values below also show that "on" and "legacy" are not
  // carried over from the previous load.
  std::ofstream(path) << "{not json";
  const probeSettings broken = loadProbeSettings(path);
  EXPECT_EQ(broken.metered, "");
  EXPECT_FALSE(broken.legacy);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0],
              HasSubstr("tunnel probing: reading " + path + " failed, using the defaults: "));
  std::filesystem::remove_all(dir);
}

// A lookup the test lets finish one at a time; every wait is bounded.
class SteppedLookup {
 public:
  // Counts are cumulative: the second call returns once Release has been called twice, so a
  // release given early lets the next call through. The 10 s limit keeps a missing release from
  // blocking the cache's destructor for good.
  std::string operator()() {
    std::unique_lock lock(mu_);
    ++started_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_ >= started_; });
    // started_ is read after the wait, so the number belongs to this call only while lookups do
    // not overlap.
    return "rmnet" + std::to_string(started_);
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  bool WaitStarted(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return started_ >= count; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
};

// Get until it answers `want`, for at most 5 s.
std::string GetUntil(cachedEgressInterface& cache, const std::string& want) {
  // Polls because the cache stores the name some time after the lookup returns and signals nobody.
  // On timeout the last answer is returned, so the caller's comparison shows it.
  std::string got = cache.Get();
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       got != want && std::chrono::steady_clock::now() < until; got = cache.Get()) {
    std::this_thread::sleep_for(1ms);
  }
  return got;
}

// A dial asks for the interface while the lookup hangs: it gets the last known name at
// once, and the lookups run one at a time in the background.
TEST(CachedEgressInterface, ADialNeverWaitsForTheLookup) {
  base::ManualClock clock;
  SteppedLookup lookup;
  // Declared after the clock and the lookup it refers to, so it is destroyed first and waits for
  // its thread while both still exist.
  cachedEgressInterface cache(clock, [&] { return lookup(); });
  ASSERT_TRUE(lookup.WaitStarted(1));
  // Runs on its own thread so that a blocking Get fails the 1 s wait below, before the lookup is
  // released.
  auto first = std::async(std::launch::async, [&] { return cache.Get(); });
  ASSERT_EQ(first.wait_for(1s), std::future_status::ready) << "Get waited for the lookup";
  EXPECT_EQ(first.get(), "");
  lookup.Release();
  EXPECT_EQ(GetUntil(cache, "rmnet1"), "rmnet1");

  // The clock has not moved since the lookup, so this makes the name 2,999 ms old. The next 1 ms
  // reaches exactly 3,000 ms, which already counts as stale.
  clock.Advance(cachedEgressInterface::kValidity - 1ms);
  EXPECT_EQ(cache.Get(), "rmnet1");
  EXPECT_EQ(lookup.started(), 1) << "still fresh";
  clock.Advance(1ms);
  EXPECT_EQ(cache.Get(), "rmnet1") << "stale, but answered at once";
  ASSERT_TRUE(lookup.WaitStarted(2));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cache.Get(), "rmnet1");
  lookup.Release();
  EXPECT_EQ(GetUntil(cache, "rmnet2"), "rmnet2");

  // A route change refreshes without waiting for a dial or the clock.
  cache.Invalidate();
  // The name is still fresh on the manual clock, so only Invalidate can have started this lookup.
  ASSERT_TRUE(lookup.WaitStarted(3));
  lookup.Release();
  EXPECT_EQ(GetUntil(cache, "rmnet3"), "rmnet3");
  // One lookup each for construction, the stale name and the invalidation. The ten Gets made
  // during the second one queued no extra round.
  EXPECT_EQ(lookup.started(), 3);
  EXPECT_TRUE(meteredInterface("ww0"));
  EXPECT_FALSE(meteredInterface("en0"));
}

}  // namespace
}  // namespace trelm::supervisor::detail
