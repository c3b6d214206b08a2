// The leak-test helper's line protocol: after the nonce line, one JSON object per line each
// way, requests from the leak check and answers from the root helper, matched by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "leakcheck/out_packet.h"

namespace trelm::leakhelper {

// The helper runs as root and reads a user's socket: a longer request line ends the session.
inline constexpr std::size_t kMaxRequestLine = 64 << 10;
// A full capture's answer (100,000 packets) is about 10 MB; a longer line means the peer is
// not the helper.
inline constexpr std::size_t kMaxResponseLine = 32 << 20;

struct Request {
  std::int64_t ID = 0;
  std::string Op;
  std::string Iface;
  std::string IP;
  std::int64_t Seconds = 0;
  std::string Device;
  bool operator==(const Request&) const = default;
};

// What the final clean-up did: OK unless an undo step failed, and the commands the user
// can run by hand for what is left.
struct RestoreReport {
  bool OK = false;
  std::vector<std::string> Commands;
  bool operator==(const RestoreReport&) const = default;
};

struct Response {
  std::int64_t ID = 0;
  bool OK = false;
  std::string Err;
  std::vector<leakcheck::OutPacket> Packets;
  bool Complete = false;
  std::optional<RestoreReport> Restore;
  bool operator==(const Response&) const = default;
};

// One line each, with its line feed.
std::string RequestLine(const Request& request);
std::string ResponseLine(const Response& response);

// One line's JSON object (without its line feed). Anything else, the empty line included,
// is an error.
base::Result<Request> ParseRequest(std::string_view line);
base::Result<Response> ParseResponse(std::string_view line);

}  // namespace trelm::leakhelper
