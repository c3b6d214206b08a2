/*
 * Runs a small HTTP server on loopback for the tests. One thread accepts connections and starts a
 * thread for each, which reads one request, logs its path and User-Agent, sends the reply
 * registered for that path and closes. The mutex guards the replies and both logs, which the tests
 * and the connection threads share. The stop pipe carries no data: closing its write end wakes the
 * accepting thread and all stalled replies, so the destructor can join them.
 */
#include "cli/release/release_site_fixture_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace trelm::cli::testing {
namespace {

constexpr std::string_view kPrefix = "/releases/";

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // client that has hung up into an error return instead of a SIGPIPE that would end the test
    // program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string header(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. The name is matched with its letter
  // case.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      return std::string(line.substr(name.size() + 2));
    }
  }
  return "";
}

}  // namespace

releaseSiteServer::releaseSiteServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still 0, so the system picks a free one, and getsockname reads back
  // which.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

releaseSiteServer::~releaseSiteServer() {
  ::close(stop_[1]);
  // The acceptor is joined first because it is the thread that adds to connections_; after that
  // the list no longer changes. The pipe's read end stays open until all threads that poll it are
  // done.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(stop_[0]);
  ::close(listener_);
}

std::string releaseSiteServer::Base() const { return fmt::format("http://127.0.0.1:{}/releases", port_); }

void releaseSiteServer::Serve(const std::string& file, siteReply reply) {
  std::lock_guard lock(mu_);
  replies_[file] = std::move(reply);
}

std::vector<std::string> releaseSiteServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> releaseSiteServer::UserAgents() const {
  std::lock_guard lock(mu_);
  return agents_;
}

void releaseSiteServer::acceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      answer(fd);
      ::close(fd);
    });
  }
}

void releaseSiteServer::answer(int fd) {
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  // The path lies between the first two spaces: "GET /releases/latest.txt HTTP/1.1" gives
  // "/releases/latest.txt", and without the prefix "latest.txt", the key given to Serve.
  const std::size_t path_start = head.find(' ') + 1;
  std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
  if (path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
  siteReply reply{.status = 404, .body = "not found\n"};
  {
    std::lock_guard lock(mu_);
    requests_.push_back(path);
    agents_.push_back(header(head, "User-Agent"));
    // The reply is copied under the lock, so sending it, or stalling on it, holds up neither Serve
    // nor other requests.
    if (auto found = replies_.find(path); found != replies_.end()) reply = found->second;
  }
  if (!reply.location.empty()) reply.status = 302;
  std::string response = fmt::format("HTTP/1.1 {} Reply\r\nConnection: close\r\n", reply.status);
  if (!reply.location.empty()) response += fmt::format("Location: {}\r\n", reply.location);
  // The length is that of the whole body even when the reply stalls, so the client keeps waiting
  // for the rest.
  if (reply.content_length) response += fmt::format("Content-Length: {}\r\n", reply.body.size());
  response += "\r\n";
  writeAll(fd, response);
  if (reply.stall_after == std::string::npos) {
    writeAll(fd, reply.body);
    return;
  }
  writeAll(fd, std::string_view(reply.body).substr(0, reply.stall_after));
  // Nothing is written to the pipe, so this wait ends when the destructor closes the other end.
  pollfd wait{stop_[0], POLLIN, 0};
  (void)::poll(&wait, 1, -1);
}

}  // namespace trelm::cli::testing
