/*
 * Asks the password server for one answer and hands it to ssh on standard output. RunAskpass takes
 * the socket path and nonce from the environment and the prompt from the arguments; askVia sends
 * them as one tab-separated line and reads one line back. The connect has its own time-out, after
 * which sending and reading share a single deadline. A failed exchange ends as an empty optional,
 * which becomes exit code 1.
 */
#include "sshpass/askpass.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "sshpass/server.h"

namespace trelm::sshpass {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectSeconds = 3;
// The reply is one line with the password; a longer one is not an answer.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

std::string_view EnvValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each pass, so a poll interrupted by a signal does not
  // extend the total wait.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    // An error or hang-up also counts as ready; the send or recv that follows then reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// A connected non-blocking socket, or -1. A unix socket's connect waits while the server's
// backlog is full, up to the send time-out.
int Connect(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero byte, hence >= rather than >.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux the send time-out also bounds connect, so it is set while the socket still blocks.
  // The switch to non-blocking comes after the connect and leaves the timing to WaitFor.
  const timeval limit{.tv_sec = kConnectSeconds, .tv_usec = 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a server that has already closed would end this process with SIGPIPE
    // instead of giving an error.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::string> ReadLine(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos) {
    // The limit is tested between reads, so the text held can pass it by at most one 512-byte
    // buffer.
    if (line.size() > kMaxReplyBytes || !WaitFor(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the server closed before sending a line feed; a partial line is not taken as an
    // answer.
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  return line;
}

}  // namespace

bool IsPasswordPrompt(std::string_view prompt) {
  // The exclusions are needed because such prompts can contain "password" too: "Retype new
  // password: " passes the first test and fails the last.
  const std::string lower = base::ToLower(prompt);
  return lower.find("password") != std::string::npos && lower.find("passphrase") == std::string::npos &&
         lower.find("new password") == std::string::npos;
}

bool IsAskpass() { return !EnvValue(kSocketVariable).empty() && !EnvValue(kNonceVariable).empty(); }

std::optional<std::string> askVia(const std::string& socket, std::string_view nonce, long pid,
                                  std::string_view prompt) {
  const int fd = Connect(socket);
  if (fd < 0) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kExchangeSeconds);
  std::string one_line(prompt);
  // Tabs separate the fields and a line feed ends the request, so both become spaces:
  // "Enter\npassword" is sent as "Enter password".
  for (char& c : one_line) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  std::optional<std::string> reply;
  if (SendAll(fd, fmt::format("{}\t{}\t{}\n", nonce, pid, one_line), deadline)) {
    reply = ReadLine(fd, deadline);
  }
  ::close(fd);
  if (!reply) return std::nullopt;
  // Only the first tab splits the reply, so a password with tabs comes back whole: "OK\ta\tb"
  // gives "a\tb". A bare "NO" has no tab and is refused here.
  const auto tab = reply->find('\t');
  if (tab == std::string::npos || reply->substr(0, tab) != "OK") return std::nullopt;
  return reply->substr(tab + 1);
}

int RunAskpass(const std::vector<std::string>& args) {
  const std::string prompt = args.size() > 1 ? args[1] : "";
  auto password = askVia(std::string(EnvValue(kSocketVariable)), EnvValue(kNonceVariable),
                         static_cast<long>(::getppid()), prompt);
  if (!password) return 1;
  // The flush makes a failed write show in the stream state before the exit code is chosen.
  std::cout << *password << "\n" << std::flush;
  return std::cout.good() ? 0 : 1;
}

}  // namespace trelm::sshpass
