/*
 * Reads and edits the "servers" list of a parsed configuration, and moves the older single
 * "server" form into it. EnsureServerList creates the list, the entry helpers address it by index,
 * and SettleCurrent picks a current server when none is set. All edits stay in the ConfigFile's
 * document; writing it out is left to the caller.
 */
#include "setup/server_entries.h"

#include "base/strings.h"
#include "setup/links.h"

namespace trelm::setup::entries {

using yaml::Node;
using yaml::Path;
using yaml::Value;

const Node* ServersNode(const ConfigFile& file) {
  const Node* servers = file.root().Get("servers");
  return servers != nullptr && servers->Resolved().IsSequence() ? &servers->Resolved() : nullptr;
}

// No list at all gives nullopt, which callers can tell apart from a list that is empty.
std::optional<std::vector<config::Server>> ReadServers(const ConfigFile& file) {
  const Node* servers = ServersNode(file);
  if (servers == nullptr) return std::nullopt;
  std::vector<config::Server> list;
  for (const Node& item : servers->items) {
    const Node& entry = item.Resolved();
    if (!entry.IsMapping()) {
      // A blank placeholder keeps positions equal to those in the file, so an index found in this
      // vector is valid for Entry.
      list.emplace_back();
      continue;
    }
    list.push_back({.name = ScalarValue(entry.Get("name")),
                    .link = ScalarValue(entry.Get("link")),
                    .udp = ScalarValue(entry.Get("udp"))});
  }
  return list;
}

// When several servers share a name, the earliest in the list wins.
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
  // A blank udp leaves the key out instead of storing an empty value.
  if (!base::TrimSpace(udp).empty()) entries.push_back({"udp", Value::String(std::string(udp))});
  return Value::Mapping(std::move(entries));
}

Path Entry(std::size_t index) { return Path{"servers", index}; }

// A blank udp removes the key, so the entry ends up in the same shape ServerNode gives it.
base::Status SetEntryUDP(ConfigFile& file, std::size_t index, std::string_view udp) {
  if (!base::TrimSpace(udp).empty()) {
    return file.document().SetKey(Entry(index), "udp", Value::String(std::string(udp)));
  }
  auto removed = file.document().RemoveKey(Entry(index), "udp");
  if (!removed) return base::Fail(removed.error());
  return base::Ok();
}

base::Status EnsureServerList(ConfigFile& file, std::string_view legacy_name) {
  // An existing list ends the work here, and a "server" key beside it is left as it is.
  if (ServersNode(file) != nullptr) return base::Ok();
  yaml::Document& doc = file.document();
  if (auto removed = doc.RemoveKey({}, "servers"); !removed) return base::Fail(removed.error());
  if (auto added = doc.AppendKey({}, "servers", Value::Sequence()); !added) return added;
  const std::string legacy_link = ScalarValue(file.root().Get("server"));
  if (legacy_link.empty()) return base::Ok();
  std::string name(legacy_name);
  // The caller's name comes first, then one derived from the link, and "legacy" when none can be
  // derived.
  if (name.empty()) {
    auto derived = DeriveServerName(legacy_link);
    name = derived ? *derived : "legacy";
  }
  const Node* udp = file.root().Get("udp");
  const bool udp_is_mapping = udp != nullptr && udp->Resolved().IsMapping();
  // Copied before the edits below. A "udp" that is no mapping holds no transport and is left
  // alone.
  const std::string legacy_udp = udp_is_mapping ? ScalarValue(udp->Resolved().Get("transport")) : "";
  if (auto appended = doc.Append({"servers"}, ServerNode(name, legacy_link, legacy_udp)); !appended) {
    return appended;
  }
  // The old keys go only after the new entry is in place. From "udp" just transport is removed, so
  // its other settings stay.
  if (auto removed = doc.RemoveKey({}, "server"); !removed) return base::Fail(removed.error());
  if (udp_is_mapping) {
    if (auto removed = doc.RemoveKey({"udp"}, "transport"); !removed) return base::Fail(removed.error());
  }
  return base::Ok();
}

base::Status SettleCurrent(ConfigFile& file) {
  if (!base::TrimSpace(ScalarValue(file.root().Get("current"))).empty()) return base::Ok();
  auto servers = ReadServers(file);
  if (!servers || servers->empty()) return base::Ok();
  const std::string first(base::TrimSpace(servers->front().name));
  // Only the first server is considered: if its name is blank, "current" stays unset even when
  // later servers have names.
  if (first.empty()) return base::Ok();
  return file.document().SetKey({}, "current", Value::String(first));
}

}  // namespace trelm::setup::entries
