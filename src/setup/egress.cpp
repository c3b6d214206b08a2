/*
 * Reads and edits the egress, rules and udp sections of the YAML configuration. An egress and its
 * networks are tied only by name: a rules entry belongs to the egress its via names. The editors
 * open the file with ConfigFile::Edit, change the document in memory and save it with a single
 * Write at the end, so an error returned on the way leaves the file as it was. Lookups hand out
 * pointers into the document, which is why they are repeated after an edit that may have replaced
 * the node.
 */
#include "setup/egress.h"

#include <map>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "setup/config_file.h"

namespace trelm::setup {
namespace {

using yaml::Node;
using yaml::Value;

// The editors match names and vias with this, so " Home " in a rules entry and "home" in the
// egress list mean the same egress.
bool SameEgressName(std::string_view a, std::string_view b) {
  return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b));
}

// An item that is no mapping, such as a bare word in the egress list, is treated like a mapping
// without the key, so callers need not check the kind first.
std::string ScalarOf(const Node& mapping, std::string_view key) {
  return ScalarValue(mapping.IsMapping() ? mapping.Get(key) : nullptr);
}

// Null both when the key is missing and when it holds another kind of value; code that only reads
// treats the two alike, and FindOrCreateSequence tells them apart with a second Find.
const Node* Sequence(const yaml::Document& document, std::string_view key) {
  const Node* node = document.Find({std::string(key)});
  if (node == nullptr || !node->Resolved().IsSequence()) return nullptr;
  return &node->Resolved();
}

// Also false when there is no egress list at all, so after a true answer Sequence(document,
// "egress") is not null and has a matching item.
bool EgressExists(const yaml::Document& document, std::string_view name) {
  const Node* egresses = Sequence(document, "egress");
  if (egresses == nullptr) return false;
  for (const Node& entry : egresses->items) {
    if (SameEgressName(ScalarOf(entry.Resolved(), "name"), name)) return true;
  }
  return false;
}

// The sequence at key, made (replacing whatever held the key) when there is none.
base::Status FindOrCreateSequence(yaml::Document& document, std::string_view key) {
  if (Sequence(document, key) != nullptr) return base::Ok();
  // A key of another kind, such as `rules:` with nothing after it, has to go first, or appending
  // would leave the same key in the mapping twice.
  if (document.Find({std::string(key)}) != nullptr) {
    if (auto removed = document.RemoveKey({}, key); !removed) return base::Fail(removed.error());
  }
  return document.AppendKey({}, key, Value::Sequence());
}

// Describes the removal of a whole top-level key for RemoveAll: only the entry is set, and the
// parent path stays empty, which stands for the root.
yaml::Document::Removal TopKey(std::string key) {
  yaml::Document::Removal removal;
  removal.entry = std::move(key);
  return removal;
}

}  // namespace

// Works in two passes: the first lists the egresses and notes each name's index, the second hands
// the networks of the rules to their owners. Items without a name are left out, and sections that
// are no sequence count as empty.
base::Result<std::vector<EgressEntry>> ListEgresses(std::string_view path) {
  auto file = ConfigFile::Load(path);
  if (!file) return base::Fail(file.error());
  yaml::Document& document = file->document();
  std::vector<EgressEntry> entries;
  std::map<std::string, std::size_t> by_name;
  if (const Node* egresses = Sequence(document, "egress")) {
    for (const Node& item : egresses->items) {
      std::string name = ScalarOf(item.Resolved(), "name");
      if (name.empty()) continue;
      // Must run before the push_back below, since entries.size() is the index the new entry is
      // about to get. emplace keeps the first index for a repeated name, so with "e" and "E"
      // listed the networks go to "e". An index, unlike a pointer, stays good while the vector
      // grows.
      by_name.emplace(base::ToLower(name), entries.size());
      entries.push_back({.Name = name, .Socks5 = ScalarOf(item.Resolved(), "socks5"), .CIDR = {}});
    }
  }
  if (const Node* rules = Sequence(document, "rules")) {
    for (const Node& item : rules->items) {
      const Node& entry = item.Resolved();
      // Empty names never enter the map, so an entry with a blank via finds no owner and is
      // skipped, as is one naming an egress that is not listed.
      auto owner = by_name.find(base::ToLower(base::TrimSpace(ScalarOf(entry, "via"))));
      if (owner == by_name.end()) continue;
      const Node* cidrs = entry.Get("cidr");
      if (cidrs == nullptr || !cidrs->Resolved().IsSequence()) continue;
      for (const Node& cidr : cidrs->Resolved().items) {
        std::string_view text = base::TrimSpace(cidr.Resolved().value);
        if (!text.empty()) entries[owner->second].CIDR.emplace_back(text);
      }
    }
  }
  return entries;
}

base::Status AddEgress(std::string_view path, std::string_view name, std::string_view socks5) {
  const std::string trimmed_name(base::TrimSpace(name));
  const std::string trimmed_address(base::TrimSpace(socks5));
  config::Egress wanted{.name = trimmed_name, .socks5 = trimmed_address};
  // Checked before the file is opened, so a bad name or address fails without reading or locking
  // in any change.
  if (auto valid = wanted.Validate(); !valid) return base::Fail(valid.error());
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  yaml::Document& document = file->document();
  if (auto made = FindOrCreateSequence(document, "egress"); !made) return base::Fail(made.error());
  const Node* egresses = Sequence(document, "egress");
  for (std::size_t i = 0; i < egresses->items.size(); ++i) {
    // The first egress with the name gets the new address and the loop ends there; only socks5 is
    // set, so other keys of the entry stay.
    if (!SameEgressName(ScalarOf(egresses->items[i].Resolved(), "name"), trimmed_name)) continue;
    if (auto set = document.SetKey({"egress", i}, "socks5", Value::String(trimmed_address)); !set) {
      return base::Fail(set.error());
    }
    return file->Write();
  }
  auto appended = document.Append(
      {"egress"}, Value::Mapping({{"name", Value::String(trimmed_name)}, {"socks5", Value::String(trimmed_address)}}));
  if (!appended) return base::Fail(appended.error());
  return file->Write();
}

base::Status RouteViaEgress(std::string_view path, std::string_view name, std::string_view cidr) {
  const std::string network(base::TrimSpace(cidr));
  if (auto valid = config::ValidateEgressCIDR(network); !valid) return base::Fail(valid.error());
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  yaml::Document& document = file->document();
  // Comes before the rules are touched, so that no entry is ever added here for an egress that
  // does not exist.
  if (!EgressExists(document, name)) {
    return base::Fail(base::Errorf("there is no egress named {}; add one first with trelm egress add {} <socks5 address>",
                                   base::Quote(name), name));
  }
  if (auto made = FindOrCreateSequence(document, "rules"); !made) return base::Fail(made.error());
  const Node* rules = Sequence(document, "rules");
  for (std::size_t i = 0; i < rules->items.size(); ++i) {
    const Node& entry = rules->items[i].Resolved();
    // The first entry that names the egress takes the network; a new entry is appended only when
    // the loop finds none.
    if (!entry.IsMapping() || !SameEgressName(ScalarOf(entry, "via"), name)) continue;
    const Node* cidrs = entry.Get("cidr");
    // An entry without a usable list gets an empty one. A cidr of another kind, such as a single
    // scalar, is removed with its value, not turned into the first item.
    if (cidrs == nullptr || !cidrs->Resolved().IsSequence()) {
      if (cidrs != nullptr) {
        if (auto removed = document.RemoveKey({"rules", i}, "cidr"); !removed) return base::Fail(removed.error());
      }
      if (auto added = document.AppendKey({"rules", i}, "cidr", Value::Sequence()); !added) {
        return base::Fail(added.error());
      }
      // The old pointer is null or leads to the node just removed, so the new list has to be
      // looked up.
      cidrs = document.Find({"rules", i, "cidr"});
    }
    for (const Node& item : cidrs->Resolved().items) {
      // Networks compare as trimmed text, not by the addresses they cover. Returning without Write
      // loses nothing: a match means the list was already in the file, so no edit is pending.
      if (base::TrimSpace(item.Resolved().value) == network) return base::Ok();
    }
    if (auto appended = document.Append({"rules", i, "cidr"}, Value::String(network)); !appended) {
      return base::Fail(appended.error());
    }
    return file->Write();
  }
  auto appended = document.Append(
      {"rules"}, Value::Mapping({{"via", Value::String(std::string(base::TrimSpace(name)))},
                                 {"cidr", Value::Sequence({Value::String(network)})}}));
  if (!appended) return base::Fail(appended.error());
  return file->Write();
}

base::Status RemoveEgress(std::string_view path, std::string_view name) {
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  yaml::Document& document = file->document();
  // Past this check at least one item matches, so the egress sequence exists and the loop below
  // collects at least one removal.
  if (!EgressExists(document, name)) return base::Fail(base::Errorf("there is no egress named {}", base::Quote(name)));
  // Every index is taken from the unchanged document and handed to one RemoveAll. Removing items
  // one at a time would shift the later ones: with items 0 and 1 both matching, the second would
  // be at 0 after the first removal.
  std::vector<yaml::Document::Removal> removals;
  const Node* egresses = Sequence(document, "egress");
  std::size_t kept_egresses = 0;
  for (std::size_t i = 0; i < egresses->items.size(); ++i) {
    if (SameEgressName(ScalarOf(egresses->items[i].Resolved(), "name"), name)) {
      removals.push_back({{"egress"}, i});
    } else {
      ++kept_egresses;
    }
  }
  // When no egress is left the key itself goes instead of leaving an empty list, and the single
  // items are dropped from the removals because the key covers them.
  if (kept_egresses == 0) {
    removals.clear();
    removals.push_back(TopKey("egress"));
  }
  if (const Node* rules = Sequence(document, "rules")) {
    std::vector<yaml::Document::Removal> rule_removals;
    for (std::size_t i = 0; i < rules->items.size(); ++i) {
      const Node& entry = rules->items[i].Resolved();
      if (entry.IsMapping() && SameEgressName(ScalarOf(entry, "via"), name)) rule_removals.push_back({{"rules"}, i});
    }
    // The same for the rules, but an empty `rules: []` must stay: without the first test, 0
    // removals of 0 items would count as all of them.
    if (!rule_removals.empty() && rule_removals.size() == rules->items.size()) {
      rule_removals.clear();
      rule_removals.push_back(TopKey("rules"));
    }
    removals.insert(removals.end(), rule_removals.begin(), rule_removals.end());
  }
  if (auto removed = document.RemoveAll(removals); !removed) return base::Fail(removed.error());
  return file->Write();
}

// Goes through the full configuration parser, not the bare YAML tree, so a configuration that does
// not parse gives an error and no mode.
base::Result<std::string> UDPMode(std::string_view path) {
  auto bytes = ReadConfig(path);
  if (!bytes) return base::Fail(bytes.error());
  auto parsed = config::Parse(*bytes, path);
  if (!parsed) return base::Fail(parsed.error());
  return parsed->udp.mode.empty() ? std::string("proxy") : parsed->udp.mode;
}

// True means the file was written, false that the mode already held and nothing was written.
base::Result<bool> SetUDPMode(std::string_view path, std::string_view mode) {
  if (mode != "proxy" && mode != "block" && mode != "direct-realtime") {
    return base::Fail(base::Errorf("udp mode must be proxy, block or direct-realtime, got {}", base::Quote(mode)));
  }
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  yaml::Document& document = file->document();
  const Node* udp = document.Find({"udp"});
  // A bare `udp:` reads as null and is accepted like a section without a mode; a list or a scalar
  // is refused, not overwritten.
  if (udp != nullptr && !udp->Resolved().IsMapping() && !udp->Resolved().IsNull()) {
    return base::Fail(base::Error("the config's udp section is not a mapping"));
  }
  const Node* current = udp != nullptr && udp->Resolved().IsMapping() ? udp->Resolved().Get("mode") : nullptr;
  // With no mode stored, "proxy" is already in force and changes nothing, while "block" goes on to
  // be written. With `mode: block` stored, "block" stops here and "proxy" goes on.
  if (current != nullptr ? current->Resolved().value == mode : mode == "proxy") return false;
  if (udp == nullptr) {
    if (auto added = document.AppendKey({}, "udp", Value::Mapping()); !added) return base::Fail(added.error());
  }
  if (auto set = document.SetKey({"udp"}, "mode", Value::String(std::string(mode))); !set) {
    return base::Fail(set.error());
  }
  // The edited text is parsed as a whole before Write, so a mode that clashes with the rest of the
  // configuration is refused while the file still holds the old one.
  if (auto parsed = config::Parse(document.text(), path); !parsed) {
    return base::Fail(base::Errorf("udp mode {} does not fit this config: {}", mode, parsed.error()));
  }
  if (auto written = file->Write(); !written) return base::Fail(written.error());
  return true;
}

}  // namespace trelm::setup
