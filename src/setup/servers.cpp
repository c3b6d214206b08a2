/*
 * Edits the `servers` list of a config file by loading it into memory, changing single keys or
 * entries there and writing it back as the last step. Each editor returns at its first failed
 * check or edit, before that write, which is how a refused call leaves the file as it was. An
 * entry's position in the vector from ReadServers is also its index in the document, so the list
 * has to be read after any step that may add an entry.
 */
#include "setup/servers.h"

#include <optional>

#include "base/quote.h"
#include "base/strings.h"
#include "setup/config_file.h"
#include "setup/links.h"
#include "setup/server_entries.h"

namespace trelm::setup {
namespace {

using namespace entries;
using yaml::Node;
using yaml::Path;
using yaml::Value;

constexpr std::string_view kNoList = "the config has no servers list";

base::Error NoServerNamed(std::string_view name) {
  return base::Errorf("there is no server named {}", base::Quote(name));
}

// Refuses an empty or all-blank link; the text is not parsed here, so any other link passes.
// AddServer and ReplaceServerLink call it before they open the file.
base::Status BlankLink(std::string_view name, std::string_view link) {
  if (!base::TrimSpace(link).empty()) return base::Ok();
  return base::Fail(base::Errorf("the link for server {} must not be empty", base::Quote(name)));
}

}  // namespace

base::Result<ServerList> ListServers(std::string_view path) {
  auto file = ConfigFile::Load(path);
  if (!file) return base::Fail(file.error());
  ServerList list;
  // An empty list still sets has_list: `servers: []` gives true with no servers, a file without
  // the sequence gives false.
  if (auto servers = ReadServers(*file)) {
    list.servers = std::move(*servers);
    list.has_list = true;
  }
  list.current = ScalarValue(file->root().Get("current"));
  return list;
}

base::Status SetCurrentServer(std::string_view path, std::string_view name) {
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  auto servers = ReadServers(*file);
  if (!servers || servers->empty()) {
    return base::Fail(base::Error(
        "the config has no servers list; add one first with trelm setup or trelm server add"));
  }
  auto index = FirstNamed(*servers, name);
  if (!index) {
    std::vector<std::string> names;
    for (const config::Server& server : *servers) names.push_back(server.name);
    return base::Fail(base::Errorf("there is no server named {}; the list has: {}", base::Quote(name),
                                   base::JoinStrings(names, ", ")));
  }
  // The stored spelling is written, not the argument: with an entry Osaka, asking for "  osaka "
  // stores Osaka.
  if (auto set = file->document().SetKey({}, "current", Value::String((*servers)[*index].name)); !set) {
    return set;
  }
  return file->Write();
}

base::Result<bool> AddServer(std::string_view path, std::string_view name, std::string_view link,
                             std::string_view udp) {
  if (auto valid = config::ValidateServerName(name); !valid) return base::Fail(valid.error());
  if (auto blank = BlankLink(name, link); !blank) return base::Fail(blank.error());
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  // This must come before ReadServers: it makes the sequence when there is none, so the list read
  // next has a value to dereference, and it may move in a legacy server that the name lookup has
  // to see.
  if (auto ensured = EnsureServerList(*file, ""); !ensured) return base::Fail(ensured.error());
  auto servers = ReadServers(*file);
  const std::string trimmed_link(base::TrimSpace(link));
  bool added = false;
  if (auto index = FirstNamed(*servers, name)) {
    if (auto set = file->document().SetKey(Entry(*index), "link", Value::String(trimmed_link)); !set) {
      return base::Fail(set.error());
    }
    if (auto set = SetEntryUDP(*file, *index, udp); !set) return base::Fail(set.error());
  } else {
    if (auto appended = file->document().Append({"servers"}, ServerNode(name, trimmed_link, udp)); !appended) {
      return base::Fail(appended.error());
    }
    added = true;
  }
  // Runs once the entry is in place, so the first server added to an empty list can become
  // current; a `current` that already has a value stays.
  if (auto settled = SettleCurrent(*file); !settled) return base::Fail(settled.error());
  if (auto written = file->Write(); !written) return base::Fail(written.error());
  return added;
}

base::Status MigrateLegacyServer(std::string_view path, std::string_view name) {
  if (auto valid = config::ValidateServerName(name); !valid) return valid;
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  // A file that already has a list counts as migrated: the call succeeds without a write, even
  // when a `server` key is still there.
  if (ServersNode(*file) != nullptr) return base::Ok();
  if (ScalarValue(file->root().Get("server")).empty()) {
    return base::Fail(base::Error("the config has no server to migrate"));
  }
  if (auto ensured = EnsureServerList(*file, name); !ensured) return ensured;
  if (auto settled = SettleCurrent(*file); !settled) return settled;
  return file->Write();
}

base::Status ReplaceServerLink(std::string_view path, std::string_view name,
                               std::string_view link, std::string_view udp) {
  if (auto blank = BlankLink(name, link); !blank) return blank;
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  auto servers = ReadServers(*file);
  if (!servers) return base::Fail(base::Error(std::string(kNoList)));
  auto index = FirstNamed(*servers, name);
  if (!index) return base::Fail(NoServerNamed(name));
  const std::string trimmed_link(base::TrimSpace(link));
  if (auto set = file->document().SetKey(Entry(*index), "link", Value::String(trimmed_link)); !set) {
    return set;
  }
  if (auto set = SetEntryUDP(*file, *index, base::TrimSpace(udp)); !set) return set;
  return file->Write();
}

base::Status RenameServer(std::string_view path, std::string_view old_name,
                          std::string_view new_name) {
  if (auto valid = config::ValidateServerName(new_name); !valid) return valid;
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  auto servers = ReadServers(*file);
  if (!servers) return base::Fail(base::Error(std::string(kNoList)));
  std::optional<std::size_t> target;
  // The loop runs on after the target is found, since a clash with new_name may sit further down.
  // old_name is tested first, so entries that match it are not clashes: tokyo can become Tokyo,
  // and a second entry with the old name does not block the rename.
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const std::string& name = (*servers)[i].name;
    if (SameServerName(name, old_name)) {
      if (!target) target = i;
    } else if (SameServerName(name, new_name)) {
      return base::Fail(base::Errorf("there is already a server named {}", base::Quote(name)));
    }
  }
  if (!target) return base::Fail(NoServerNamed(old_name));
  const std::string new_text(new_name);
  if (auto set = file->document().SetKey(Entry(*target), "name", Value::String(new_text)); !set) return set;
  // `current` refers to a server by name, so it has to follow the rename or it would keep the old
  // one.
  const Node* current = file->root().Get("current");
  if (current != nullptr && current->Resolved().kind == yaml::Kind::kScalar &&
      SameServerName(current->Resolved().value, old_name)) {
    if (auto set = file->document().SetKey({}, "current", Value::String(new_text)); !set) return set;
  }
  return file->Write();
}

base::Status RemoveServer(std::string_view path, std::string_view name) {
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  // Checked before the list is read, so the name in use is refused even when no entry has it.
  if (SameServerName(base::TrimSpace(ScalarValue(file->root().Get("current"))), name)) {
    return base::Fail(base::Errorf(
        "{} is the server currently in use; switch away with trelm server use <another name> before "
        "removing it",
        base::Quote(name)));
  }
  auto servers = ReadServers(*file);
  if (!servers) return base::Fail(base::Error(std::string(kNoList)));
  // Takes every entry of that name, not just the first. The indexes all refer to the list as read,
  // so they go to RemoveAll in one call; with entries 0 and 2 removed one after the other, the
  // second would have moved to 1 by its turn.
  std::vector<yaml::Document::Removal> removals;
  for (std::size_t i = 0; i < servers->size(); ++i) {
    if (!SameServerName((*servers)[i].name, name)) continue;
    yaml::Document::Removal removal{.collection = {"servers"}};
    removal.entry = i;
    removals.push_back(std::move(removal));
  }
  if (removals.empty()) return base::Fail(NoServerNamed(name));
  if (auto removed = file->document().RemoveAll(removals); !removed) return removed;
  return file->Write();
}

}  // namespace trelm::setup
