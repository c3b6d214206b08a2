/*
 * Accepts TCP clients on an IPv4 address, reads a SOCKS5 or HTTP CONNECT request from each, and
 * carries their bytes straight to the destination they name. Serve runs the accept loop and gives
 * each client a detached thread; the handler there parses the request, dials, answers, and then
 * stays in Relay until both directions end. A SOCKS5 UDP request goes to AssociateUdp instead,
 * which lives as long as the control connection. Handlers close what they open, while the client
 * socket belongs to the thread Serve started. The serving functions return only when listening
 * fails, so their result is always an error text.
 */
#include "proxy_standin/direct_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace trelm::standin {
namespace {

// Prefix of each line Say writes. Client threads read it without a lock, so it has to be set
// before serving starts.
std::string program_name = "standin";

// The host stays text, a name or a literal address, until it is resolved for dialling or sending.
// Text puts no brackets around an IPv6 host, which is enough for messages.
struct Destination {
  std::string host;
  int port = 0;
  std::string Text() const { return host + ":" + std::to_string(port); }
};

// Cuts at the last colon, so an IPv6 host keeps its own: "[::1]:443" gives host "::1" and port
// 443. Without a colon there is no result; a port without digits reads as 0.
std::optional<Destination> SplitAddr(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return Destination{host, std::atoi(addr.c_str() + colon + 1)};
}

// A stream may deliver one field in several pieces, so this loops until exactly size bytes are in.
// End of stream or an error midway gives false. Size zero succeeds without touching the socket,
// which lets empty fields pass.
bool ReadFull(int fd, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, std::size_t size) {
  const auto* in = static_cast<const char*>(buffer);
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end the whole
    // process, other clients included.
    const ssize_t n = send(fd, in, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Tries the resolved addresses of either family in the resolver's order and keeps the first that
// connects. The caller owns the returned socket; -1 means the name did not resolve or no address
// answered.
int Dial(const Destination& dest) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(dest.host.c_str(), std::to_string(dest.port).c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Copies both ways until both directions have ended, passing half-closes on.
void Relay(int a, int b) {
  std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
  std::array<char, 16384> buffer;
  int open_directions = 2;
  while (open_directions > 0 && poll(fds.data(), fds.size(), -1) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int to = i == 0 ? b : a;
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0 && WriteFull(to, buffer.data(), static_cast<std::size_t>(n))) continue;
      // End of stream, a read error and a failed write all end this one direction. Shutting down
      // only the write side lets the other direction finish, so a client that stops sending still
      // gets its whole answer.
      shutdown(to, SHUT_WR);
      // poll skips negative descriptors. Left in place, a socket at end of stream would report
      // ready at once on each pass.
      fds[i].fd = -1;
      --open_directions;
    }
  }
}

// Takes only an IPv4 literal, since inet_pton resolves no names. Port 0 lets the kernel choose a
// free one. Datagram sockets are bound but not put into listening. failure is written only when -1
// is returned.
int Listen(const std::string& listen_addr, int type, std::string& failure) {
  const auto addr = SplitAddr(listen_addr);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (!addr || inet_pton(AF_INET, addr->host.c_str(), &sin.sin_addr) != 1) {
    failure = "bad listen address " + listen_addr;
    return -1;
  }
  sin.sin_port = htons(static_cast<std::uint16_t>(addr->port));
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a restarted process bind the same port while old connections on it are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      (type == SOCK_STREAM && listen(fd, 128) != 0)) {
    failure = "listen " + listen_addr + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// ATYP, address and port of a SOCKS5 request or UDP header, read from `in`.
std::optional<Destination> ParseSocksAddr(const std::uint8_t* in, std::size_t size,
                                          std::size_t& used) {
  if (size < 1) return std::nullopt;
  Destination dest;
  std::size_t at = 1;
  char text[INET6_ADDRSTRLEN] = {};
  // The sizes cover type, address and port: 1 + 4 + 2 = 7 here, 1 + 16 + 2 = 19 for IPv6, and 4
  // plus the name's length for a name, which has a length byte too. Checking them first keeps the
  // reads below inside the input.
  if (in[0] == 1 && size >= 7) {
    inet_ntop(AF_INET, in + 1, text, sizeof text);
    dest.host = text;
    at += 4;
  } else if (in[0] == 4 && size >= 19) {
    inet_ntop(AF_INET6, in + 1, text, sizeof text);
    dest.host = text;
    at += 16;
  } else if (in[0] == 3 && size >= 2 && size >= 4u + in[1]) {
    dest.host.assign(reinterpret_cast<const char*>(in + 2), in[1]);
    at += 1 + in[1];
  } else {
    return std::nullopt;
  }
  // The port is in network order: bytes 1 and 187 give 256 + 187 = 443. used then points just past
  // it, where a UDP datagram's payload starts.
  dest.port = in[at] << 8 | in[at + 1];
  used = at + 2;
  return dest;
}

// Reads exactly the address and no further, so bytes the client sends early stay in the socket for
// Relay. The largest case, a 255-byte name, takes 259 bytes of the buffer.
std::optional<Destination> ReadSocksAddr(int fd) {
  std::uint8_t buffer[262];
  if (!ReadFull(fd, buffer, 1)) return std::nullopt;
  std::size_t need = buffer[0] == 1 ? 6 : buffer[0] == 4 ? 18 : 0;
  if (buffer[0] == 3) {
    if (!ReadFull(fd, buffer + 1, 1)) return std::nullopt;
    need = buffer[1] + 2u;
    if (!ReadFull(fd, buffer + 2, need)) return std::nullopt;
    // Counts the length byte already read, so that need + 1 is the full size. For an 11-byte name,
    // 13 more bytes are read, need becomes 14 and the parser gets 15, which is 4 + 11.
    need += 1;
  } else if (need == 0 || !ReadFull(fd, buffer + 1, need)) {
    return std::nullopt;
  }
  std::size_t used = 0;
  return ParseSocksAddr(buffer, need + 1, used);
}

// Address and port are copied as they are because sockaddr_in already holds them in network order.
// Refusals pass a zeroed address.
void Reply(int fd, std::uint8_t code, const sockaddr_in& bound) {
  std::uint8_t reply[10] = {5, code, 0, 1};
  std::memcpy(reply + 4, &bound.sin_addr, 4);
  std::memcpy(reply + 8, &bound.sin_port, 2);
  WriteFull(fd, reply, sizeof reply);
}

// The IPv4 address a UDP header names, literal or resolved as CONNECT names are.
std::optional<sockaddr_in> ResolveUdpDestination(const Destination& dest) {
  addrinfo hints{};
  // The outbound socket is IPv4, and this also ensures that the first result fits a sockaddr_in. A
  // destination with only IPv6 addresses gives no result, and its datagram is dropped.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(dest.host.c_str(), std::to_string(dest.port).c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  sockaddr_in to{};
  std::memcpy(&to, found->ai_addr, sizeof to);
  freeaddrinfo(found);
  return to;
}

// Relays datagrams between the client and the destinations its headers name until the
// control connection closes. The client talks to a loopback relay address; destinations are
// reached from a socket on the any-address, so they need not be on loopback.
void AssociateUdp(int control) {
  std::string failure;
  const int relay = Listen("127.0.0.1:0", SOCK_DGRAM, failure);
  const int outbound = Listen("0.0.0.0:0", SOCK_DGRAM, failure);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(relay, reinterpret_cast<sockaddr*>(&bound), &length);
  // Tells the client which relay port the kernel chose. If either socket failed, the code is 1,
  // the loop below never runs, and whichever socket did open is closed at the end.
  Reply(control, relay < 0 || outbound < 0 ? 1 : 0, bound);
  sockaddr_in client{};
  bool have_client = false;
  std::array<pollfd, 3> fds{pollfd{control, POLLIN, 0}, pollfd{relay, POLLIN, 0},
                            pollfd{outbound, POLLIN, 0}};
  std::array<std::uint8_t, 65536> buffer;
  while (relay >= 0 && outbound >= 0 && poll(fds.data(), fds.size(), -1) > 0) {
    // Anything on the control connection ends the association: a close shows up as readable, and
    // so would stray bytes.
    if (fds[0].revents != 0) break;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    if (fds[1].revents != 0) {
      const ssize_t n = recvfrom(relay, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
      // A header starts with two reserved bytes, a fragment number and the address type, hence at
      // least 4 bytes. Fragments are dropped, as nothing here reassembles them.
      if (n < 4 || buffer[2] != 0) continue;
      // The first sender is taken as the client, and datagrams from another address or port are
      // ignored, so answers have one fixed place to go.
      if (have_client && (from.sin_addr.s_addr != client.sin_addr.s_addr ||
                          from.sin_port != client.sin_port)) {
        continue;
      }
      client = from;
      have_client = true;
      std::size_t used = 0;
      const auto dest = ParseSocksAddr(buffer.data() + 3, static_cast<std::size_t>(n) - 3, used);
      const auto to = dest ? ResolveUdpDestination(*dest) : std::nullopt;
      if (!to) continue;
      sendto(outbound, buffer.data() + 3 + used, static_cast<std::size_t>(n) - 3 - used, 0,
             reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
    } else if (fds[2].revents != 0) {
      // Receives 10 bytes into the buffer, leaving room for the IPv4 header in front so the
      // payload need not be moved. The header names the datagram's actual sender.
      const ssize_t n = recvfrom(outbound, buffer.data() + 10, buffer.size() - 10, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0 || !have_client) continue;
      std::uint8_t* header = buffer.data();
      header[0] = header[1] = header[2] = 0;
      header[3] = 1;
      std::memcpy(header + 4, &from.sin_addr, 4);
      std::memcpy(header + 8, &from.sin_port, 2);
      sendto(relay, header, static_cast<std::size_t>(n) + 10, 0,
             reinterpret_cast<sockaddr*>(&client), sizeof client);
    }
  }
  if (relay >= 0) close(relay);
  if (outbound >= 0) close(outbound);
}

// The RFC 1929 request after the greeting, checked against `user`; the answer is sent.
bool Authenticated(int client, const SocksUser& user) {
  std::uint8_t head[2];
  std::uint8_t text[255];
  if (!ReadFull(client, head, 2) || head[0] != 1 || !ReadFull(client, text, head[1])) return false;
  // Copied out before the password is read, because both use the same buffer.
  const std::string username(reinterpret_cast<const char*>(text), head[1]);
  std::uint8_t length = 0;
  if (!ReadFull(client, &length, 1) || !ReadFull(client, text, length)) return false;
  const std::string password(reinterpret_cast<const char*>(text), length);
  const bool passed = username == user.username && password == user.password;
  // Status 0 accepts and 1 refuses. A wrong pair still gets its answer before the connection
  // closes; a malformed request gets none.
  const std::uint8_t answer[2] = {1, static_cast<std::uint8_t>(passed ? 0 : 1)};
  return WriteFull(client, answer, 2) && passed;
}

// With a user, only "username/password" and that user's pair are taken, as the real core's
// inbound with users does; without one, only "no authentication".
void ServeSocksClient(int client, const std::optional<SocksUser>& user) {
  std::uint8_t greeting[2];
  std::uint8_t methods[255];
  if (!ReadFull(client, greeting, 2) || greeting[0] != 5 ||
      !ReadFull(client, methods, greeting[1])) {
    return;
  }
  const std::uint8_t wanted = user ? 2 : 0;
  // A greeting that lists no methods searches zero bytes, finds nothing and is answered with 0xff,
  // the refusal.
  const bool offered = std::memchr(methods, wanted, greeting[1]) != nullptr;
  const std::uint8_t choice[2] = {5, static_cast<std::uint8_t>(offered ? wanted : 0xff)};
  if (!WriteFull(client, choice, 2) || !offered) return;
  if (user && !Authenticated(client, *user)) return;
  std::uint8_t request[3];
  if (!ReadFull(client, request, 3)) return;
  // The address is read before the command is judged, so a bad address is answered with 8 even
  // when the command is unsupported too.
  const auto dest = ReadSocksAddr(client);
  sockaddr_in none{};
  if (!dest) return Reply(client, 8, none);
  if (request[1] == 3) return AssociateUdp(client);
  if (request[1] != 1) return Reply(client, 7, none);
  const int upstream = Dial(*dest);
  if (upstream < 0) {
    Say("dial " + dest->Text() + ": " + std::strerror(errno));
    return Reply(client, 5, none);
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(upstream, reinterpret_cast<sockaddr*>(&local), &length);
  Reply(client, 0, local);
  Relay(client, upstream);
  close(upstream);
}

void ServeHttpClient(int client) {
  std::string head;
  char c = 0;
  // Reading one byte at a time stops exactly after the blank line. A larger read could swallow the
  // first tunnelled bytes, which Relay would then never see. The size bound ends a head that has
  // no blank line.
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
    if (read(client, &c, 1) != 1) return;
    head += c;
  }
  const auto space = head.find(' ');
  const auto second = head.find(' ', space + 1);
  // The target lies between the first two spaces: in "CONNECT example.com:443 HTTP/1.1" they are
  // at 7 and 23, so 15 characters from 8 on are taken.
  const auto dest = space == std::string::npos || second == std::string::npos
                        ? std::nullopt
                        : SplitAddr(head.substr(space + 1, second - space - 1));
  if (head.rfind("CONNECT ", 0) != 0 || !dest) {
    const std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    WriteFull(client, refusal.data(), refusal.size());
    return;
  }
  const int upstream = Dial(*dest);
  if (upstream < 0) {
    const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    WriteFull(client, refusal.data(), refusal.size());
    return;
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (WriteFull(client, ok.data(), ok.size())) Relay(client, upstream);
  close(upstream);
}

std::string Serve(const std::string& listen_addr, std::function<void(int)> serve_client) {
  std::string failure;
  const int listener = Listen(listen_addr, SOCK_STREAM, failure);
  if (listener < 0) return failure;
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Both captures are copies, since the loop moves on to the next client while this thread runs.
    std::thread([client, serve_client] {
      serve_client(client);
      close(client);
    }).detach();
  }
}

}  // namespace

std::string ServeSocks5(const std::string& listen_addr, std::optional<SocksUser> user) {
  return Serve(listen_addr, [user](int client) { ServeSocksClient(client, user); });
}

std::string ServeHttpConnect(const std::string& listen_addr) {
  return Serve(listen_addr, ServeHttpClient);
}

void SetProgramName(std::string name) { program_name = std::move(name); }

void Say(const std::string& message) {
  // The line is built whole and written in one call, so messages from concurrent client threads do
  // not mix within a line.
  const std::string line = program_name + ": " + message + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

}  // namespace trelm::standin
