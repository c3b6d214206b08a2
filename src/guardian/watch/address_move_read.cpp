/*
 * Turns the bytes of a move file back into a ServerAddressMove without throwing on malformed JSON.
 * The helpers read a missing or wrongly typed field as empty, and one check then refuses any
 * record whose identifying fields are empty.
 */
#include "guardian/watch/address_move.h"

#include <nlohmann/json.hpp>

namespace trelm::guardian {
namespace {

std::string StringField(const nlohmann::json& tree, const char* key) {
  auto found = tree.find(key);
  return found != tree.end() && found->is_string() ? found->get<std::string>() : "";
}

std::set<std::string> KeySet(const nlohmann::json& tree, const char* key) {
  std::set<std::string> out;
  auto found = tree.find(key);
  if (found == tree.end() || !found->is_object()) return out;
  for (const auto& [item, flag] : found->items()) {
    if (flag.is_boolean() && flag.get<bool>()) out.insert(item);
  }
  return out;
}

}  // namespace

std::optional<ServerAddressMove> ParseServerAddressMove(std::string_view bytes) {
  // The false turns parse exceptions off, so bad input comes back as a discarded value.
  nlohmann::json tree = nlohmann::json::parse(bytes, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  ServerAddressMove move{.name = StringField(tree, "name"),
                         .digest = StringField(tree, "digest"),
                         .target_host = StringField(tree, "target_host"),
                         .previous_digests = KeySet(tree, "previous_digests"),
                         .previous_hosts = KeySet(tree, "previous_hosts")};
  if (move.name.empty() || move.digest.empty() || move.target_host.empty() || move.previous_digests.empty() ||
      move.previous_hosts.empty()) {
    return std::nullopt;
  }
  // The retry time and the hold flag are optional: if either is absent or unreadable, its default
  // stays, which for retry_at is the zero time.
  if (auto at = base::ParseRFC3339(StringField(tree, "retry_at"))) move.retry_at = at->time;
  if (auto hold = tree.find("hold_alternative"); hold != tree.end() && hold->is_boolean()) {
    move.hold_alternative = hold->get<bool>();
  }
  return move;
}

}  // namespace trelm::guardian
