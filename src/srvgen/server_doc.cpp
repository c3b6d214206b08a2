/*
 * Parses a server config into an nlohmann JSON tree, judges or edits it there, and writes it back
 * as text. An edit goes through the same stages: decode, find the inbound by its type, change that
 * inbound's users or the top-level route, encode. Errors come back as base::Error results, and an
 * edit that finds nothing to do returns the caller's bytes instead of encoding the tree, since
 * encoding would reorder keys and change spacing. The fleet functions share one driver, which
 * keeps sets of the known credentials beside the tree so that a whole batch needs a single decode
 * and encode.
 */
#include "srvgen/server_doc.h"

#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"

namespace trelm::srvgen {
namespace {

using nlohmann::json;

// The first is for a document without the inbounds key, as the route functions see it; the second
// also covers inbounds that is not an array, as the REALITY user functions see it.
const base::Error kNoInbounds{"not a sing-box server config (no inbounds)"};
const base::Error kInboundsMissing{"配置缺 inbounds"};
const base::Error kNoReality{"配置里没有 vless(reality)入站"};

json hardenedRoute() {
  return json{
      {"final", "direct"},
      {"rules", json::array({
                    json{{"action", "resolve"}},
                    json{{"action", "route"},
                         {"ip_cidr", json::array({"127.0.0.1/32"})},
                         {"outbound", "direct"},
                         {"port", json::array({kSyncStorePort})}},
                    json{{"action", "reject"}, {"ip_is_private", true}},
                    json{{"action", "reject"},
                         {"ip_cidr", json::array({"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16",
                                                  "100.64.0.0/10", "::/128", "::1/128",
                                                  "fe80::/10", "fc00::/7"})}},
                })},
  };
}

// Every public function that reads a document comes through here, so callers may use find and
// operator[] with string keys on the result. A valid JSON text such as [] still fails, with the
// kind of value named in the message.
base::Result<json> decodeObject(std::string_view doc) {
  auto tree = base::json::Parse(doc);
  if (!tree) return base::Fail(tree.error());
  if (!tree->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a server config",
                                   base::json::detail::KindName(*tree)));
  }
  return tree;
}

// Only the presence of the key is checked, not its type: "inbounds": null passes, and the route
// functions can work on it because they never look inside.
base::Result<json> decodeServerConfig(std::string_view doc) {
  auto tree = decodeObject(doc);
  if (!tree) return tree;
  if (!tree->contains("inbounds")) return base::Fail(kNoInbounds);
  return tree;
}

base::Result<std::string> encode(const json& tree) {
  return base::json::Encode(base::json::FromNlohmann(tree), {.indent = "  "});
}

// A deep comparison: key order within objects makes no difference, but an extra member or the same
// rules in another order makes the routes unequal.
bool routeEqualsHardened(const json& doc) {
  const auto route = doc.find("route");
  if (route == doc.end()) return false;
  // nlohmann compares integers and floats by value, so 51781 equals 51781.0.
  return *route == hardenedRoute();
}

// The first inbound object of the type, or null.
json* inboundOfType(json& doc, std::string_view type) {
  // The pointer leads into doc itself, so writing through it edits the tree; it holds only while
  // doc lives and its inbounds array is not resized. A later inbound of the same type is not
  // reached.
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end() || !inbounds->is_array()) return nullptr;
  for (json& inbound : *inbounds) {
    if (inbound.is_object() && inbound.value("type", json()) == type) return &inbound;
  }
  return nullptr;
}

// Tests the array before the search so that a document without inbounds and one without a vless
// inbound give different errors. The type alone decides the match.
base::Result<json*> realityInbound(json& doc) {
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end() || !inbounds->is_array()) return base::Fail(kInboundsMissing);
  json* inbound = inboundOfType(doc, "vless");
  if (inbound == nullptr) return base::Fail(kNoReality);
  return inbound;
}

// Gives a copy, with a missing or malformed list read as empty. Callers that change it must assign
// it back to the inbound's "users", or the edit is lost.
json usersOf(const json& inbound) {
  auto users = inbound.find("users");
  if (users == inbound.end() || !users->is_array()) return json::array();
  return *users;
}

// Entries that are not objects, or whose field is missing or not a string, never match, so the
// removals leave them in place.
bool userMatches(const json& user, std::string_view key, std::string_view value) {
  if (!user.is_object()) return false;
  auto field = user.find(key);
  return field != user.end() && field->is_string() && field->get_ref<const std::string&>() == value;
}

bool hasUser(const json& users, std::string_view key, std::string_view value) {
  for (const json& user : users) {
    if (userMatches(user, key, value)) return true;
  }
  return false;
}

// The users without those that match, and how many were dropped.
std::pair<json, std::size_t> withoutUser(const json& users, std::string_view key,
                                         std::string_view value) {
  // Order is kept and every match goes, not just the first: removing uuid a from [a, b, a, 7]
  // leaves [b, 7] with a count of 2.
  json kept = json::array();
  std::size_t dropped = 0;
  for (const json& user : users) {
    if (userMatches(user, key, value)) {
      ++dropped;
    } else {
      kept.push_back(user);
    }
  }
  return {std::move(kept), dropped};
}

// Returns 0 for no usable port. Reading the number as a double lets the range test run before the
// narrowing to int, so 70000 or -1 gives 0 and does not wrap; 443.0 gives 443, and the string
// "443" gives 0.
int listenPortOf(const json& inbound) {
  auto port = inbound.find("listen_port");
  if (port == inbound.end() || !port->is_number()) return 0;
  const double value = port->get<double>();
  return value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

}  // namespace

std::string HardenedRouteJSON() { return hardenedRoute().dump(); }

base::Result<std::string> HardenState(std::string_view doc) {
  auto tree = decodeServerConfig(doc);
  if (!tree) return base::Fail(tree.error());
  // Must come before the rules test below, since the hardened route has rules too and would be
  // reported as custom.
  if (routeEqualsHardened(*tree)) return std::string("hardened");
  const auto route = tree->find("route");
  if (route != tree->end() && route->is_object()) {
    const auto rules = route->find("rules");
    if (rules != route->end() && rules->is_array() && !rules->empty()) return std::string("custom");
  }
  return std::string("no_rules");
}

base::Result<Hardened> Harden(std::string_view doc) {
  auto tree = decodeServerConfig(doc);
  if (!tree) return base::Fail(tree.error());
  // The input's own bytes go back here, so hardening twice changes nothing the second time.
  // Otherwise the route is replaced as a whole, and rules the document had are not merged in.
  if (routeEqualsHardened(*tree)) return Hardened{.doc = std::string(doc), .changed = false};
  (*tree)["route"] = hardenedRoute();
  auto text = encode(*tree);
  if (!text) return base::Fail(text.error());
  return Hardened{.doc = std::move(*text), .changed = true};
}

base::Result<std::string> AddRealityUser(std::string_view doc, std::string_view uuid) {
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  auto inbound = realityInbound(*tree);
  if (!inbound) return base::Fail(inbound.error());
  json users = usersOf(**inbound);
  // Leaves before the tree is touched; the existing entry stays as it is, whatever its flow.
  if (hasUser(users, "uuid", uuid)) return std::string(doc);
  users.push_back(json{{"flow", "xtls-rprx-vision"}, {"uuid", uuid}});
  (**inbound)["users"] = std::move(users);
  return encode(*tree);
}

base::Result<std::string> RemoveRealityUser(std::string_view doc, std::string_view uuid) {
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  auto inbound = realityInbound(*tree);
  if (!inbound) return base::Fail(inbound.error());
  auto [kept, dropped] = withoutUser(usersOf(**inbound), "uuid", uuid);
  // An absent uuid is an error here, while RemoveHysteria2User treats an absent password as
  // nothing to do. Callers that may repeat a removal can ask HasRealityUser first.
  if (dropped == 0) return base::Fail(base::Errorf("uuid {} 不存在", uuid));
  (**inbound)["users"] = std::move(kept);
  return encode(*tree);
}

base::Result<bool> HasRealityUser(std::string_view doc, std::string_view uuid) {
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  auto inbound = realityInbound(*tree);
  if (!inbound) return base::Fail(inbound.error());
  return hasUser(usersOf(**inbound), "uuid", uuid);
}

base::Result<std::string> AddHysteria2User(std::string_view doc, std::string_view password) {
  // Checked before parsing, so an empty password is reported even when the document is malformed
  // too.
  if (password.empty()) return base::Fail(base::Error("hysteria2 password 为空"));
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  json* inbound = inboundOfType(*tree, "hysteria2");
  // A server without a hysteria2 inbound is no error: the document comes back as it was, and the
  // caller sees success.
  if (inbound == nullptr) return std::string(doc);
  json users = usersOf(*inbound);
  if (hasUser(users, "password", password)) return std::string(doc);
  users.push_back(json{{"password", password}});
  (*inbound)["users"] = std::move(users);
  return encode(*tree);
}

base::Result<std::string> RemoveHysteria2User(std::string_view doc, std::string_view password) {
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  json* inbound = inboundOfType(*tree, "hysteria2");
  if (inbound == nullptr) return std::string(doc);
  auto [kept, dropped] = withoutUser(usersOf(*inbound), "password", password);
  if (dropped == 0) return std::string(doc);
  (*inbound)["users"] = std::move(kept);
  return encode(*tree);
}

namespace {

// The users array of an inbound, made one when it is missing or not an array.
json& usersArrayOf(json& inbound) {
  // Works on the tree itself, unlike usersOf: operator[] creates the key when it is missing, and a
  // value such as "none yet" is overwritten. Call it only when the inbound is about to change
  // anyway.
  json& users = inbound["users"];
  if (!users.is_array()) users = json::array();
  return users;
}

// The values under `key` of an inbound's users, for telling at once whether one is there.
std::unordered_set<std::string> valuesOf(const json& inbound, std::string_view key) {
  // Repeated values collapse into one, so the set tells whether a value is present but not how
  // many users hold it.
  std::unordered_set<std::string> values;
  for (const json& user : usersOf(inbound)) {
    if (!user.is_object()) continue;
    const auto field = user.find(key);
    if (field != user.end() && field->is_string()) values.insert(field->get<std::string>());
  }
  return values;
}

// Drops every user whose `key` is one of `values`.
void dropUsers(json& inbound, std::string_view key, const std::unordered_set<std::string>& values) {
  // Without this return, an inbound with nothing to drop could still gain an empty users array
  // from usersArrayOf.
  if (values.empty()) return;
  json kept = json::array();
  for (json& user : usersArrayOf(inbound)) {
    // For an entry that is not an object the iterator is end(), so the entry counts as not gone
    // and is kept.
    const auto field = user.is_object() ? user.find(key) : user.end();
    const bool gone = field != user.end() && field->is_string() &&
                      values.contains(field->get_ref<const std::string&>());
    // Moving leaves emptied entries in the old array, so the assignment after the loop has to
    // follow; nothing may read the array in between.
    if (!gone) kept.push_back(std::move(user));
  }
  inbound["users"] = std::move(kept);
}

// The inbounds a fleet user lives in, and the values their users hold as the edit goes.
struct fleetInbounds {
  // Both pointers lead into the tree held by editFleetUsers. They stay valid because the edits
  // change only the users inside an inbound, never the inbounds array.
  json* reality = nullptr;
  json* hysteria2 = nullptr;  // none in the document
  std::unordered_set<std::string> uuids;
  std::unordered_set<std::string> passwords;
};

// The document with `edit` applied to each user in turn (true when that user changed it) and
// `finish` once after the last, decoded and encoded once.
base::Result<FleetUsersEdit> editFleetUsers(std::string_view doc, const std::vector<FleetUser>& users,
                                            const std::function<bool(fleetInbounds&, const FleetUser&)>& edit,
                                            const std::function<void(fleetInbounds&)>& finish) {
  // An empty batch returns before parsing, so even a malformed document comes back without an
  // error.
  if (users.empty()) return FleetUsersEdit{.doc = std::string(doc), .changed = 0};
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  auto reality = realityInbound(*tree);
  if (!reality) return base::Fail(reality.error());
  fleetInbounds in{.reality = *reality, .hysteria2 = inboundOfType(*tree, "hysteria2")};
  // Filled once from the document; from here on the edit callbacks must keep the sets current, as
  // they are what a later user in the batch is checked against.
  in.uuids = valuesOf(*in.reality, "uuid");
  if (in.hysteria2) in.passwords = valuesOf(*in.hysteria2, "password");
  int changed = 0;
  // Counts users, not entries: one who gains both a uuid and a password adds 1.
  for (const FleetUser& user : users) changed += edit(in, user) ? 1 : 0;
  if (finish) finish(in);
  if (changed == 0) return FleetUsersEdit{.doc = std::string(doc), .changed = 0};
  auto text = encode(*tree);
  if (!text) return base::Fail(text.error());
  return FleetUsersEdit{.doc = std::move(*text), .changed = changed};
}

}  // namespace

base::Result<FleetUsersEdit> AddFleetUsers(std::string_view doc, const std::vector<FleetUser>& users) {
  const auto add = [](fleetInbounds& in, const FleetUser& user) {
    bool changes = false;
    // The insert is both the test and the record, so a uuid repeated later in the batch is not
    // added twice.
    if (in.uuids.insert(user.uuid).second) {
      usersArrayOf(*in.reality).push_back(json{{"flow", "xtls-rprx-vision"}, {"uuid", user.uuid}});
      changes = true;
    }
    // Judged apart from the uuid: with b already present, {b, p4} adds only the password and still
    // counts as a change. The insert comes last in the condition, so a password is recorded only
    // if it is also written to the document.
    if (in.hysteria2 && !user.hy2_password.empty() && in.passwords.insert(user.hy2_password).second) {
      usersArrayOf(*in.hysteria2).push_back(json{{"password", user.hy2_password}});
      changes = true;
    }
    return changes;
  };
  return editFleetUsers(doc, users, add, nullptr);
}

base::Result<FleetUsersEdit> RemoveFleetUsers(std::string_view doc, const std::vector<FleetUser>& users) {
  // Collected here during the batch and applied by drop at the end, so each inbound's users are
  // filtered in one pass instead of once per removed user.
  std::unordered_set<std::string> gone_uuids, gone_passwords;
  const auto remove = [&](fleetInbounds& in, const FleetUser& user) {
    bool changes = false;
    // Erasing at once makes a second removal of the same uuid count as no change, as if the array
    // had already been rewritten. An absent uuid is not an error here.
    if (in.uuids.erase(user.uuid) > 0) {
      gone_uuids.insert(user.uuid);
      changes = true;
    }
    if (!user.hy2_password.empty() && in.passwords.erase(user.hy2_password) > 0) {
      gone_passwords.insert(user.hy2_password);
      changes = true;
    }
    return changes;
  };
  const auto drop = [&](fleetInbounds& in) {
    dropUsers(*in.reality, "uuid", gone_uuids);
    if (in.hysteria2) dropUsers(*in.hysteria2, "password", gone_passwords);
  };
  return editFleetUsers(doc, users, remove, drop);
}

base::Result<std::string> AddNamedHysteria2User(std::string_view doc, std::string_view name,
                                                std::string_view password) {
  if (name.empty() || password.empty()) {
    return base::Fail(base::Error("a named hysteria2 user needs a name and a password"));
  }
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  json* inbound = inboundOfType(*tree, "hysteria2");
  if (inbound == nullptr) return base::Fail(base::Error("the server config has no hysteria2 inbound"));
  json users = usersOf(*inbound);
  // A clash fails instead of returning the input, because RemoveHysteria2User matches by password
  // alone and would drop both holders. The name need not be unique.
  if (hasUser(users, "password", password)) {
    return base::Fail(base::Error("that hysteria2 password is already a user's"));
  }
  users.push_back(json{{"name", name}, {"password", password}});
  (*inbound)["users"] = std::move(users);
  return encode(*tree);
}

base::Result<std::string> RemoveNamedHysteria2User(std::string_view doc, std::string_view name,
                                                   std::string_view password) {
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  json* inbound = inboundOfType(*tree, "hysteria2");
  if (inbound == nullptr) return std::string(doc);
  json kept = json::array();
  std::size_t dropped = 0;
  for (const json& user : usersOf(*inbound)) {
    // Both fields must match on the same entry, which withoutUser cannot express as it tests a
    // single key.
    if (userMatches(user, "name", name) && userMatches(user, "password", password)) {
      ++dropped;
    } else {
      kept.push_back(user);
    }
  }
  if (dropped == 0) return std::string(doc);
  (*inbound)["users"] = std::move(kept);
  return encode(*tree);
}

std::string Listener::Text() const { return fmt::format("{}/{}", Proto, Port); }

base::Result<std::vector<Listener>> Listeners(std::string_view doc) {
  auto tree = decodeObject(doc);
  if (!tree) return base::Fail(tree.error());
  std::vector<Listener> out;
  const auto inbounds = tree->find("inbounds");
  if (inbounds != tree->end() && inbounds->is_array()) {
    for (const json& inbound : *inbounds) {
      if (!inbound.is_object()) continue;
      const int port = listenPortOf(inbound);
      if (port == 0) continue;
      // A missing type reads as null, which equals none of the names below, so the listener is
      // taken as tcp.
      const json type = inbound.value("type", json());
      const bool udp = type == "tuic" || type == "hysteria" || type == "hysteria2";
      out.push_back({.Proto = udp ? "udp" : "tcp", .Port = port});
    }
  }
  // Missing inbounds, an empty list and inbounds without a usable port all end here, so a
  // successful result is never empty.
  if (out.empty()) return base::Fail(base::Error("the server config has no listening inbounds"));
  return out;
}

}  // namespace trelm::srvgen
