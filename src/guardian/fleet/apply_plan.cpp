/*
 * Joins three views of the fleet: the manifest's servers by id, the local names recorded for those
 * ids, and the configured entries found by name. The adoption yields the new entries, and one pass
 * over them fills in what each replaces and whether the entry in use has to be reloaded. The ids
 * gathered in that pass then decide what is kept and what is removed, so the passes cannot be
 * reordered.
 */
#include "guardian/fleet/apply_plan.h"

#include <algorithm>
#include <set>

#include "guardian/fleet/member_record.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

const config::Server* ServerNamed(const config::Config& config, std::string_view name) {
  for (const config::Server& server : config.servers) {
    if (setup::SameServerName(server.name, name)) return &server;
  }
  return nullptr;
}

// The fleet id whose recorded local name is this server's.
std::string FleetIDOf(const memberState& state, const config::Server& server) {
  for (const auto& [id, name] : state.names) {
    if (setup::SameServerName(name, server.name)) return id;
  }
  return "";
}

}  // namespace

base::Result<applyPlan> planApply(const config::Config& config, const memberState& state,
                                  const fleet::Manifest& manifest) {
  auto adoption = memberAdoption(state.cred, manifest);
  if (!adoption) return base::Fail(adoption.error());
  applyPlan plan{.Servers = std::move(adoption->servers), .ids = std::move(adoption->ids), .Rules = manifest.rules};

  // A current name that matches no entry gives null just as an empty one does, and then neither
  // SwitchTo nor CurrentRemoved can be set.
  const config::Server* current = config.current.empty() ? nullptr : ServerNamed(config, config.current);
  const std::string current_id = current ? FleetIDOf(state, *current) : "";

  std::set<std::string> listed;
  for (std::size_t i = 0; i < plan.Servers.size(); ++i) {
    setup::AdoptedServer& adopted = plan.Servers[i];
    const std::string& id = plan.ids[i];
    listed.insert(id);
    // Replace stays empty unless the id is recorded and an entry still bears the recorded name.
    if (auto recorded = state.names.find(id); recorded != state.names.end()) {
      if (const config::Server* entry = ServerNamed(config, recorded->second)) adopted.Replace = entry->name;
    }
    if (current && !current_id.empty() && id == current_id &&
        (setup::DecodeLink(current->link) != adopted.Link || setup::DecodeLink(current->udp) != adopted.UDP)) {
      plan.SwitchTo = adopted.Name;
    }
  }
  // Inserting the id into listed keeps the removal loop below from also putting this entry in
  // Remove.
  if (current && !current_id.empty() && !listed.contains(current_id)) {
    plan.CurrentRemoved = true;
    plan.Servers.push_back(
        {.Name = current->name, .Link = current->link, .UDP = current->udp, .MatchKey = "", .Replace = current->name});
    plan.ids.push_back(current_id);
    listed.insert(current_id);
  }
  for (const auto& [id, name] : state.names) {  // std::map: ascending order of id
    if (listed.contains(id)) continue;
    if (const config::Server* entry = ServerNamed(config, name)) plan.Remove.push_back(entry->name);
  }
  // Without a recorded applied_global only the configuration is compared.
  plan.GlobalChanged = manifest.rules.global != config.global ||
                       (state.applied_global && *state.applied_global != manifest.rules.global);
  return plan;
}

}  // namespace trelm::guardian
