// Figures of the server host at 500 users: how long the free brook port search takes over 500
// share files (the real loopback probe for the ports past them), how long listing 500 brook
// shares takes with one `systemctl is-active` query each (when systemctl is on PATH), and how
// long one fleet-member batch of 500 credentials takes with its single rewrite and restart.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "serverhost/fleet_member.h"
#include "serverhost/listening.h"
#include "serverhost/shares.h"
#include "serverhost/system_host.h"

namespace {

namespace sh = trelm::serverhost;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server is up from the first restart on; restarts and rewrites are counted.
class UpHost : public sh::serverHost {
 public:
  int restarts = 0;
  trelm::base::Result<std::vector<sh::portHolder>> Holders(const trelm::srvgen::Listener&) override {
    return std::vector<sh::portHolder>{{.PID = 1, .Process = "sing-box", .Unit = "trelm-server.service"}};
  }
  trelm::base::Result<std::vector<std::string>> RetryingSingboxUnits() override {
    return std::vector<std::string>{};
  }
  trelm::base::Status Restart() override {
    ++restarts;
    return trelm::base::Ok();
  }
  void Sleep(std::chrono::milliseconds) override {}
};

}  // namespace

int main() {
  trelm::base::TempDir dir;
  const std::string shares = dir.Join("shares");
  for (int i = 0; i < 500; ++i) {
    auto written = sh::writeServerConfig(sh::shareFilePath(shares, fmt::format("u{:03}", i)), false,
                                         {.Listen = fmt::format(":{}", 10000 + i), .Password = "p"});
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().message().c_str());
      return 1;
    }
  }
  auto start = Clock::now();
  auto next = sh::nextShareListen(shares, dir.Join("server.yaml"), sh::isListening);
  std::printf("nextShareListen over 500 share files: %s in %.3f s\n",
              next ? next->c_str() : next.error().message().c_str(), secondsSince(start));

  if (trelm::base::LookPath("systemctl")) {
    start = Clock::now();
    auto read = sh::readShares(shares);
    std::size_t listed = 0;
    for (const auto& share : *read) {
      listed += !sh::userViewFromShare(share, sh::serviceState).status.empty();
    }
    std::printf("user list of %zu brook shares (one service query each): %.3f s\n", listed,
                secondsSince(start));
  } else {
    std::printf("user list of 500 brook shares: not measured (no systemctl on PATH)\n");
  }

  std::string doc = R"({"inbounds": [{"type": "vless", "listen_port": 443, "users": []},
                        {"type": "hysteria2", "listen_port": 443, "users": []}]})";
  const std::string core = dir.Join("sbserver.json");
  if (!trelm::base::WriteFileAtomic(core, doc)) return 1;
  std::string batch = "[";
  for (int i = 0; i < 500; ++i) {
    batch += fmt::format("{}{{\"uuid\":\"33333333-2222-4333-8444-{:012x}\",\"hy2_password\":\"pw{}\"}}",
                         i ? "," : "", i, i);
  }
  batch += "]";
  UpHost host;
  const sh::fleetMemberDeps deps{.config_path = core,
                                 .lock_path = dir.Join("server.lock"),
                                 .host = &host,
                                 .ensure_store = [] { return trelm::base::Result<std::string>(std::string()); }};
  start = Clock::now();
  auto out = sh::runFleetMember(batch, true, deps);
  std::printf("fleet-member add batch of 500: %s, %d restart(s), %.3f s (%zu bytes of input)\n",
              out ? std::string(trelm::base::TrimSpace(*out)).c_str() : out.error().message().c_str(),
              host.restarts, secondsSince(start), batch.size());
  return out ? 0 : 1;
}
