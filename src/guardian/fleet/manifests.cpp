/*
 * Builds each member's manifest from the configuration and the admin state, and writes nothing
 * itself. Links are stripped of credentials once for the whole fleet; each member then gets the
 * servers on which all its active credentials are ready. Version and issue time come from the
 * caller and are the same in every manifest of one build.
 */
#include "guardian/fleet/manifests.h"

#include <algorithm>

#include "base/strings.h"
#include "fleet/links.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

struct shareableServers {
  std::vector<fleet::Server> servers;
  std::string default_id;
};

// Joins the lists of all rules in their order, so the grouping into rules is lost and duplicates
// stay.
fleet::Rules SharedRules(const config::Config& config) {
  fleet::Rules rules{.global = config.global};
  for (const config::Rule& rule : config.rules) {
    rules.direct.insert(rules.direct.end(), rule.direct.begin(), rule.direct.end());
    rules.proxy.insert(rules.proxy.end(), rule.proxy.begin(), rule.proxy.end());
  }
  return rules;
}

// A record with no configured server is skipped, but one link that cannot be stripped fails the
// whole build, so no member gets a manifest from it.
base::Result<shareableServers> Shareable(const config::Config& config, const adminState& state) {
  shareableServers out;
  for (const adminServer& record : state.servers) {
    auto configured = adminConfigServer(config.servers, record);
    if (!configured) continue;
    auto link = fleet::StripCredential(setup::DecodeLink(configured->link));
    if (!link) {
      return base::Fail(base::Errorf("fleet server {}: its link cannot be shared ({})", record.id, link.error()));
    }
    fleet::Server server{.id = record.id, .name = configured->name, .link = std::move(*link)};
    if (!base::TrimSpace(configured->udp).empty()) {
      auto udp = fleet::StripCredential(setup::DecodeLink(configured->udp));
      if (!udp) {
        return base::Fail(
            base::Errorf("fleet server {}: its udp link cannot be shared ({})", record.id, udp.error()));
      }
      server.udp = std::move(*udp);
    }
    // Stays empty when the current server is not among the fleet's; the per-member fallback then
    // decides.
    if (out.default_id.empty() && setup::SameServerName(configured->name, config.current)) {
      out.default_id = record.id;
    }
    out.servers.push_back(std::move(server));
  }
  return out;
}

// Slots count in any state here, removed ones included, unlike in memberServersReady.
bool AnyCredentialLeft(const adminMember& member) {
  if (!member.ready.empty()) return true;
  return std::any_of(member.slots.begin(), member.slots.end(), [](const adminSlot& s) { return !s.ready.empty(); });
}

fleet::Manifest RevokedManifest(const adminState& state, const adminMember& member, std::int64_t version,
                                std::int64_t issued_at) {
  return {.fleet_id = state.fleet_id,
          .member = member.name,
          .version = version,
          .issued_at = issued_at,
          .revoked = true};
}

}  // namespace

// Intersects the ready lists of the shared credential and the issued slots. With a shared list of
// a, b, c and a slot ready on b, c, the result is b, c. An empty shared list is left out, but an
// issued slot that is ready nowhere empties the result.
std::set<std::string> memberServersReady(const adminMember& member) {
  std::vector<const std::vector<std::string>*> active;
  if (!member.ready.empty() && !member.shared_retired) active.push_back(&member.ready);
  for (const adminSlot& slot : member.slots) {
    if (slot.state == "issued") active.push_back(&slot.ready);
  }
  // Without an active credential there is no first list to start from.
  if (active.empty()) return {};
  std::set<std::string> ready(active.front()->begin(), active.front()->end());
  for (std::size_t i = 1; i < active.size(); ++i) {
    std::set<std::string> narrowed;
    for (const std::string& id : *active[i]) {
      if (ready.contains(id)) narrowed.insert(id);
    }
    ready = std::move(narrowed);
  }
  return ready;
}

std::vector<std::string> revokedDevices(const adminMember& member) {
  std::vector<std::string> ids;
  for (const adminSlot& slot : member.slots) {
    if (slot.state == "removed" && !slot.ready.empty()) ids.push_back(slot.id);
  }
  // Sorted so that the order of the slots does not change the manifest.
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<std::map<std::string, fleet::Manifest>> buildManifestsAt(const config::Config& config,
                                                                     std::int64_t version, std::int64_t issued_at,
                                                                     const adminState& state) {
  auto shareable = Shareable(config, state);
  if (!shareable) return base::Fail(shareable.error());
  const fleet::Rules rules = SharedRules(config);
  std::map<std::string, fleet::Manifest> manifests;
  for (const adminMember& member : state.members) {
    if (member.revoked) {
      // A revoked member keeps getting a revocation while some credential is still listed as
      // ready; after that it has no entry in the map.
      if (AnyCredentialLeft(member)) manifests[member.name] = RevokedManifest(state, member, version, issued_at);
      continue;
    }
    const std::set<std::string> ready = memberServersReady(member);
    fleet::Manifest manifest{.fleet_id = state.fleet_id,
                             .member = member.name,
                             .version = version,
                             .issued_at = issued_at,
                             .rules = rules,
                             .revoked_devices = revokedDevices(member)};
    // The servers keep the order of the admin state, which also decides the fallback default
    // below.
    for (const fleet::Server& server : shareable->servers) {
      if (ready.contains(server.id)) manifest.servers.push_back(server);
    }
    // The fleet's default is used if this member has that server, otherwise its first one. With
    // default b and a member ready on a and c, listed in that order, the default is a; with no
    // servers it stays empty.
    const bool default_listed = std::any_of(manifest.servers.begin(), manifest.servers.end(),
                                            [&](const fleet::Server& s) { return s.id == shareable->default_id; });
    if (!shareable->default_id.empty() && default_listed) {
      manifest.default_id = shareable->default_id;
    } else if (!manifest.servers.empty()) {
      manifest.default_id = manifest.servers.front().id;
    }
    manifests[member.name] = std::move(manifest);
  }
  return manifests;
}

}  // namespace trelm::guardian
