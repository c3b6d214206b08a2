// Traffic that runs for as long as a test wants it inside a client: a TCP download, a UDP
// probe answered by an echo server and a DNS query by name, over and over, each outcome one
// line. Packets of any of them that left outside the tunnel would show up on the test's
// capture; the tally shows that each kind really went through before and after what the test
// does in between.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "server_side.h"
#include "wait_until.h"

namespace trelm::e2e {

inline constexpr int kUDPEchoPort = 9000;

// A UDP echo server on `ip` for the server side's peers.
inline std::vector<std::string> UDPEchoServer(const std::string& ip) {
  return {"python3", "-c",
          "import socket,sys\n"
          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
          "s.bind((sys.argv[1],int(sys.argv[2])))\n"
          "while True:\n"
          "  d,a=s.recvfrom(2048)\n"
          "  s.sendto(d,a)\n",
          ip, std::to_string(kUDPEchoPort)};
}

struct TrafficTargets {
  // Fetched as http://name:port/path, resolved through the client's resolver.
  std::string web_name;
  int web_port = 0;
  std::string path;
  // The web server's address, where the UDP echo server listens too. The name may resolve to
  // another address that the tunnel maps to it.
  std::string web_ip;
};

class TrafficThroughout {
 public:
  // The shell loop, to be started inside the client (`argv` for the fixture's Inside()).
  static std::vector<std::string> Argv(const TrafficTargets& t) {
    const std::string script = fmt::format(
        "udp='import socket,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.settimeout(2)\n"
        "s.sendto(b\"probe\",(sys.argv[1],int(sys.argv[2])))\n"
        "sys.exit(0 if s.recvfrom(64)[0]==b\"probe\" else 1)'\n"
        "while :; do\n"
        "  if curl -fsS --max-time 5 -o /dev/null http://{0}:{1}{2} 2>/dev/null; then echo tcp ok; else echo tcp failed; fi\n"
        "  if python3 -c \"$udp\" {3} {4} 2>/dev/null; then echo udp ok; else echo udp failed; fi\n"
        "  if dig +short +time=2 +tries=1 {0} A 2>/dev/null | grep -Eq '^[0-9]+([.][0-9]+){{3}}$'; then echo dns ok; else echo dns failed; fi\n"
        "  sleep 0.2\n"
        "done\n",
        t.web_name, t.web_port, t.path, t.web_ip, kUDPEchoPort);
    return {"sh", "-c", script};
  }

  // Starts `spec` (the loop entered into the client) with its lines tallied.
  base::Status Start(base::ProcessSpec spec) {
    spec.new_process_group = true;
    spec.stdout_to = base::Output::Lines([this](std::string_view line) { lines_.Add(line); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    if (!started) return base::Fail(started.error());
    process_ = std::move(*started);
    return base::Ok();
  }
  void Stop() {
    if (!process_) return;
    (void)process_->Kill();
    (void)process_->Wait();
    process_.reset();
  }
  // Forgets the outcomes so far; what follows is tallied afresh.
  void Mark() { lines_.Clear(); }
  // Each kind has gone through at least once since the mark, within `limit`.
  bool EachGoesThrough(std::chrono::seconds limit) {
    return WaitUntil(
        [&] {
          const auto tally = Tally();
          return tally.count("tcp ok") && tally.count("udp ok") && tally.count("dns ok");
        },
        limit);
  }
  // "tcp ok" and the like, with how often each came since the mark.
  std::map<std::string, int> Tally() {
    std::map<std::string, int> tally;
    std::istringstream text(lines_.Text());
    for (std::string line; std::getline(text, line);) ++tally[line];
    return tally;
  }
  std::string Summary() {
    std::string out;
    for (const auto& [outcome, times] : Tally()) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", outcome, times);
    return out.empty() ? "nothing" : out;
  }

 private:
  LineLog lines_;
  std::unique_ptr<base::Process> process_;
};

}  // namespace trelm::e2e
