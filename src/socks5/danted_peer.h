// A real SOCKS5 server (Dante) on a free loopback port, and a TCP echo server behind it, for
// the tests of everything that dials through a proxy.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/thread.h"
#include "hostnet/dialer.h"
#include "socks5/test_peers.h"

namespace trelm::socks5::testing {

// Echoes each accepted connection until the peer closes, one at a time, until destroyed.
class TCPEcho {
 public:
  TCPEcho() : listener_(BindOn(SOCK_STREAM, "127.0.0.1")), port_(PortOf(listener_.get())) {
    thread_ = base::Thread([this](base::StopToken stop) {
      while (!stop.StopRequested()) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        Fd conn = Accept(listener_.get());
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(conn.get(), buffer, sizeof buffer, 0)) > 0) {
          SendAll(conn.get(), std::string_view(buffer, n));
        }
      }
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_;
  base::Thread thread_;
};

inline std::optional<std::string> DantedPath() {
  for (const char* candidate : {"danted", "/usr/sbin/danted"}) {
    if (auto path = base::LookPath(candidate)) return *path;
  }
  return std::nullopt;
}

// Writes, reads back and returns what came back, every wait bounded.
inline std::string RoundTrip(hostnet::Conn& conn, std::string_view message) {
  using namespace std::chrono_literals;
  auto written = conn.Write(std::as_bytes(std::span(message.data(), message.size())));
  if (!written) return "write: " + written.error().message();
  (void)conn.SetReadDeadline(base::RealClock().Now() + 5s);
  std::string out;
  while (out.size() < message.size()) {
    std::string buffer(message.size(), '\0');
    auto n = conn.Read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
    if (!n) return "read: " + n.error().message();
    if (*n == 0) break;
    out.append(buffer, 0, *n);
  }
  return out;
}

// Dante for the object's life; connections to blocked_port are refused by a rule.
class Danted {
 public:
  base::Status Start(std::optional<std::uint16_t> blocked_port = std::nullopt) {
    using namespace std::chrono_literals;
    const auto danted = DantedPath();
    if (!danted) return base::Fail(base::Error("danted is not installed"));
    const std::uint16_t port = PortOf(BindOn(SOCK_STREAM, "127.0.0.1").get());
    const std::string block_rule =
        blocked_port ? fmt::format("socks block {{ from: 0.0.0.0/0 to: 127.0.0.1/32 port = {} }}\n", *blocked_port)
                     : "";
    const std::string text = fmt::format(
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = {}\n"
        "external: lo\n"
        "socksmethod: none\n"
        "clientmethod: none\n"
        "user.unprivileged: nobody\n"
        "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
        "{}"
        "socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n",
        port, block_rule);
    const std::string config = dir_.Join("danted.conf");
    if (auto written = base::WriteFileAtomic(config, text); !written) return written;
    base::ProcessSpec spec{.path = *danted, .args = {"-f", config, "-N", "1", "-p", dir_.Join("danted.pid")}};
    spec.new_process_group = true;
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Lines([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_ += std::string(line) + "\n";
      if (line.find(" running") != std::string_view::npos) running_ = true;
      ready_.notify_all();
    });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    if (!started) return base::Fail(started.error());
    process_ = std::move(*started);
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, 10s, [this] { return running_; })) {
      return base::Fail(base::Error("danted did not start: " + log_));
    }
    addr_ = "127.0.0.1:" + std::to_string(port);
    return base::Ok();
  }

  ~Danted() {
    using namespace std::chrono_literals;
    if (!process_) return;
    // SIGTERM lets the server's own children go with it; the kill is the fallback.
    const pid_t group = process_->pid();
    (void)process_->SignalGroup(SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    if (!process_->Wait(ctx)) (void)process_->Kill();
    process_->Wait();
    // Its children were re-parented when the server exited: wait until the group is empty.
    while (::kill(-group, 0) == 0 && ctx.Wait(10ms)) {
    }
    if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
    cancel();
  }

  const std::string& addr() const { return addr_; }

 private:
  base::TempDir dir_;
  std::unique_ptr<base::Process> process_;
  std::string addr_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool running_ = false;
  std::string log_;
};

}  // namespace trelm::socks5::testing
