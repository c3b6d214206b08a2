/*
 * Times DNS answers by sending hand-built queries over one connected UDP socket, all on the
 * calling thread. Each round fills the window of pending queries, waits for one datagram, then
 * sweeps out the overdue entries. The window maps a query's DNS id to its send time, and an entry
 * leaves it by an answer or by the sweep, so the run ends once everything is sent and the window
 * is empty.
 */
#include "product_dns.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "base/defer.h"

namespace trelm::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLostAfter = std::chrono::seconds(2);

// The header asks for recursion and carries one question. The name follows as length-prefixed
// labels: "ab.c" becomes 2 a b 1 c. The last label has no dot after it, so find's npos is clamped
// to the name's size.
std::vector<std::uint8_t> Query(std::uint16_t id, const std::string& name) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1,
                                   0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.insert(out.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
  return out;
}

}  // namespace

base::Result<DnsRun> QueryDistinctNames(const std::string& nameserver, const std::string& zone, std::size_t count,
                                        std::size_t in_flight) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error("cannot open a UDP socket for the resolver's figures"));
  base::Defer close_socket([fd] { ::close(fd); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  if (::inet_pton(AF_INET, nameserver.c_str(), &to.sin_addr) != 1) {
    return base::Fail(base::Error("the resolver file names no IPv4 nameserver: " + nameserver));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return base::Fail(base::Error("cannot reach the nameserver " + nameserver));
  }
  DnsRun run;
  std::unordered_map<std::uint16_t, Clock::time_point> pending;
  std::size_t sent = 0;
  std::uint16_t next_id = 1;
  const auto began = Clock::now();
  while (sent < count || !pending.empty()) {
    while (sent < count && pending.size() < in_flight) {
      const std::uint16_t id = next_id++;
      // `sent` keeps the names distinct, not the id, which wraps from 65535 to 0.
      const auto query = Query(id, std::to_string(sent) + "-" + std::to_string(began.time_since_epoch().count() % 100000) + "." + zone);
      if (::send(fd, query.data(), query.size(), 0) < 0) return base::Fail(base::Error("sending a query failed"));
      pending[id] = Clock::now();
      ++sent;
    }
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    // Waits at most 100 ms, so that overdue queries are swept even when nothing arrives.
    if (::poll(&wait, 1, 100) > 0) {
      std::uint8_t answer[512];
      const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
      if (got >= 2) {
        const std::uint16_t id = static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
        // An answer that comes after its query was swept finds the entry gone and is dropped.
        if (auto found = pending.find(id); found != pending.end()) {
          run.waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - found->second).count());
          pending.erase(found);
        }
      }
    }
    const auto now = Clock::now();
    std::erase_if(pending, [&](const auto& entry) {
      const bool lost = now - entry.second > kLostAfter;
      run.unanswered += lost ? 1 : 0;
      return lost;
    });
  }
  // The time includes the tail spent waiting for lost queries: 1000 answers over 2.5 s give 400 a
  // second.
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  run.answers_per_second = static_cast<double>(run.waits_ms.size()) / seconds;
  return run;
}

}  // namespace trelm::bench
