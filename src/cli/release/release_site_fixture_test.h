// A release site on loopback for the update tests: plain HTTP on a port of its own, each
// path with the reply it gives (a status, a body with or without its length, a redirect, or
// a body that stops sending), and a log of what was asked.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelm::cli::testing {

struct siteReply {
  int status = 200;
  std::string body;
  // false: no Content-Length; the body ends when the connection closes.
  bool content_length = true;
  // Sent as "Location" with a 302.
  std::string location;
  // Sends this many bytes of the body, then nothing more until the site is destroyed.
  std::size_t stall_after = std::string::npos;
};

class releaseSiteServer {
 public:
  releaseSiteServer();
  ~releaseSiteServer();
  releaseSiteServer(const releaseSiteServer&) = delete;
  releaseSiteServer& operator=(const releaseSiteServer&) = delete;

  // "http://127.0.0.1:<port>/releases".
  std::string Base() const;
  // `file` under the base: "latest.txt", "v0.5.22/trelm-update.json".
  void Serve(const std::string& file, siteReply reply);
  // The paths asked for under the base, in order, and each request's User-Agent.
  std::vector<std::string> Requests() const;
  std::vector<std::string> UserAgents() const;

 private:
  void acceptLoop();
  void answer(int fd);

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, siteReply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::string> agents_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace trelm::cli::testing
