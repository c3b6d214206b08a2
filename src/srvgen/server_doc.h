// Edits and judgements of a proxy server's core configuration document. Every edit takes
// the document's bytes and gives bytes: an edit that finds nothing to change gives the
// input back unchanged, and a changed document is written with sorted keys and two-space
// indentation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::srvgen {

// The loopback port of the rule sync store, which the hardened route keeps reachable.
inline constexpr int kSyncStorePort = 51781;

// The hardened route as JSON text (sorted keys, compact).
std::string HardenedRouteJSON();

// "hardened", "custom" (the route has rules of its own) or "no_rules".
base::Result<std::string> HardenState(std::string_view doc);

struct Hardened {
  std::string doc;
  bool changed = false;
};
base::Result<Hardened> Harden(std::string_view doc);

base::Result<std::string> AddRealityUser(std::string_view doc, std::string_view uuid);
base::Result<std::string> RemoveRealityUser(std::string_view doc, std::string_view uuid);
base::Result<bool> HasRealityUser(std::string_view doc, std::string_view uuid);
base::Result<std::string> AddHysteria2User(std::string_view doc, std::string_view password);
base::Result<std::string> RemoveHysteria2User(std::string_view doc, std::string_view password);

// A fleet member's credential: the VLESS (REALITY) user by UUID and, given a password, the
// hysteria2 user.
struct FleetUser {
  std::string uuid;
  std::string hy2_password;
  bool operator==(const FleetUser&) const = default;
};
struct FleetUsersEdit {
  std::string doc;  // the input byte for byte when no user changed it
  int changed = 0;  // how many of the users changed it
};
// The document that adding (removing) the users one at a time gives, each edit the next one's
// input, from one parse and one encoding: a server of thousands of users takes a batch of
// hundreds without decoding itself hundreds of times.
base::Result<FleetUsersEdit> AddFleetUsers(std::string_view doc, const std::vector<FleetUser>& users);
base::Result<FleetUsersEdit> RemoveFleetUsers(std::string_view doc, const std::vector<FleetUser>& users);

// A person's own hysteria2 user, {"name", "password"}, so that revoking that person ends their
// UDP access alone. Adding fails when the document has no hysteria2 inbound (the link handed
// out would not work); removing drops only a user with both the name and the password, so an
// unnamed user (the server's own, a fleet member's) is never taken with it.
base::Result<std::string> AddNamedHysteria2User(std::string_view doc, std::string_view name,
                                                std::string_view password);
base::Result<std::string> RemoveNamedHysteria2User(std::string_view doc, std::string_view name,
                                                   std::string_view password);

struct Listener {
  std::string Proto;  // "tcp" or "udp"
  int Port = 0;
  std::string Text() const;  // "tcp/443"
  bool operator==(const Listener&) const = default;
};

// One listener per inbound with a listen port.
base::Result<std::vector<Listener>> Listeners(std::string_view doc);

}  // namespace trelm::srvgen
