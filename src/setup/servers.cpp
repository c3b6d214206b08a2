#include "setup/servers.h"

#include <optional>

#include "base/quote.h"
#include "base/strings.h"
#include "setup/config_file.h"
#include "setup/links.h"

namespace trelm::setup {
namespace {

using yaml::Node;
using yaml::Path;
using yaml::Value;

constexpr std::string_view kNoList = "the config has no servers list";

const Node* ServersNode(const ConfigFile& file) {
  const Node* servers = file.root().Get("servers");
  return servers != nullptr && servers->Resolved().IsSequence() ? &servers->Resolved() : nullptr;
}

std::optional<std::vector<config::Server>> ReadServers(const ConfigFile& file) {
  const Node* servers = ServersNode(file);
  if (servers == nullptr) return std::nullopt;
  std::vector<config::Server> list;
  for (const Node& item : servers->items) {
    const Node& entry = item.Resolved();
    if (!entry.IsMapping()) {
      list.emplace_back();
      continue;
    }
    list.push_back({.name = ScalarValue(entry.Get("name")),
                    .link = ScalarValue(entry.Get("link")),
                    .udp = ScalarValue(entry.Get("udp"))});
  }
  return list;
}

std::optional<std::size_t> FirstNamed(const std::vector<config::Server>& servers,
                                      std::string_view name) {
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (SameServerName(servers[i].name, name)) return i;
  }
  return std::nullopt;
}

Value ServerNode(std::string_view name, std::string_view link, std::string_view udp) {
  std::vector<yaml::Entry> entries{{"name", Value::String(std::string(name))},
                                   {"link", Value::String(std::string(link))}};
  if (!base::TrimSpace(udp).empty()) entries.push_back({"udp", Value::String(std::string(udp))});
  return Value::Mapping(std::move(entries));
}

Path Entry(std::size_t index) { return Path{"servers", index}; }

// The UDP link of entry index: set when given, else its key removed.
base::Status SetEntryUDP(ConfigFile& file, std::size_t index, std::string_view udp) {
  if (!base::TrimSpace(udp).empty()) {
    return file.document().SetKey(Entry(index), "udp", Value::String(std::string(udp)));
  }
  auto removed = file.document().RemoveKey(Entry(index), "udp");
  if (!removed) return base::Fail(removed.error());
  return base::Ok();
}

// The `servers` sequence, made when missing; a legacy top-level `server` link (with the UDP
// link under `udp.transport`) moves into it as its first entry.
base::Status EnsureServerList(ConfigFile& file, std::string_view legacy_name) {
  if (ServersNode(file) != nullptr) return base::Ok();
  yaml::Document& doc = file.document();
  if (auto removed = doc.RemoveKey({}, "servers"); !removed) return base::Fail(removed.error());
  if (auto added = doc.AppendKey({}, "servers", Value::Sequence()); !added) return added;
  const std::string legacy_link = ScalarValue(file.root().Get("server"));
  if (legacy_link.empty()) return base::Ok();
  std::string name(legacy_name);
  if (name.empty()) {
    auto derived = DeriveServerName(legacy_link);
    name = derived ? *derived : "legacy";
  }
  const Node* udp = file.root().Get("udp");
  const bool udp_is_mapping = udp != nullptr && udp->Resolved().IsMapping();
  const std::string legacy_udp = udp_is_mapping ? ScalarValue(udp->Resolved().Get("transport")) : "";
  if (auto appended = doc.Append({"servers"}, ServerNode(name, legacy_link, legacy_udp)); !appended) {
    return appended;
  }
  if (auto removed = doc.RemoveKey({}, "server"); !removed) return base::Fail(removed.error());
  if (udp_is_mapping) {
    if (auto removed = doc.RemoveKey({"udp"}, "transport"); !removed) return base::Fail(removed.error());
  }
  return base::Ok();
}

// An empty `current` names the first entry.
base::Status SettleCurrent(ConfigFile& file) {
  if (!base::TrimSpace(ScalarValue(file.root().Get("current"))).empty()) return base::Ok();
  auto servers = ReadServers(file);
  if (!servers || servers->empty()) return base::Ok();
  const std::string first(base::TrimSpace(servers->front().name));
  if (first.empty()) return base::Ok();
  return file.document().SetKey({}, "current", Value::String(first));
}

base::Error NoServerNamed(std::string_view name) {
  return base::Errorf("there is no server named {}", base::Quote(name));
}

base::Status BlankLink(std::string_view name, std::string_view link) {
  if (!base::TrimSpace(link).empty()) return base::Ok();
  return base::Fail(base::Errorf("the link for server {} must not be empty", base::Quote(name)));
}

}  // namespace

base::Result<ServerList> ListServers(std::string_view path) {
  auto file = ConfigFile::Load(path);
  if (!file) return base::Fail(file.error());
  ServerList list;
  if (auto servers = ReadServers(*file)) {
    list.servers = std::move(*servers);
    list.has_list = true;
  }
  list.current = ScalarValue(file->root().Get("current"));
  return list;
}

base::Status SetCurrentServer(std::string_view path, std::string_view name) {
  auto file = ConfigFile::Load(path);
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
  if (auto set = file->document().SetKey({}, "current", Value::String((*servers)[*index].name)); !set) {
    return set;
  }
  return file->Write();
}

base::Result<bool> AddServer(std::string_view path, std::string_view name, std::string_view link,
                             std::string_view udp) {
  if (auto valid = config::ValidateServerName(name); !valid) return base::Fail(valid.error());
  if (auto blank = BlankLink(name, link); !blank) return base::Fail(blank.error());
  auto file = ConfigFile::Load(path);
  if (!file) return base::Fail(file.error());
  if (auto ensured = EnsureServerList(*file, ""); !ensured) return base::Fail(ensured.error());
  auto servers = ReadServers(*file);
  bool added = false;
  if (auto index = FirstNamed(*servers, name)) {
    if (auto set = file->document().SetKey(Entry(*index), "link", Value::String(std::string(link))); !set) {
      return base::Fail(set.error());
    }
    if (auto set = SetEntryUDP(*file, *index, udp); !set) return base::Fail(set.error());
  } else {
    if (auto appended = file->document().Append({"servers"}, ServerNode(name, link, udp)); !appended) {
      return base::Fail(appended.error());
    }
    added = true;
  }
  if (auto settled = SettleCurrent(*file); !settled) return base::Fail(settled.error());
  if (auto written = file->Write(); !written) return base::Fail(written.error());
  return added;
}

base::Status MigrateLegacyServer(std::string_view path, std::string_view name) {
  if (auto valid = config::ValidateServerName(name); !valid) return valid;
  auto file = ConfigFile::Load(path);
  if (!file) return base::Fail(file.error());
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
  auto file = ConfigFile::Load(path);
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
  auto file = ConfigFile::Load(path);
  if (!file) return base::Fail(file.error());
  auto servers = ReadServers(*file);
  if (!servers) return base::Fail(base::Error(std::string(kNoList)));
  std::optional<std::size_t> target;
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
  const Node* current = file->root().Get("current");
  if (current != nullptr && current->Resolved().kind == yaml::Kind::kScalar &&
      SameServerName(current->Resolved().value, old_name)) {
    if (auto set = file->document().SetKey({}, "current", Value::String(new_text)); !set) return set;
  }
  return file->Write();
}

base::Status RemoveServer(std::string_view path, std::string_view name) {
  auto file = ConfigFile::Load(path);
  if (!file) return base::Fail(file.error());
  if (SameServerName(base::TrimSpace(ScalarValue(file->root().Get("current"))), name)) {
    return base::Fail(base::Errorf(
        "{} is the server currently in use; switch away with trelm server use <another name> before "
        "removing it",
        base::Quote(name)));
  }
  auto servers = ReadServers(*file);
  if (!servers) return base::Fail(base::Error(std::string(kNoList)));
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
