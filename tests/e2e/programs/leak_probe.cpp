// Traffic for the kill-switch tests: once per millisecond a TCP connection attempt (its SYN),
// a UDP datagram and an ICMP echo request to the IPv4 address named on the command line,
// until killed. Prints "probing" once its sockets are open. Failures to send are ignored: a
// packet that cannot be routed is no leak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

sockaddr_in Address(const char* ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  return to;
}

std::uint16_t Checksum(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (size % 2 != 0) sum += bytes[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

// Starts a connection (the kernel sends its SYN at once) and drops it.
void SendSyn(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

void SendEcho(int fd, const sockaddr_in& to, std::uint16_t sequence) {
  icmphdr echo{};
  echo.type = ICMP_ECHO;
  echo.un.echo.id = htons(0x7e1e);
  echo.un.echo.sequence = htons(sequence);
  echo.checksum = Checksum(&echo, sizeof echo);
  (void)::sendto(fd, &echo, sizeof echo, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const sockaddr_in tcp = Address(argv[1], 80);
  const sockaddr_in udp = Address(argv[1], 9);
  const sockaddr_in icmp = Address(argv[1], 0);
  const int udp_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int icmp_fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (udp_fd < 0 || icmp_fd < 0) {
    std::perror("socket");
    return 1;
  }
  std::printf("probing\n");
  std::fflush(stdout);
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const char datagram[] = "leak probe";
  for (std::uint16_t sequence = 0;; ++sequence) {
    SendSyn(tcp);
    (void)::sendto(udp_fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&udp),
                   sizeof udp);
    SendEcho(icmp_fd, icmp, sequence);
    next.tv_nsec += 1'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
