// The kernel's notices of route, interface and interface-address changes. On macOS they come
// from a routing socket; on Linux from a NETLINK_ROUTE socket subscribed to the link, address
// and route groups. The descriptors are close-on-exec from the moment they exist, so a child
// process started at the same time never inherits them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"

namespace trelm::platform {

// One read: the messages' bytes (valid until the next read), or the end asked for by
// Interrupt, or notices the kernel dropped because they arrived faster than they were read.
struct RouteEventBatch {
  std::span<const std::byte> bytes;
  bool interrupted = false;
  bool overrun = false;
};

class RouteEventReader {
 public:
  // The largest batch one read returns; the buffer is allocated once per reader.
  static constexpr std::size_t kBufferSize = 65536;

  static base::Result<std::unique_ptr<RouteEventReader>> Open();
  ~RouteEventReader();
  RouteEventReader(const RouteEventReader&) = delete;
  RouteEventReader& operator=(const RouteEventReader&) = delete;

  // Blocks until the kernel delivers a batch of messages or Interrupt is called. A failed
  // read is an error.
  base::Result<RouteEventBatch> Read();
  // Ends a Read in progress and every later one; safe from any thread.
  void Interrupt();

 private:
  RouteEventReader(int socket_fd, int wake_fd);
  const int socket_fd_;
  const int wake_fd_;
  std::unique_ptr<std::byte[]> buffer_;
};

// Whether a batch read from the reader names a change of a link, an interface address or a
// route (an announcement, a removal or a change). A batch in which no message can be decoded
// names nothing.
bool RelevantRouteEvent(std::span<const std::byte> batch);

}  // namespace trelm::platform
