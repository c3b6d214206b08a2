/*
 * Decides whether a pending address move still concerns a given server and Core, and keeps the
 * move in a JSON file beside the configuration. Loading hands the bytes to ParseServerAddressMove,
 * which must accept the keys and shapes that ServerAddressMoveJson writes.
 */
#include "guardian/watch/address_move.h"

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "guardian/store/atomic_write.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

constexpr std::size_t kMoveFileLimit = 1 << 20;

// A set is stored as an object whose keys map to true, such as {"old.example":true}; the reader
// keeps just the keys that are true.
base::json::Value SetJson(const std::set<std::string>& items) {
  base::json::Object out(base::json::Object::Order::kSorted);
  for (const std::string& item : items) out.Add(item, true);
  return out;
}

}  // namespace

bool ServerAddressMove::Matches(std::string_view server_name, std::string_view server_digest) const {
  return digest == server_digest && setup::SameServerName(name, server_name);
}

bool ServerAddressMove::OnPreviousTransport(std::string_view next_digest, std::string_view next_primary_digest,
                                            const coreapi::RuntimeState& runtime) const {
  // A reported digest settles the answer alone and the host is then ignored. A digest that equals
  // the next transport or its primary is not previous, even when previous_digests also holds it.
  if (!runtime.TransportDigest.empty()) {
    return previous_digests.contains(runtime.TransportDigest) && runtime.TransportDigest != next_digest &&
           runtime.TransportDigest != next_primary_digest;
  }
  const std::string host = base::ToLower(base::TrimSpace(runtime.ServerHost));
  return host != target_host && previous_hosts.contains(host);
}

std::string ServerAddressMovePath(std::string_view config_path) {
  return std::string(config_path) + ".server-move.json";
}

std::optional<ServerAddressMove> LoadServerAddressMove(std::string_view config_path) {
  // Without this an empty path would name ".server-move.json" in the working directory.
  if (config_path.empty()) return std::nullopt;
  auto bytes = base::ReadFileLimited(ServerAddressMovePath(config_path), kMoveFileLimit);
  if (!bytes) return std::nullopt;
  return ParseServerAddressMove(*bytes);
}

base::json::Value ServerAddressMoveJson(const ServerAddressMove& move) {
  return base::json::Object()
      .Add("name", move.name)
      .Add("digest", move.digest)
      .Add("target_host", move.target_host)
      .Add("previous_digests", SetJson(move.previous_digests))
      .Add("previous_hosts", SetJson(move.previous_hosts))
      .Add("retry_at", base::FormatRFC3339NanoLocal(move.retry_at))
      .Add("hold_alternative", move.hold_alternative);
}

base::Status StoreServerAddressMoveFile(std::string_view config_path, const std::optional<ServerAddressMove>& move) {
  const std::string path = ServerAddressMovePath(config_path);
  if (move) return WriteJSONAtomically(path, ServerAddressMoveJson(*move));
  // remove also fails when the file does not exist, so clearing a move that was not stored returns
  // an error.
  if (std::remove(path.c_str()) != 0) return base::Fail(base::PathError("remove", path, errno));
  return base::SyncPath(ParentDirectory(path));
}

}  // namespace trelm::guardian
