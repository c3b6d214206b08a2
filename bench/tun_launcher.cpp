// The packet engine on a TUN device of its own, for rigs outside the test suite: every TCP
// connection and UDP flow that enters the device is proxied through one SOCKS5 server. It
// adds no address and no route (the rig does that), runs in the foreground and removes the
// device on SIGTERM or SIGINT.
//
//   trelm-tun-launcher --tun utun7 --mtu 1500 --socks5 10.1.0.2:1080
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/host_port.h"
#include "platform/utun.h"
#include "socks5/dialer.h"
#include "supervisor/dataplane/engine_dial.h"
#include "tun/device_endpoint.h"
#include "tun/engine.h"

namespace trelm {
namespace {

constexpr int kMinMtu = 1280;
constexpr int kMaxMtu = 65535;

struct LauncherArgs {
  std::string tun;
  int mtu = 1500;
  std::string socks5;
};

constexpr std::string_view kUsage =
    "usage: trelm-tun-launcher --tun NAME --mtu MTU --socks5 HOST:PORT";

base::Result<int> ParseMtu(std::string_view text) {
  int mtu = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mtu);
  if (ec != std::errc() || end != text.data() + text.size() || mtu < kMinMtu || mtu > kMaxMtu) {
    return base::Fail(base::Errorf("--mtu {}: want a number from {} to {}", text, kMinMtu,
                                   kMaxMtu));
  }
  return mtu;
}

base::Result<LauncherArgs> ParseArgs(int argc, char** argv) {
  LauncherArgs args;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return base::Fail(base::Errorf("{} needs a value", flag));
    const std::string_view value = argv[i + 1];
    if (flag == "--tun") {
      args.tun = value;
    } else if (flag == "--mtu") {
      auto mtu = ParseMtu(value);
      if (!mtu) return base::Fail(mtu.error());
      args.mtu = *mtu;
    } else if (flag == "--socks5") {
      args.socks5 = value;
    } else {
      return base::Fail(base::Errorf("unknown flag {}", flag));
    }
  }
  if (args.tun.empty()) return base::Fail(base::Errorf("--tun is required"));
  if (args.socks5.empty()) return base::Fail(base::Errorf("--socks5 is required"));
  if (auto split = base::SplitHostPort(args.socks5); !split) {
    return base::Fail(base::Errorf("--socks5 {}: {}", args.socks5, split.error().message()));
  }
  return args;
}

// Every flow through the SOCKS5 server: a CONNECT per TCP connection, a UDP association
// per UDP flow. The engine sends the application's first bytes upstream itself.
tun::DialFunc ThroughSocks5(std::shared_ptr<socks5::Dialer> socks) {
  return [socks = std::move(socks)](const base::Context& ctx, const route::Meta& meta,
                                    std::span<const std::byte>) -> base::Result<tun::Upstream> {
    const std::string address =
        base::JoinHostPort(meta.IP.String(), std::to_string(meta.Port));
    auto conn = socks->DialContext(ctx, meta.UDP ? "udp" : "tcp", address);
    if (!conn) return base::Fail(conn.error());
    return supervisor::AdoptConn(std::move(*conn), meta);
  };
}

// The same CONNECT started on the engine's loop (UDP associations stay with ThroughSocks5).
tun::LoopDialFunc ThroughSocks5OnLoop(std::shared_ptr<socks5::Dialer> socks) {
  return [socks = std::move(socks)](const route::Meta& meta, std::span<const std::byte>)
             -> std::optional<base::Result<tun::Upstream>> {
    if (meta.UDP || !socks->DialsWithoutBlocking("tcp")) return std::nullopt;
    const std::string address =
        base::JoinHostPort(meta.IP.String(), std::to_string(meta.Port));
    auto conn = socks->StartDial("tcp", address);
    if (!conn) return base::Result<tun::Upstream>(base::Fail(conn.error()));
    return supervisor::AdoptConn(std::move(*conn), meta);
  };
}

// Each flow holds two descriptors: allow as many as the hard limit does.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int Run(const LauncherArgs& args) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so only the wait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  RaiseDescriptorLimit();

  auto socks = socks5::NewDialer(args.socks5);
  if (!socks) {
    fmt::print(stderr, "trelm-tun-launcher: {}\n", socks.error().message());
    return 1;
  }
  auto utun = platform::Utun::Open({.name = args.tun, .mtu = args.mtu, .offload = true});
  if (!utun) {
    fmt::print(stderr, "trelm-tun-launcher: {}\n", utun.error().message());
    return 1;
  }
  const std::string name = (*utun)->name();
  tun::EventLoop loop;
  auto endpoint = tun::NewDeviceEndpoint(loop, tun::UtunDevice(std::move(*utun)),
                                         static_cast<std::uint32_t>(args.mtu));
  if (!endpoint) {
    fmt::print(stderr, "trelm-tun-launcher: {}\n", endpoint.error().message());
    return 1;
  }
  std::shared_ptr<socks5::Dialer> shared_socks(std::move(*socks));
  auto engine = tun::Engine::New(**endpoint, ThroughSocks5(shared_socks),
                                 static_cast<std::uint32_t>(args.mtu),
                                 {tun::WithLoopDial(ThroughSocks5OnLoop(shared_socks))});
  if (!engine) {
    fmt::print(stderr, "trelm-tun-launcher: {}\n", engine.error().message());
    return 1;
  }
  fmt::print("trelm-tun-launcher: {} up, mtu {}, every flow through {}\n", name, args.mtu,
             args.socks5);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  (void)(*engine)->Close();
  (*endpoint)->Close();  // closing the device removes it
  fmt::print("trelm-tun-launcher: {} removed\n", name);
  return 0;
}

}  // namespace
}  // namespace trelm

int main(int argc, char** argv) {
  auto args = trelm::ParseArgs(argc, argv);
  if (!args) {
    fmt::print(stderr, "trelm-tun-launcher: {}\n{}\n", args.error().message(), trelm::kUsage);
    return 2;
  }
  return trelm::Run(*args);
}
