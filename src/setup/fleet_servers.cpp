/*
 * Applies one batch of server changes to the configuration file. The batch is checked before the
 * file is opened, then entries are removed, Merge updates or adds the adopted servers, and the
 * file is written as the last step, which is reached only when the earlier ones succeeded. Merge
 * holds an in-memory copy of the list whose indexes must stay equal to the entry positions in the
 * document, so removals come before that copy is read and new entries are appended after the last
 * update.
 */
#include <optional>
#include <string>

#include "base/quote.h"
#include "base/strings.h"
#include "setup/config_file.h"
#include "setup/links.h"
#include "setup/server_entries.h"
#include "setup/servers.h"

namespace trelm::setup {
namespace {

using namespace entries;
using yaml::Value;

// Stops at the first bad server, testing its name before its link, so one bad server refuses the
// whole batch.
base::Status CheckAdopted(const std::vector<AdoptedServer>& adopt) {
  for (const AdoptedServer& server : adopt) {
    if (auto valid = config::ValidateServerName(server.Name); !valid) return valid;
    if (base::TrimSpace(server.Link).empty()) {
      return base::Fail(base::Errorf("the link for server {} must not be empty", base::Quote(server.Name)));
    }
  }
  return base::Ok();
}

// Every entry named like one of names, except the current server.
base::Status RemoveNamed(ConfigFile& file, const std::vector<std::string>& names, std::string_view current) {
  // A list that cannot be read counts as empty, and then nothing is removed.
  const auto servers = ReadServers(file).value_or(std::vector<config::Server>{});
  std::vector<yaml::Document::Removal> removals;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    for (const std::string& name : names) {
      // A blank name would equal a blank entry name, so it is skipped. The current server is
      // protected under the same loose comparison: " HOME " does not remove a current "home".
      if (base::TrimSpace(name).empty() || SameServerName(name, current)) continue;
      if (!SameServerName(servers[i].name, name)) continue;
      yaml::Document::Removal removal{.collection = {"servers"}};
      // The index is the position before any removal, which is why the removals are collected and
      // handed over in one call instead of being made inside the loop.
      removal.entry = i;
      removals.push_back(std::move(removal));
      // Queues an entry once even when two of the names, such as "gone" and "GONE", match it.
      break;
    }
  }
  if (removals.empty()) return base::Ok();
  return file.document().RemoveAll(removals);
}

// The merge works on the list in memory (names, links, who has been matched) and edits the
// document once per changed field of an existing entry and once for all new entries, so a
// large fleet costs a handful of re-reads rather than one per server.
class Merge {
 public:
  // matched_ is sized from list_, which works because list_ is declared, and so initialised,
  // first.
  Merge(ConfigFile& file, std::vector<config::Server> list, std::string current)
      : file_(file), list_(std::move(list)), matched_(list_.size(), false), current_(std::move(current)) {}

  base::Status Adopt(const AdoptedServer& server) {
    const std::string link(base::TrimSpace(server.Link));
    const std::string udp(base::TrimSpace(server.UDP));
    const bool by_replace = !server.Replace.empty();
    if (auto target = Target(server)) return Update(*target, server.Name, link, udp, by_replace);
    auto name = FreeName(server.Name);
    if (!name) return base::Fail(name.error());
    list_.push_back({.name = *name, .link = link, .udp = udp});
    // A new server is marked as matched at once: its name blocks later names, but no later
    // adoption can pick it as a target. Update therefore never addresses an index that the
    // document does not hold yet.
    matched_.push_back(true);
    appended_.push_back(ServerNode(*name, link, udp));
    return base::Ok();
  }

  base::Status Finish() {
    if (appended_.empty()) return base::Ok();
    return file_.document().Append({"servers"}, appended_);
  }

 private:
  // Picks the first unmatched entry. A non-empty Replace decides alone: if no entry has that name,
  // MatchKey is not tried and the server is appended.
  std::optional<std::size_t> Target(const AdoptedServer& server) const {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (matched_[i]) continue;
      if (!server.Replace.empty() ? SameServerName(list_[i].name, server.Replace)
                                  : !server.MatchKey.empty() && MatchKeyOf(i) == server.MatchKey) {
        return i;
      }
    }
    return std::nullopt;
  }

  // Entries already matched are never looked at again, so each key is read once.
  const std::string& MatchKeyOf(std::size_t index) const {
    if (keys_.size() < list_.size()) keys_.resize(list_.size());
    // The optional tells a key not yet computed from one that is computed and empty.
    if (!keys_[index]) keys_[index] = ServerMatchKey(list_[index].link);
    return *keys_[index];
  }

  // Passing the entry's own index as except allows a rename that changes just the letter case.
  // With no index given, the comparison with nullopt skips nothing.
  bool NameTaken(std::string_view name, std::optional<std::size_t> except = std::nullopt) const {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (i != except && SameServerName(list_[i].name, name)) return true;
    }
    return false;
  }

  base::Result<std::string> FreeName(const std::string& name) const {
    std::string candidate = name;
    for (int n = 2; NameTaken(candidate); ++n) {
      // The suffix goes on the original name, not on the last candidate: "tokyo", "tokyo-2",
      // "tokyo-3".
      auto suffixed = SuffixedServerName(name, n);
      if (!suffixed) return suffixed;
      candidate = *suffixed;
    }
    return candidate;
  }

  base::Status Update(std::size_t index, const std::string& name, const std::string& link, const std::string& udp,
                      bool by_replace) {
    matched_[index] = true;
    yaml::Document& doc = file_.document();
    if (auto set = doc.SetKey(Entry(index), "link", Value::String(link)); !set) return set;
    // An empty udp is passed on for a replacement, which drops the old UDP link, while a match by
    // key keeps it.
    if (!udp.empty() || by_replace) {
      if (auto set = SetEntryUDP(file_, index, udp); !set) return set;
    }
    config::Server& entry = list_[index];
    // A name held by another entry cancels just the rename; the link and UDP changes above stay.
    if (entry.name == name || NameTaken(name, index)) return base::Ok();
    if (auto set = doc.SetKey(Entry(index), "name", Value::String(name)); !set) return set;
    // Compares with the old name, so this must run before entry.name is overwritten; otherwise
    // "current" would keep naming a server that no longer exists.
    if (SameServerName(current_, entry.name)) {
      if (auto set = doc.SetKey({}, "current", Value::String(name)); !set) return set;
      current_ = name;
    }
    entry.name = name;
    return base::Ok();
  }

  ConfigFile& file_;
  std::vector<config::Server> list_;
  std::vector<bool> matched_;
  std::string current_;
  std::vector<Value> appended_;
  mutable std::vector<std::optional<std::string>> keys_;
};

}  // namespace

base::Result<std::string> SuffixedServerName(std::string_view base, int n) {
  const std::string suffix = "-" + std::to_string(n);
  // Drops one trailing character per failed try. With 32 letters and n = 2 the lengths tried are
  // 34, 33 and 32, leaving 30 letters and "-2". The check on length ends the loop before an empty
  // base could wrap the counter.
  for (std::size_t length = base.size();; --length) {
    std::string candidate = std::string(base.substr(0, length)) + suffix;
    auto valid = config::ValidateServerName(candidate);
    if (valid) return candidate;
    if (length <= 1) return base::Fail(valid.error());
  }
}

base::Status ApplyFleetServers(std::string_view path, const FleetServerChange& change) {
  if (auto checked = CheckAdopted(change.Adopt); !checked) return checked;
  auto file = ConfigFile::EditOrEmpty(path);
  if (!file) return base::Fail(file.error());
  if (auto ensured = EnsureServerList(*file, ""); !ensured) return ensured;
  if (auto settled = SettleCurrent(*file); !settled) return settled;
  // Read after the current server is settled, because RemoveNamed protects exactly this name.
  const std::string current = ScalarValue(file->root().Get("current"));
  if (auto removed = RemoveNamed(*file, change.Remove, current); !removed) return removed;
  // An unset Global leaves the key as it is, while false is written out.
  if (change.Global) {
    if (auto set = file->document().SetKey({}, "global", Value::Bool(*change.Global)); !set) return set;
  }
  // The list is read again here, since the removals have shifted the entry positions.
  Merge merge(*file, ReadServers(*file).value_or(std::vector<config::Server>{}), current);
  for (const AdoptedServer& server : change.Adopt) {
    if (auto adopted = merge.Adopt(server); !adopted) return adopted;
  }
  if (auto finished = merge.Finish(); !finished) return finished;
  // Settled a second time once Finish has put the new entries into the document: in a file that
  // began empty, the first adopted server can become current only now.
  if (auto settled = SettleCurrent(*file); !settled) return settled;
  return file->Write();
}

}  // namespace trelm::setup
