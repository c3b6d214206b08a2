/*
 * Drives load over blocking sockets and turns what came back into bytes, seconds and rates. A
 * Connector, built by Direct or ThroughRelay, hands the TCP workloads a connected descriptor that
 * its receiver must close, so the same transfer code measures either path; the DNS workload opens
 * UDP sockets of its own. Timed loops look at the steady clock only between operations and can run
 * past their deadline, so results rest on the measured time, not on the requested one. Bulk
 * transfers and held connections report a failure as an error, while the rate functions just count
 * less.
 */
#include "workloads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/context.h"
#include "base/host_port.h"
#include "base/system_error.h"
#include "base/thread.h"
#include "peers.h"
#include "socks5/dialer.h"

namespace trelm::bench {
namespace {

using Clock = std::chrono::steady_clock;

// No single wait of the benchmark's sockets lasts longer.
constexpr timeval kSocketWait{5, 0};
constexpr std::size_t kBulkChunk = 256 * 1024;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BoundWaits(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSocketWait, sizeof kSocketWait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSocketWait, sizeof kSocketWait);
}

// Does no name lookup: ip must be a dotted IPv4 address. The port is given in host order and
// swapped here.
sockaddr_in AddressOf(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

// One send may take only part of the data. If the first call takes 100000 of 262144 bytes, the
// next starts at offset 100000 and asks for 162144. An expired send timeout also ends in false.
bool SendAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t sent = 0; sent < size;) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the
    // whole process instead of failing this one call.
    const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// True only when all size bytes came: an end of stream (0), an error or an expired timeout in the
// middle gives false, and data may then be partly filled.
bool ReceiveAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::recv(fd, bytes + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Proves that the far end answers, not just that the connect succeeded. The reply overwrites the
// byte sent and its value is not compared.
bool PingOnce(int fd) {
  char byte = 'p';
  return SendAll(fd, &byte, 1) && ReceiveAll(fd, &byte, 1);
}

}  // namespace

Connector Direct(std::string server) {
  return [server = std::move(server)](std::uint16_t port) -> base::Result<int> {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::Errorf("socket: {}", base::ErrnoError(errno)));
    BoundWaits(fd);
    const sockaddr_in addr = AddressOf(server, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // close may change errno, so the connect error is kept first for the message.
      const int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("connect {}:{}: {}", server, port, base::ErrnoError(err)));
    }
    return fd;
  };
}

// The dialer is made once, here, and shared by all copies of the connector. If that fails, the
// error surfaces only when the connector is called, and then on every call. SetupsPerSecond calls
// one connector from several threads, so the dialer is used concurrently.
Connector ThroughRelay(std::string relay, std::string server) {
  std::shared_ptr<socks5::Dialer> socks;
  if (auto made = socks5::NewDialer(relay)) socks = std::move(*made);
  return [socks, relay, server = std::move(server)](std::uint16_t port) -> base::Result<int> {
    if (!socks) return base::Fail(base::Errorf("no SOCKS5 client for {}", relay));
    auto conn = socks->DialContext(base::Context::Background(), "tcp",
                                   base::JoinHostPort(server, std::to_string(port)));
    if (!conn) return base::Fail(conn.error());
    // The descriptor is taken out of the connection object because it has to outlive conn. It is
    // then made blocking, since SendAll and ReceiveAll treat a would-block result as a broken
    // connection.
    const int fd = (*conn)->ReleaseFd();
    if (fd < 0) return base::Fail(base::Errorf("the SOCKS5 connection has no socket"));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    BoundWaits(fd);
    return fd;
  };
}

base::Result<Transfer> SendBulk(const Connector& connect, std::chrono::milliseconds length) {
  auto fd = connect(kSinkPort);
  if (!fd) return base::Fail(fd.error());
  const std::vector<char> chunk(kBulkChunk, 'u');
  const auto start = Clock::now();
  const auto until = start + length;
  bool sent = true;
  while (sent && Clock::now() < until) sent = SendAll(*fd, chunk.data(), chunk.size());
  ::shutdown(*fd, SHUT_WR);
  // The shutdown before this tells the sink that the stream has ended; without it both sides could
  // wait for each other. The answer is an eight-byte count, read in this machine's byte order.
  std::uint64_t counted = 0;
  const bool answered = ReceiveAll(*fd, &counted, sizeof counted);
  // The time is taken after the count arrived, so it includes draining what was still buffered on
  // the way.
  Transfer transfer{.bytes = counted, .seconds = SecondsSince(start)};
  ::close(*fd);
  if (!sent || !answered) return base::Fail(base::Errorf("upload broke off"));
  return transfer;
}

base::Result<Transfer> ReceiveBulk(const Connector& connect, std::chrono::milliseconds length) {
  auto fd = connect(kSourcePort);
  if (!fd) return base::Fail(fd.error());
  std::vector<char> chunk(kBulkChunk);
  const auto start = Clock::now();
  const auto until = start + length;
  Transfer transfer;
  while (Clock::now() < until) {
    const ssize_t got = ::recv(*fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    transfer.bytes += static_cast<std::uint64_t>(got);
  }
  transfer.seconds = SecondsSince(start);
  ::close(*fd);
  // Leaving the loop early shows up as too short a time: with a length of 2000 ms, a stream that
  // ends after 1.4 s gives 1.4 < 2.0 and fails.
  if (transfer.seconds < length.count() / 1000.0) {
    return base::Fail(base::Errorf("download broke off after {} bytes", transfer.bytes));
  }
  return transfer;
}

double SetupsPerSecond(const Connector& connect, std::chrono::milliseconds length, int workers) {
  std::atomic<std::uint64_t> done{0};
  const auto start = Clock::now();
  const auto until = start + length;
  {
    // The threads use done, until and connect by reference, so none may outlive this block. The
    // rate is computed after it.
    std::vector<base::Thread> threads;
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        while (Clock::now() < until) {
          auto fd = connect(kEchoPort);
          // A failed connect is not counted and the worker tries again until the deadline, so
          // failures lower the rate.
          if (!fd) continue;
          if (PingOnce(*fd)) done++;
          ::close(*fd);
        }
      });
    }
  }
  return done / SecondsSince(start);
}

base::Result<std::vector<int>> OpenHeld(const Connector& connect, int count) {
  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto fd = connect(kEchoPort);
    if (fd && PingOnce(*fd)) {
      held.push_back(*fd);
      continue;
    }
    // All or nothing: if the third of five fails, its own descriptor (if any) and the two held
    // ones are closed, and the error says "connection 3 of 5".
    if (fd) ::close(*fd);
    for (int open : held) ::close(open);
    return base::Fail(base::Errorf("connection {} of {} failed", i + 1, count));
  }
  return held;
}

double DnsAnswersPerSecond(const std::string& server, std::chrono::milliseconds length,
                           int sockets) {
  // A query for "example.com", type A; the answerer echoes it with the response bit set.
  static constexpr std::uint8_t kQuery[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 7,    'e',  'x',  'a',
                                            'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',
                                            0,    0x00, 0x01, 0x00, 0x01};
  std::atomic<std::uint64_t> answered{0};
  const auto start = Clock::now();
  const auto until = start + length;
  {
    std::vector<base::Thread> threads;
    for (int i = 0; i < sockets; ++i) {
      threads.emplace_back([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Shorter than the TCP wait: a lost datagram costs its client at most about a second
        // before it asks again.
        const timeval wait{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const sockaddr_in addr = AddressOf(server, kDnsPort);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        std::uint8_t answer[512];
        while (Clock::now() < until) {
          if (::send(fd, kQuery, sizeof kQuery, 0) < 0) break;
          const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
          // A DNS header is 12 bytes, and the top bit of its third byte marks a response. Shorter
          // or unmarked datagrams are not counted.
          if (got >= 12 && (answer[2] & 0x80) != 0) answered++;
        }
        ::close(fd);
      });
    }
  }
  return answered / SecondsSince(start);
}

}  // namespace trelm::bench
