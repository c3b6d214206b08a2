// Replies that stop mid-way, for the release site's nginx to pass requests to: a server on a
// unix socket that answers a GET for a file with the file's whole length announced but only
// its first bytes sent, and then sends nothing more while it keeps the connection open, until
// the other end goes or the server ends. How many bytes go out is in the file of the same
// name with ".stall" appended.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace trelm::testsupport {

class StalledReplies {
 public:
  // Serves the files under `root`, each request's path taken below it.
  static base::Result<std::unique_ptr<StalledReplies>> Listen(const std::string& socket_path, std::string root);
  ~StalledReplies();
  StalledReplies(const StalledReplies&) = delete;
  StalledReplies& operator=(const StalledReplies&) = delete;

 private:
  StalledReplies(int listener, int stop_read, int stop_write, std::string root);
  void acceptLoop();
  void answer(int connection);
  // Whether `fd` became readable (or closed) before the server was told to end.
  bool readableBeforeStop(int fd) const;

  int listener_;
  int stop_read_;
  int stop_write_;
  std::string root_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace trelm::testsupport
