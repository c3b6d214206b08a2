// The kernel's routing socket (NETLINK_ROUTE), spoken from this process: the Linux
// counterpart of the routing socket macOS's route writes to, so a route change costs one
// message and no helper process. A request is built as a message of attributes; a change is
// answered by its acknowledgement, a dump by its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::standin::rtnl {

// A request: the netlink header, the family header, then attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags);

  // The family header (rtmsg, fib_rule_hdr, ifinfomsg); added once, before any attribute.
  template <typename T>
  void Header(const T& header) {
    Append(&header, sizeof header);
  }
  void Attribute(std::uint16_t type, const void* data, std::size_t size);
  void AttributeU32(std::uint16_t type, std::uint32_t value);
  // The text with its terminating NUL, as the kernel reads names.
  void AttributeString(std::uint16_t type, std::string_view value);

  // The whole message with its length and sequence number filled in.
  std::span<const std::byte> Finish(std::uint32_t sequence);

 private:
  void Append(const void* data, std::size_t size);

  std::vector<std::byte> bytes_;
};

// One record of an answer: its message type and what follows its netlink header.
struct Record {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::span<const std::byte> payload;
};

// The attributes after a record's family header of `header_size` bytes, indexed by type
// (types above `max_type` are left out; empty spans for those not present).
std::vector<std::span<const std::byte>> Attributes(std::span<const std::byte> payload,
                                                   std::size_t header_size,
                                                   std::uint16_t max_type);
// The attributes nested in one attribute's value.
std::vector<std::span<const std::byte>> Nested(std::span<const std::byte> value,
                                               std::uint16_t max_type);

std::uint32_t U32(std::span<const std::byte> value);
std::string String(std::span<const std::byte> value);  // up to its NUL

// How the kernel answered a change: 0, or the errno value and the reason it gave.
struct Answer {
  int error = 0;
  // The kernel's own wording when it gave one ("Nexthop has invalid gateway"), else the
  // errno's text ("File exists").
  std::string reason;
};

class Socket {
 public:
  // Errors: "netlink socket: <errno text>".
  static base::Result<Socket> Open();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  // Sends a change (RTM_NEWROUTE, RTM_DELRULE, ...) and waits for its acknowledgement. The
  // error is only for a socket that failed; the kernel's refusal is in the answer.
  base::Result<Answer> Change(Message message);
  // Sends a dump request and hands each record to `each` until the dump ends.
  base::Status Dump(Message message, const std::function<void(const Record&)>& each);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  base::Status Send(Message& message);
  // Receives the answers to the last request and hands each to `each`; false from `each`
  // ends the reading.
  base::Status Receive(const std::function<bool(const Record&)>& each);

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace trelm::standin::rtnl
