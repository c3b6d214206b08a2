// A local user who is neither root nor the owner (`nobody`) attacks a real Guardian over its
// socket: oversized heads, floods of tiny fields, every connection and long poll it may hold,
// and a look at the status it is allowed to read. The Guardian must stay alive and small,
// root and the owner must be answered promptly meanwhile, and the public status must carry
// nothing beyond what any local user may see.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/http_server_testing.h"
#include "guardian_daemon_fixture.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uid_t kNobodyUID = 65534;
// What the server lets one user other than root and the owner hold.
constexpr int kConnectionsPerUser = 64;

// Every key of the status document that a user other than root and the owner may see,
// nested keys under their parent's.
const std::set<std::string>& PublicKeys() {
  static const std::set<std::string> keys = {
      "schema_version", "status_generation", "desired", "desired_changed_by", "desired_changed_at", "phase",
      "core_version", "protection_state", "display", "network_generation", "recovery",
      "recovery.recovery_id", "recovery.state", "recovery.stage", "recovery.reason", "recovery.generation",
      "recovery.last_error_code", "recovery.attempt", "recovery.started_at", "recovery.updated_at",
      "last_error", "guardian_version", "runtime_version", "dns_state", "dns_managed", "core",
      "core.reachable", "core.tunnel_healthy", "core.routes_installed", "core.dns_listening",
      "core.udp_required", "core.udp_ready", "core.latency_ms", "core.latency_recent_ms", "core.proxy_conns",
      "core.direct_conns", "core.bytes_up", "core.bytes_down", "core.udp_mode", "core.settling_connections",
      "capabilities"};
  return keys;
}

std::vector<std::string> KeysOf(const nlohmann::json& document) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) {
    keys.push_back(key);
    if (!value.is_object()) continue;
    for (const auto& [inner, unused] : value.items()) keys.push_back(key + "." + inner);
  }
  return keys;
}

// One whole reply at the front of buffer, taken out of it: status code and body.
struct Reply {
  int status = 0;
  std::string body;
};
std::optional<Reply> TakeReply(std::string& buffer) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string head = buffer.substr(0, end);
  const std::size_t length_at = head.find("Content-Length: ");
  const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
  if (buffer.size() < end + 4 + length) return std::nullopt;
  Reply reply{.status = std::atoi(head.c_str() + 9), .body = buffer.substr(end + 4, length)};
  buffer.erase(0, end + 4 + length);
  return reply;
}

// Reads one reply from a blocking socket (reads give up after 5 s).
std::optional<Reply> ReadReply(int fd) {
  std::string buffer;
  char chunk[16 << 10];
  while (true) {
    if (auto reply = TakeReply(buffer)) return reply;
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::uint64_t GenerationOf(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed.value("status_generation", std::uint64_t{0}) : 0;
}

std::string StatusRequest(std::optional<std::uint64_t> wait = std::nullopt) {
  const std::string target = wait ? "/v1/status?wait=" + std::to_string(*wait) + "&timeout=25" : "/v1/status";
  return "GET " + target + " HTTP/1.1\r\nHost: local\r\n\r\n";
}

// `nobody` holding every connection it may, each a long poll re-armed as soon as it is
// answered, on one thread until stopped.
class LongPollHolder {
 public:
  LongPollHolder(const std::string& socket, std::uint64_t generation) {
    // Each poll is armed as soon as it connects: the server closes a connection whose request
    // head has not come within its header time-out of the accept, and making all 64 first (a
    // fork each) can take longer than that on a busy machine.
    for (int i = 0; i < kConnectionsPerUser; ++i) {
      Poll poll{.fd = ConnectAsNobody(socket)};
      if (poll.fd < 0) continue;
      ::fcntl(poll.fd, F_SETFL, O_NONBLOCK);
      Arm(poll, generation);
      polls_.push_back(std::move(poll));
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~LongPollHolder() {
    stop_ = true;
    thread_.join();
    for (const auto& poll : polls_) ::close(poll.fd);
  }

  std::size_t held() const { return polls_.size(); }
  // Long polls answered and armed again.
  int rearmed() const { return rearmed_.load(); }
  // Connections the Guardian closed.
  int lost() const { return lost_.load(); }

 private:
  struct Poll {
    int fd = -1;
    std::string buffer;
    bool open = true;
  };

  static int ConnectAsNobody(const std::string& socket) { return base::http::ConnectAs(kNobodyUID, socket); }

  static void Arm(Poll& poll, std::uint64_t generation) {
    const std::string request = StatusRequest(generation);
    (void)::send(poll.fd, request.data(), request.size(), MSG_NOSIGNAL);
  }

  void Run() {
    // Bounded: the test stops it long before; this is the backstop.
    const auto until = SteadyClock::now() + 5min;
    std::vector<pollfd> fds(polls_.size());
    while (!stop_ && SteadyClock::now() < until) {
      for (std::size_t i = 0; i < polls_.size(); ++i) {
        fds[i] = {.fd = polls_[i].open ? polls_[i].fd : -1, .events = POLLIN, .revents = 0};
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polls_.size(); ++i) {
        if (fds[i].revents != 0) Read(polls_[i]);
      }
    }
  }

  void Read(Poll& poll) {
    char chunk[16 << 10];
    const ssize_t n = ::recv(poll.fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      poll.open = false;
      ++lost_;
      return;
    }
    poll.buffer.append(chunk, static_cast<std::size_t>(n));
    while (auto reply = TakeReply(poll.buffer)) {
      Arm(poll, GenerationOf(reply->body));
      ++rearmed_;
    }
  }

  std::vector<Poll> polls_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rearmed_{0};
  std::atomic<int> lost_{0};
  std::thread thread_;
};

// The resident memory of a process, sampled every 10 ms on a thread of its own until stopped.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~RssSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_kib() const { return peak_.load(); }

  static long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  void Run() {
    const auto until = SteadyClock::now() + 5min;
    while (!stop_ && SteadyClock::now() < until) {
      peak_ = std::max(peak_.load(), ResidentKiB(pid_));
      std::this_thread::sleep_for(10ms);
    }
  }

  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

class HostileLocalUserTest : public e2e::GuardianDaemonFixture {
 protected:
  // The Guardian's socket as this process reaches it, through the PID namespace's root.
  std::string SocketPath() const {
    std::error_code failed;
    const auto run = std::filesystem::canonical("/var/run", failed);
    return fmt::format("/proc/{}/root{}/trelm/guardian.sock", pid_ns_->init(), failed ? "/var/run" : run.string());
  }

  // The Guardian as this process sees it: nsenter's child.
  pid_t GuardianHostPID() const { return e2e::FirstChild(guardian_->pid()); }

  bool Alive(pid_t pid) const {
    const std::string text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    return !text.empty() && text.find(") Z ") == std::string::npos;
  }

  // One request on a fresh connection as uid; the reply.
  std::optional<Reply> Ask(uid_t uid, const std::string& request) {
    const int fd = uid == 0 ? -1 : base::http::ConnectAs(uid, SocketPath());
    base::http::RawConnection raw = uid == 0 ? base::http::RawConnection(SocketPath()) : base::http::RawConnection(fd);
    if (!raw.connected()) return std::nullopt;
    // A refused head may close the connection before all of it is sent; the refusal is
    // still there to read.
    (void)raw.Send(request);
    return ReadReply(raw.fd());
  }

  void ExpectGuardianServes(const std::string& after) {
    EXPECT_TRUE(Alive(guardian_pid_)) << after << GuardianLog();
    const auto root = Ask(0, StatusRequest());
    ASSERT_TRUE(root.has_value()) << after << GuardianLog();
    EXPECT_EQ(root->status, 200) << after;
  }

  pid_t guardian_pid_ = 0;
};

TEST_F(HostileLocalUserTest, NobodyCannotCrashStallOrBloatTheGuardianNorReadTheOwnersDetails) {
  StartGuardian();
  guardian_pid_ = GuardianHostPID();
  ASSERT_GT(guardian_pid_, 0);
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();

  {
    SCOPED_TRACE("one oversized header value");
    for (const std::size_t size : {std::size_t{65'533}, std::size_t{65'534}}) {
      const auto refused = Ask(kNobodyUID, "GET /v1/status HTTP/1.1\r\nHost: local\r\nX-Big: " +
                                               std::string(size, 'a') + "\r\n\r\n");
      ASSERT_TRUE(refused.has_value()) << size;
      EXPECT_EQ(refused->status, 431) << size;
      ExpectGuardianServes("value of " + std::to_string(size) + " bytes");
    }
  }

  {
    SCOPED_TRACE("64 connections of tiny fields, about 1 MB each");
    const long start_kib = RssSampler::ResidentKiB(guardian_pid_);
    RssSampler sampler(guardian_pid_);
    std::string flood = "GET /v1/status HTTP/1.1\r\nHost: local\r\n";
    while (flood.size() < (1 << 20)) flood += "a:b\r\n";
    std::vector<std::future<int>> floods;
    for (int i = 0; i < kConnectionsPerUser; ++i) {
      floods.push_back(std::async(std::launch::async, [&] {
        const auto refused = Ask(kNobodyUID, flood);
        return refused ? refused->status : 0;
      }));
    }
    for (auto& one : floods) {
      ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(one.get(), 431);
    }
    ExpectGuardianServes("the field floods");
    // Memory the connections took is given back once they are gone.
    long now_kib = 0;
    EXPECT_TRUE(e2e::WaitUntil(
        [&] {
          now_kib = RssSampler::ResidentKiB(guardian_pid_);
          return now_kib <= start_kib + 8 * 1024;
        },
        10s))
        << "started at " << start_kib << " KiB, now " << now_kib << " KiB";
    sampler.Stop();
    EXPECT_LT(sampler.peak_kib(), 64 * 1024) << "started at " << start_kib << " KiB";
    RecordProperty("guardian_rss_start_kib", std::to_string(start_kib));
    RecordProperty("guardian_rss_peak_kib", std::to_string(sampler.peak_kib()));
    RecordProperty("guardian_rss_after_kib", std::to_string(now_kib));
  }

  {
    SCOPED_TRACE("every connection nobody may hold, each a long poll");
    e2e::LineLog watched;
    base::ProcessSpec watch_spec = Inside({"runuser", "-u", e2e::kOwner, "--", TRELM_EXE_PATH, "status", "--watch"});
    watch_spec.stdout_to = base::Output::Lines([&](std::string_view l) { watched.Add(l); });
    watch_spec.stderr_to = base::Output::Lines([&](std::string_view l) { watched.Add(l); });
    auto watch = base::Process::Start(base::Context::Background(), std::move(watch_spec));
    ASSERT_TRUE(watch) << watch.error().message();
    ASSERT_TRUE(watched.WaitFor("protection=protected desired=on", 10s)) << watched.Text();

    const auto current = Ask(0, StatusRequest());
    ASSERT_TRUE(current.has_value());
    LongPollHolder holder(SocketPath(), GenerationOf(current->body));
    ASSERT_EQ(holder.held(), static_cast<std::size_t>(kConnectionsPerUser));
    // One more connection is more than nobody may hold.
    EXPECT_FALSE(Ask(kNobodyUID, StatusRequest()).has_value());

    std::vector<SteadyClock::duration> latencies;
    for (int i = 0; i < 100; ++i) {
      const auto start = SteadyClock::now();
      const auto answered = Ask(0, StatusRequest());
      latencies.push_back(SteadyClock::now() - start);
      ASSERT_TRUE(answered.has_value()) << i;
      EXPECT_EQ(answered->status, 200);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto p99_us = std::chrono::duration_cast<std::chrono::microseconds>(latencies[98]).count();
    EXPECT_LT(latencies[98], 200ms) << "p99 " << p99_us << " µs";
    RecordProperty("root_status_p99_us", std::to_string(p99_us));

    // Each change reaches the owner's watch within 2 s of its answer, while nobody's polls,
    // all woken by it, re-arm at once.
    const auto change = [&](const std::string& route, const std::string& shown) {
      const std::size_t before = watched.Text().size();
      auto changed = Curl("root", "POST", route);
      ASSERT_EQ(changed.first, 200) << changed.second;
      const auto answered = SteadyClock::now();
      EXPECT_TRUE(e2e::WaitUntil([&] { return watched.Text().find(shown, before) != std::string::npos; }, 2s))
          << route << "\n" << watched.Text();
      RecordProperty("owner_watch_after" + route + "_ms",
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - answered).count()));
    };
    change("/v1/down", "protection=off desired=off");
    change("/v1/up", "protection=protected desired=on");
    EXPECT_GE(holder.rearmed(), kConnectionsPerUser);
    EXPECT_EQ(holder.lost(), 0);
    ExpectGuardianServes("the long polls");
    // Inside its own PID namespace the pattern can only match this test's watch.
    EXPECT_TRUE(InsideSucceeds({"pkill", "-INT", "-f", "^" TRELM_EXE_PATH " status --watch"}));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_TRUE((*watch)->Wait(ctx));
    cancel();
  }

  {
    SCOPED_TRACE("the status nobody reads");
    const auto root_view = Ask(0, StatusRequest());
    ASSERT_TRUE(root_view.has_value());
    const auto full = nlohmann::json::parse(root_view->body);
    // What the public status must hide is there to hide.
    EXPECT_TRUE(full["core"].contains("transport")) << full.dump();
    const auto public_view = Ask(kNobodyUID, StatusRequest());
    ASSERT_TRUE(public_view.has_value());
    const auto shown = nlohmann::json::parse(public_view->body);
    for (const std::string& key : KeysOf(shown)) {
      EXPECT_TRUE(PublicKeys().contains(key)) << key << " is not public: " << shown.dump();
    }
    EXPECT_EQ(shown.value("protection_state", ""), "protected");
    ExpectGuardianServes("the public status");
  }
}

}  // namespace
}  // namespace trelm
