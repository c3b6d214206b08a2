// A pending server-address move: the current server was given a new address while the running
// Core still uses the old one. The record says which server moved, which transports and hosts
// it had before, where it points now and when the tunnel watch may next move the Core there.
// It lives beside the client configuration so that it outlives a Guardian restart.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time_text.h"
#include "coreapi/records.h"

namespace trelm::guardian {

struct ServerAddressMove {
  std::string name;         // the moved server as the configuration names it now
  std::string digest;       // transport digest of its new main link and UDP link
  std::string target_host;  // lower case
  std::set<std::string> previous_digests;  // each earlier transport with and without its UDP link
  std::set<std::string> previous_hosts;    // lower case
  base::TimePoint retry_at = base::ZeroTime();
  // While retry_at lies ahead: true holds back the watch's diagnosis and automatic switch.
  bool hold_alternative = false;

  bool operator==(const ServerAddressMove&) const = default;

  // This move is for the server of that name (same-name rule) now at that digest.
  bool Matches(std::string_view server_name, std::string_view server_digest) const;
  // The running Core still uses one of the server's transports from before the move.
  bool OnPreviousTransport(std::string_view next_digest, std::string_view next_primary_digest,
                           const coreapi::RuntimeState& runtime) const;
};

// The configuration's path with ".server-move.json" appended.
std::string ServerAddressMovePath(std::string_view config_path);

// The pending move, or none for a missing, unreadable or incomplete file (or an empty path).
std::optional<ServerAddressMove> LoadServerAddressMove(std::string_view config_path);
// The move a file's bytes hold, or none when they are not a complete move.
std::optional<ServerAddressMove> ParseServerAddressMove(std::string_view bytes);

base::json::Value ServerAddressMoveJson(const ServerAddressMove& move);

// Writes the move's file, or removes it (and flushes its folder) when there is no move.
base::Status StoreServerAddressMoveFile(std::string_view config_path, const std::optional<ServerAddressMove>& move);

}  // namespace trelm::guardian
