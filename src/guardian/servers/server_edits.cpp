// The edit actions of the servers route: add (or move a known deployment), replace, remove,
// rename, name the legacy single server, and the automatic-switching setting.
#include "guardian/servers/servers_route.h"

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "guardian/servers/fleet_rename.h"
#include "guardian/servers/route_replies.h"
#include "localsettings/localsettings.h"
#include "setup/links.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace http = base::http;
using detail::Refused;
using detail::Trimmed;
using guardianapi::ServerListResponse;
using guardianapi::ServersRequest;

namespace {

// Picks the name an entry has after its link changes. A name the caller gave wins. Otherwise an
// entry named after its old host follows the new one: "a.example" with a link to a.example becomes
// "b.example" when the link moves there, while an entry called "Home" stays "Home".
std::string MovedServerName(const config::Server& existing, const std::string& candidate, bool given) {
  if (given) return candidate;
  auto old_host = setup::LinkHost(existing.link);
  if (old_host && setup::SameServerName(existing.name, *old_host)) return candidate;
  return existing.name;
}

// A file without a servers list whose one transport is a top-level `server` link.
std::optional<config::Server> LegacySingleServer(const std::string& config_path) {
  // An unreadable or unparsable file gives nullopt too, the same as a file that isn't of the
  // legacy kind.
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return std::nullopt;
  auto parsed = config::Parse(*bytes, config_path);
  if (!parsed || !parsed->servers.empty() || parsed->server.empty() || parsed->transports.size() > 1) {
    return std::nullopt;
  }
  // The entry has no name yet; whoever migrates it has to fill one in.
  return config::Server{.name = "", .link = parsed->server, .udp = parsed->udp.transport};
}

}  // namespace

// Checks the request alone first, then decides under the edit lock between three outcomes: moving
// a known entry, migrating and moving the legacy single server, or appending a new entry.
http::Response ServersRoute::Add(const ServersRequest& req, std::uint32_t uid) {
  std::string name = Trimmed(req.Name);
  const std::string link = Trimmed(req.Link);
  const std::string udp = Trimmed(req.UDP);
  const bool given = !name.empty();
  base::Log("guardian_server_add_requested name={} uid={} has_udp={}", base::Quote(name), uid, !udp.empty());
  auto host = setup::LinkHost(link);
  if (given && !host) {
    base::Log("guardian_server_add_failed reason=bad_link");
    return CodeReply(400, "servers_add_failed");
  }
  if (!given) {
    if (!host) {
      base::Log("guardian_server_add_failed reason=derive_name");
      return CodeReply(400, "servers_add_failed");
    }
    // A host taken from the link becomes the entry's name, so it has to pass the same rule as a
    // name typed by the user.
    if (!config::ValidateServerName(*host)) {
      base::Log("guardian_server_add_failed reason=derive_name_invalid");
      return CodeReply(400, "servers_add_failed");
    }
    name = *host;
  }
  if (!udp.empty() && !setup::LinkHost(udp)) {
    base::Log("guardian_server_add_failed reason=bad_udp_link");
    return CodeReply(400, "servers_add_failed");
  }

  // Held from the read to the write, so the name and deployment checks still hold when the entry
  // is added.
  auto edit = options_.edit_lock.Hold();
  auto configured = setup::ListServers(options_.files.config_path);
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, configured.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  // The same deployment under the same credential, or the one entry of that deployment under
  // an older credential: the server moved or its credential was rotated, so the entry takes
  // the new link rather than a second entry appearing.
  auto existing = setup::SameDeployment(configured->servers, link);
  if (!existing) existing = setup::SameServerOtherCredential(configured->servers, link);
  if (existing) {
    const std::string moved_name = MovedServerName(*existing, name, given);
    // Move takes the edit lock itself, so this hold must be released first.
    edit.unlock();
    return Move(moved_name, link, *existing, udp);
  }
  if (!configured->has_list) {
    auto legacy = LegacySingleServer(options_.files.config_path);
    // The legacy link is wrapped in a list of one so that the same deployment test applies.
    // Migrating first turns it into a named entry, which Move needs because it finds entries by
    // name.
    if (legacy && setup::SameDeployment({*legacy}, link)) {
      if (auto migrated = setup::MigrateLegacyServer(options_.files.config_path, name); !migrated) {
        base::Log("guardian_server_move_failed name={} err={}", base::Quote(name), migrated.error().message());
        return Refused(migrated.error(), 400, "servers_add_failed");
      }
      // Matches the copy to the migrated file. As the old and new names are then equal, Move
      // changes the link and skips the rename.
      legacy->name = name;
      edit.unlock();
      return Move(name, link, *legacy, udp);
    }
  }
  // Comes after the deployment checks, so adding a known server again under its own name counts as
  // a move and not as a clash.
  if (ServerNamed(configured->servers, name)) {
    base::Log("guardian_server_add_rejected reason=name_exists name={}", base::Quote(name));
    return CodeReply(409, "servers_name_exists");
  }
  if (auto added = setup::AddServer(options_.files.config_path, name, link, udp); !added) {
    base::Log("guardian_server_add_failed name={} err={}", base::Quote(name), added.error().message());
    return Refused(added.error(), 400, "servers_add_failed");
  }
  edit.unlock();
  return ListAfterEdit("guardian_server_added", name, [&](ServerListResponse& list) { list.Added = name; });
}

// Gives an existing entry a new link and, where wanted, a new name. The caller must not hold the
// edit lock.
http::Response ServersRoute::Move(const std::string& new_name, const std::string& link,
                                  const config::Server& existing, const std::string& udp) {
  auto edit = options_.edit_lock.Hold();
  std::optional<CurrentPair> previous;
  if (options_.move_watch) {
    // Read before the link is replaced, as the old pair can't be had from the file afterwards. It
    // is kept only when the moved entry is the current server.
    previous = ReadCurrentPair();
    if (previous && !setup::SameServerName(previous->name, existing.name)) previous.reset();
  }
  // A UDP link from the caller wins; otherwise one is worked out from the entry's old UDP link and
  // the change of main link.
  const std::string udp_link = !udp.empty() ? udp : setup::MovedUDPLink(existing.udp, existing.link, link);
  if (auto replaced = setup::ReplaceServerLink(options_.files.config_path, existing.name, link, udp_link);
      !replaced) {
    base::Log("guardian_server_move_failed name={} err={}", base::Quote(existing.name), replaced.error().message());
    return Refused(replaced.error(), 400, "servers_add_failed");
  }
  std::string final_name = existing.name;
  std::string renamed_from;
  if (!new_name.empty() && new_name != existing.name) {
    // The link has already been replaced, so a failed rename is only logged: the move stands and
    // the entry keeps its old name, which is also the name reported.
    if (auto renamed = setup::RenameServer(options_.files.config_path, existing.name, new_name); !renamed) {
      base::Log("guardian_server_rename_skipped name={} new_name={} err={}", base::Quote(existing.name),
                base::Quote(new_name), renamed.error().message());
    } else {
      renamed_from = existing.name;
      final_name = new_name;
    }
  }
  edit.unlock();
  // Runs only after a rename that succeeded. It gets the new link, so the fleet record takes over
  // that link's match key along with the name.
  if (!renamed_from.empty()) followFleetServerRename(options_.files.config_path, renamed_from, final_name, link);
  // Called even when previous is empty, that is, when another server was current or the pair
  // couldn't be read. Without a move watch the answer is false.
  const bool move_recovery =
      options_.move_watch && options_.move_watch->RememberServerAddressMove(final_name, link, previous);
  return ListAfterEdit("guardian_server_moved", final_name, [&](ServerListResponse& list) {
    list.Added = final_name;
    list.Moved = true;
    list.RenamedFrom = renamed_from;
    list.MoveRecovery = move_recovery;
  });
}

// Changes the links of an entry found by name and leaves the name alone. The lookup comes before
// the link checks, so an unknown name is reported as such even when the link is bad as well.
http::Response ServersRoute::Replace(const ServersRequest& req, std::uint32_t uid) {
  const std::string name = Trimmed(req.Name);
  const std::string link = Trimmed(req.Link);
  const std::string udp = Trimmed(req.UDP);
  base::Log("guardian_server_replace_requested name={} uid={} has_udp={} clear_udp={}", base::Quote(name), uid,
            !udp.empty(), req.ClearUDP);
  if (name.empty() || link.empty()) {
    base::Log("guardian_server_replace_failed reason=bad_request name={}", base::Quote(name));
    return CodeReply(400, "servers_bad_request");
  }
  auto edit = options_.edit_lock.Hold();
  auto configured = setup::ListServers(options_.files.config_path);
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, configured.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  const config::Server* target = nullptr;
  for (const config::Server& server : configured->servers) {
    if (setup::SameServerName(server.name, name)) {
      target = &server;
      break;
    }
  }
  if (target == nullptr) {
    base::Log("guardian_server_replace_rejected reason=unknown_name name={}", base::Quote(name));
    return CodeReply(400, "servers_unknown_name");
  }
  // From here on the entry goes by its stored spelling, which may differ from the one in the
  // request.
  const std::string stored = target->name;
  if (!setup::LinkHost(link)) {
    base::Log("guardian_server_replace_rejected reason=bad_link name={}", base::Quote(stored));
    return CodeReply(400, "servers_replace_failed");
  }
  if (!udp.empty() && !setup::LinkHost(udp)) {
    base::Log("guardian_server_replace_rejected reason=bad_udp_link name={}", base::Quote(stored));
    return CodeReply(400, "servers_replace_failed");
  }
  // Setting and clearing the UDP link in one request contradict each other, so neither is done.
  if (req.ClearUDP && !udp.empty()) {
    base::Log("guardian_server_replace_rejected reason=clear_udp_with_udp name={}", base::Quote(stored));
    return CodeReply(400, "servers_bad_request");
  }
  // Three cases: a given link is used, ClearUDP empties it, and with neither the stored link is
  // kept as it is. Unlike Move, this doesn't derive a UDP link from the new main link.
  const std::string udp_link = !udp.empty() ? udp : req.ClearUDP ? "" : Trimmed(target->udp);
  if (auto replaced = setup::ReplaceServerLink(options_.files.config_path, stored, link, udp_link); !replaced) {
    base::Log("guardian_server_replace_failed name={} err={}", base::Quote(stored), replaced.error().message());
    return Refused(replaced.error(), 400, "servers_replace_failed");
  }
  edit.unlock();
  return ListAfterEdit("guardian_server_replaced", stored);
}

http::Response ServersRoute::Remove(const ServersRequest& req, std::uint32_t uid) {
  const std::string name = Trimmed(req.Name);
  base::Log("guardian_server_remove_requested name={} uid={}", base::Quote(name), uid);
  if (name.empty()) return CodeReply(400, "servers_bad_request");
  auto edit = options_.edit_lock.Hold();
  auto configured = setup::ListServers(options_.files.config_path);
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, configured.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  // Tested before the lookup, so the server the configuration names as current can't be removed
  // here; the user has to switch to another one first.
  if (setup::SameServerName(configured->current, name)) {
    base::Log("guardian_server_remove_rejected reason=current name={}", base::Quote(name));
    return CodeReply(409, "servers_remove_current");
  }
  if (!ServerNamed(configured->servers, name)) {
    base::Log("guardian_server_remove_rejected reason=unknown_name name={}", base::Quote(name));
    return CodeReply(400, "servers_unknown_name");
  }
  if (auto removed = setup::RemoveServer(options_.files.config_path, name); !removed) {
    base::Log("guardian_server_remove_failed name={} err={}", base::Quote(name), removed.error().message());
    return Refused(removed.error(), 400, "servers_remove_failed");
  }
  edit.unlock();
  return ListAfterEdit("guardian_server_removed", name);
}

http::Response ServersRoute::Rename(const ServersRequest& req, std::uint32_t uid) {
  const std::string name = Trimmed(req.Name);
  const std::string new_name = Trimmed(req.NewName);
  base::Log("guardian_server_rename_requested name={} new_name={} uid={}", base::Quote(name), base::Quote(new_name),
            uid);
  // Only an identical name is turned away. A new spelling that SameServerName treats as equal goes
  // on and is settled by the index comparison below.
  if (name.empty() || new_name.empty() || name == new_name) return CodeReply(400, "servers_bad_request");
  if (!config::ValidateServerName(new_name)) return CodeReply(400, "servers_bad_name");
  auto edit = options_.edit_lock.Hold();
  auto configured = setup::ListServers(options_.files.config_path);
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, configured.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  // Both are found in one pass and the first match counts: target is the entry to rename, holder
  // the one that already goes by the new name.
  std::optional<std::size_t> target;
  std::optional<std::size_t> holder;
  for (std::size_t i = 0; i < configured->servers.size(); ++i) {
    if (!target && setup::SameServerName(configured->servers[i].name, name)) target = i;
    if (!holder && setup::SameServerName(configured->servers[i].name, new_name)) holder = i;
  }
  if (!target) return CodeReply(400, "servers_unknown_name");
  // When holder and target are the same entry, the rename only changes the spelling, so it isn't a
  // clash.
  if (holder && *holder != *target) return CodeReply(409, "servers_name_exists");
  const std::string stored = configured->servers[*target].name;
  if (auto renamed = setup::RenameServer(options_.files.config_path, stored, new_name); !renamed) {
    base::Log("guardian_server_rename_failed name={} err={}", base::Quote(stored), renamed.error().message());
    return Refused(renamed.error(), 400, "servers_rename_failed");
  }
  edit.unlock();
  // A pending move is remembered by server name, so it has to follow the rename. This and the
  // fleet record come after the file is written, so a refused rename leaves both untouched.
  if (options_.move_watch) options_.move_watch->RenamePendingMove(stored, new_name);
  followFleetServerRename(options_.files.config_path, stored, new_name, configured->servers[*target].link);
  return ListAfterEdit("guardian_server_renamed", new_name);
}

// Gives the legacy single server a name, which turns the file into one with a servers list. When
// there is nothing to name, as on a repeated request, the answer is the plain list and not a
// refusal.
http::Response ServersRoute::NameSingle(const ServersRequest& req, std::uint32_t uid) {
  auto edit = options_.edit_lock.Hold();
  auto legacy = LegacySingleServer(options_.files.config_path);
  auto configured = setup::ListServers(options_.files.config_path);
  if (!legacy || !configured || configured->has_list) {
    edit.unlock();
    return ListAfterEdit("", "");
  }
  std::string name = Trimmed(req.NewName);
  // Without a name in the request, the link's host stands in for it, as it does in Add.
  if (name.empty()) name = setup::LinkHost(legacy->link).value_or("");
  base::Log("guardian_server_name_single_requested name={} uid={}", base::Quote(name), uid);
  if (!config::ValidateServerName(name)) return CodeReply(400, "servers_bad_name");
  if (auto migrated = setup::MigrateLegacyServer(options_.files.config_path, name); !migrated) {
    base::Log("guardian_server_name_single_failed name={} err={}", base::Quote(name), migrated.error().message());
    return Refused(migrated.error(), 400, "servers_rename_failed");
  }
  edit.unlock();
  return ListAfterEdit("guardian_server_named", name);
}

http::Response ServersRoute::AutoSwitch(const ServersRequest& req, std::uint32_t uid) {
  // Enabled is optional so that a request leaving it out is refused and not taken as switching the
  // setting off.
  if (!req.Enabled) return CodeReply(400, "servers_bad_request");
  const bool enabled = *req.Enabled;
  const std::string path =
      options_.files.local_settings.empty() ? localsettings::Path() : options_.files.local_settings;
  {
    // The setting lives in a file of its own, but its update takes the same lock as the
    // configuration edits. The block ends the hold before the list is built.
    auto edit = options_.edit_lock.Hold();
    if (auto updated = localsettings::Update(path, [&](localsettings::Settings& s) { s.servers_auto_switch = enabled; });
        !updated) {
      base::Log("guardian_servers_auto_switch_write_failed err={}", updated.error().message());
      return CodeReply(500, "servers_write_failed");
    }
  }
  base::Log("guardian_servers_auto_switch enabled={} uid={}", enabled, uid);
  return ListAfterEdit("", "");
}

}  // namespace trelm::guardian
