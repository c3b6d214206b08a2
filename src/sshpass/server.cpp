/*
 * Holds one password in memory and gives it over a unix socket to askpass processes that name
 * their own parent process. Serve prepares the folder, socket, wake pipe and nonce, then starts
 * one thread running State::Loop, which accepts, reads and answers the connections through poll.
 * Reply judges a request by its nonce, prompt and parent process, and by whether that process was
 * answered before. Close wakes the loop through the pipe, joins it and only then releases the
 * descriptors and the folder.
 */
#include "sshpass/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/peer_credentials.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "platform/socket_list.h"
#include "sshpass/askpass.h"

namespace trelm::sshpass {
namespace {

using Clock = std::chrono::steady_clock;

// A request is a nonce, a process ID and a prompt; a longer line is not one.
constexpr std::size_t kMaxRequestBytes = 4096;

// One accepted client, used only by the loop thread. The descriptor is a plain number that nothing
// closes by itself, so the loop must close it when it drops the entry.
struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string line;
  // The process the request must name: the parent of the process that connected, or none
  // when the peer is another user or could not be identified.
  std::optional<long> expected_pid;
};

// Takes the text only when from_chars uses all of it: "12a" stops at the "a" and gives no value,
// as do "-1" and a number too large for long.
std::optional<long> ParsePid(std::string_view text) {
  long pid = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid < 0) return std::nullopt;
  return pid;
}

// Who may ask at all: a process of this user, whose parent is the ssh it asks for.
std::optional<long> ExpectedParent(int fd) {
  // The identity is looked up from the socket, not from the request's text, so the two can be
  // compared in Reply.
  auto peer = base::GetPeerCredentials(fd);
  if (!peer || peer->uid != ::geteuid() || peer->pid <= 0) return std::nullopt;
  auto parent = platform::ReadParentPID(peer->pid);
  if (!parent) return std::nullopt;
  return *parent;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // A full send buffer also ends the reply, which keeps one slow client from holding up the loop
    // thread.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// What the public Server and the loop thread share. The thread keeps a raw pointer to it, which
// stays valid when Serve moves the unique_ptr into the Server, because the object itself does not
// move.
struct Server::State {
  std::string dir;
  std::string sock;
  std::string askpass;
  std::string nonce;
  int listen_fd = -1;
  // The two ends of a pipe: a byte written by Close makes the loop's poll return.
  int wake_read = -1;
  int wake_write = -1;
  std::thread loop;

  // Guards password, answered and closed. The paths, nonce and descriptors are set before the loop
  // starts and are read without it.
  std::mutex mu;
  std::string password;
  // Process IDs already given the password. Entries are not removed, so an ID gets one answer in
  // the server's life.
  std::set<long> answered;
  bool closed = false;

  std::string Reply(const Connection& conn, std::string_view line);
  void Loop();
  void Accept(std::vector<Connection>& conns);
  // False once the exchange is over (answered, failed or the line too long).
  bool Read(Connection& conn);
};

// The ID is recorded only after the other checks have passed, so a refused request does not use up
// the process's one answer.
std::string Server::State::Reply(const Connection& conn, std::string_view line) {
  const std::vector<std::string_view> tabbed = base::Split(line, "\t");
  if (tabbed.size() < 3 || tabbed[0] != nonce) return "NO\n";
  // The prompt is taken by offset rather than as the third part, so further tabs stay in it. With
  // a 32-character nonce and the ID "4711" it starts at 32 + 1 + 4 + 1 = 38.
  const std::size_t prompt_at = tabbed[0].size() + 1 + tabbed[1].size() + 1;
  const std::string_view prompt = line.substr(prompt_at);
  const std::optional<long> pid = ParsePid(tabbed[1]);
  if (!pid || !IsPasswordPrompt(prompt)) return "NO\n";
  if (!conn.expected_pid || *conn.expected_pid != *pid) return "NO\n";
  std::lock_guard lock(mu);
  // insert reports false for an ID already present, so the check and the mark are one step. The
  // closed flag keeps the emptied password from going out as an "OK" after Close.
  if (closed || !answered.insert(*pid).second) return "NO\n";
  return fmt::format("OK\t{}\n", password);
}

bool Server::State::Read(Connection& conn) {
  char buf[512];
  const ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  conn.line.append(buf, static_cast<std::size_t>(n));
  const auto newline = conn.line.find('\n');
  // Up to 4096 bytes without a line feed may still become a request; at 4097 the connection is
  // dropped.
  if (newline == std::string::npos) return conn.line.size() <= kMaxRequestBytes;
  // Only the first line is looked at. Returning false makes the loop close the socket, which also
  // tells the client that the reply is over.
  SendAll(conn.fd, Reply(conn, std::string_view(conn.line).substr(0, newline)));
  return false;
}

void Server::State::Accept(std::vector<Connection>& conns) {
  // One poll event can stand for several waiting clients, so this accepts until accept4 fails,
  // normally because none is left.
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Closed rather than left in the backlog, where it would keep the listening socket readable
    // and make poll return again and again.
    if (conns.size() >= kMaxOpenConnections) {
      ::close(fd);
      continue;
    }
    conns.push_back({.fd = fd,
                     .deadline = Clock::now() + std::chrono::seconds(kExchangeSeconds),
                     .line = {},
                     .expected_pid = ExpectedParent(fd)});
  }
}

void Server::State::Loop() {
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt on each pass with the wake pipe at index 0 and the listening socket at 1, so
    // connection i is found at i + 2.
    fds.assign({{.fd = wake_read, .events = POLLIN, .revents = 0}, {.fd = listen_fd, .events = POLLIN, .revents = 0}});
    Clock::time_point next = Clock::now() + std::chrono::seconds(kExchangeSeconds);
    for (const Connection& conn : conns) {
      fds.push_back({.fd = conn.fd, .events = POLLIN, .revents = 0});
      next = std::min(next, conn.deadline);
    }
    // The cast cuts off fractions, so 1 ms is added below: with 0.4 ms left the wait would
    // otherwise be 0 and the loop would spin until the deadline.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0) + 1)) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    const Clock::time_point now = Clock::now();
    std::vector<Connection> kept;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Connection& conn = conns[i];
      // The deadline also applies to a connection that has just sent something, so a client
      // sending its line byte by byte gains no extra time.
      const bool open = (fds[i + 2].revents == 0 || Read(conn)) && now < conn.deadline;
      if (open) {
        kept.push_back(std::move(conn));
      } else {
        ::close(conn.fd);
      }
    }
    conns = std::move(kept);
    // Accepting comes after the pass over conns, since new clients have no entry in this round's
    // fds and would break the i + 2 match.
    if (fds[1].revents != 0) Accept(conns);
  }
  for (const Connection& conn : conns) ::close(conn.fd);
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

std::vector<std::string> Server::Env() const {
  // The force setting makes ssh use the askpass program even when it has a terminal. DISPLAY is
  // what an ssh that does not know that setting looks for.
  return {fmt::format("SSH_ASKPASS={}", state_->askpass), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=trelm",
          fmt::format("{}={}", kSocketVariable, state_->sock), fmt::format("{}={}", kNonceVariable, state_->nonce)};
}

const std::string& Server::SocketPath() const { return state_->sock; }
const std::string& Server::Nonce() const { return state_->nonce; }

void Server::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    // Overwritten before it is released, so no freed buffer keeps it.
    std::fill(state_->password.begin(), state_->password.end(), '\0');
    state_->password.clear();
  }
  const char wake = 1;
  (void)!::write(state_->wake_write, &wake, 1);
  // Joined without holding mu, because the loop may be waiting for it in Reply. The descriptors
  // are closed after the join, so the loop cannot poll a number that has been reused.
  if (state_->loop.joinable()) state_->loop.join();
  for (int fd : {state_->listen_fd, state_->wake_read, state_->wake_write}) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ignored;
  std::filesystem::remove_all(state_->dir, ignored);
}

base::Result<std::unique_ptr<Server>> Serve(std::string password, std::string askpass) {
  auto state = std::make_unique<Server::State>();
  std::error_code no_temp;
  std::string pattern = (std::filesystem::temp_directory_path(no_temp) / "trelmpwXXXXXX").string();
  if (no_temp) pattern = "/tmp/trelmpwXXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::Errorf("mkdtemp: {}", base::ErrnoError(errno)));
  state->dir = pattern;
  // Undoes a half-finished start: from here on a failing step returns through this, which removes
  // the folder and closes whatever was opened. Descriptors still at -1 are skipped.
  auto fail = [&](std::string_view step, int err) {
    std::error_code ignored;
    std::filesystem::remove_all(state->dir, ignored);
    for (int fd : {state->listen_fd, state->wake_read, state->wake_write}) {
      if (fd >= 0) ::close(fd);
    }
    return base::Fail(base::Errorf("{}: {}", step, base::ErrnoError(err)));
  };
  if (::chmod(state->dir.c_str(), 0700) != 0) return fail(fmt::format("chmod {}", state->dir), errno);
  const std::string random = base::RandomBytes(16);
  state->sock = state->dir + "/s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (state->sock.size() >= sizeof addr.sun_path) return fail(fmt::format("listen unix {}", state->sock), ENAMETOOLONG);
  std::memcpy(addr.sun_path, state->sock.c_str(), state->sock.size() + 1);
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->listen_fd < 0 || ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listen_fd, 128) != 0) {
    return fail(fmt::format("listen unix {}", state->sock), errno);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail("pipe", errno);
  state->wake_read = wake[0];
  state->wake_write = wake[1];
  state->nonce = base::HexEncode(random);
  state->password = std::move(password);
  state->askpass = std::move(askpass);
  Server::State* running = state.get();
  state->loop = std::thread([running] { running->Loop(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace trelm::sshpass
