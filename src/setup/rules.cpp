/*
 * Reads and edits the "direct" and "proxy" pattern lists kept under "rules" in the configuration.
 * Listing parses the bytes and gathers both kinds across all entries. A single edit goes through
 * policy::Apply on the raw bytes, while a group switch validates its patterns first, then changes
 * the parsed document through GroupOn or GroupOff and writes it back. Group patterns are compared
 * in folded form, trimmed and lower-cased, but added as validated.
 */
#include "setup/rules.h"

#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "policy/pattern.h"
#include "setup/config_file.h"

namespace trelm::setup {
namespace {

using yaml::Node;
using yaml::Value;

// Accepts null, so callers can pass the result of a lookup directly; a missing node and one that
// is no sequence both give an empty list.
std::vector<std::string> SequenceTexts(const Node* node) {
  std::vector<std::string> texts;
  if (node == nullptr || !node->Resolved().IsSequence()) return texts;
  for (const Node& item : node->Resolved().items) texts.push_back(item.Resolved().value);
  return texts;
}

const Node* RulesSequence(const yaml::Document& document) {
  const Node* rules = document.Find({"rules"});
  if (rules == nullptr || !rules->Resolved().IsSequence()) return nullptr;
  return &rules->Resolved();
}

std::string Folded(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

// These characters have a meaning of their own at the start of a plain YAML scalar: an unquoted
// *.example.com would be read as an alias. The test covers the whole text, so some patterns are
// quoted without strictly needing it.
bool NeedsQuotes(std::string_view pattern) { return pattern.find_first_of("*&!%@`") != std::string_view::npos; }

// The first entry whose kind holds a sequence; else a new entry holding an empty one.
base::Result<std::size_t> FindOrCreateRuleList(yaml::Document& document, const std::string& kind) {
  const Node* rules = document.Find({"rules"});
  if (rules == nullptr || !rules->Resolved().IsSequence()) {
    // A "rules" of another shape cannot take entries, so it is dropped and replaced by an empty
    // sequence.
    if (rules != nullptr) {
      if (auto removed = document.RemoveKey({}, "rules"); !removed) return base::Fail(removed.error());
    }
    if (auto added = document.AppendKey({}, "rules", Value::Sequence()); !added) return base::Fail(added.error());
    // Looked up again, since the earlier pointer was null or named the node just removed.
    rules = document.Find({"rules"});
  }
  const std::size_t count = rules->Resolved().items.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Node& entry = rules->Resolved().items[i].Resolved();
    const Node* list = entry.IsMapping() ? entry.Get(kind) : nullptr;
    if (list != nullptr && list->Resolved().IsSequence()) return i;
  }
  if (auto added = document.Append({"rules"}, Value::Mapping({{kind, Value::Sequence()}})); !added) {
    return base::Fail(added.error());
  }
  // The size before the append is the index of the new entry: with two entries and no list of this
  // kind, the new one is at 2.
  return count;
}

base::Status GroupOn(yaml::Document& document, const std::string& kind, const std::vector<std::string>& patterns) {
  auto index = FindOrCreateRuleList(document, kind);
  if (!index) return base::Fail(index.error());
  std::set<std::string> present;
  // Just the chosen list is consulted, so a pattern that stands in a later list of the same kind
  // is still added here.
  for (const std::string& text : SequenceTexts(document.Find({"rules", *index, kind}))) present.insert(Folded(text));
  std::vector<Value> items;
  for (const std::string& pattern : patterns) {
    // The insert both tests and records, so two given patterns that fold to the same text are
    // added once.
    if (!present.insert(Folded(pattern)).second) continue;
    items.push_back(NeedsQuotes(pattern) ? Value::SingleQuoted(pattern) : Value::String(pattern));
  }
  if (items.empty()) return base::Ok();
  return document.Append({"rules", *index, kind}, items);
}

base::Status GroupOff(yaml::Document& document, const std::string& kind, const std::vector<std::string>& patterns) {
  const Node* rules = RulesSequence(document);
  if (rules == nullptr) return base::Ok();
  std::set<std::string> wanted;
  for (const std::string& pattern : patterns) wanted.insert(Folded(pattern));
  // Indexes are gathered against the unchanged document and removed in one call; removing inside
  // the loop would shift later indexes and change the nodes being walked.
  std::vector<yaml::Document::Removal> removals;
  for (std::size_t i = 0; i < rules->items.size(); ++i) {
    const Node& entry = rules->items[i].Resolved();
    const Node* list = entry.IsMapping() ? entry.Get(kind) : nullptr;
    if (list == nullptr || !list->Resolved().IsSequence()) continue;
    const std::vector<Node>& items = list->Resolved().items;
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (wanted.contains(Folded(items[j].Resolved().value))) {
        yaml::Document::Removal removal{.collection = {"rules", i, kind}};
        removal.entry = j;
        removals.push_back(std::move(removal));
      }
    }
  }
  if (removals.empty()) return base::Ok();
  return document.RemoveAll(removals);
}

}  // namespace

base::Result<RuleSet> ListRules(std::string_view path) {
  auto bytes = ReadConfig(path);
  if (!bytes) return base::Fail(bytes.error());
  return ListRulesIn(path, std::move(*bytes));
}

base::Result<RuleSet> ListRulesIn(std::string_view path, std::string bytes) {
  auto file = ConfigFile::Parse(path, std::move(bytes));
  if (!file) return base::Fail(file.error());
  yaml::Document& document = file->document();
  RuleSet set;
  const Node* rules = RulesSequence(document);
  if (rules == nullptr) return set;
  for (const Node& item : rules->items) {
    const Node& entry = item.Resolved();
    if (!entry.IsMapping()) continue;
    for (std::string& text : SequenceTexts(entry.Get("direct"))) set.Direct.push_back(std::move(text));
    for (std::string& text : SequenceTexts(entry.Get("proxy"))) set.Proxy.push_back(std::move(text));
  }
  return set;
}

base::Result<bool> EditRules(std::string_view path, const policy::Request& request) {
  // Taken before the read so that no other holder of the lock can change the file between read and
  // write. A failure to get it is reported only when there is something to write, so a refusal or
  // an edit that changes nothing does not depend on the lock.
  auto lock = ConfigLock::Acquire(path);
  auto bytes = ReadConfig(path);
  if (!bytes) return base::Fail(bytes.error());
  auto edited = policy::Apply(*bytes, request);
  if (!edited) return base::Fail(edited.error());
  if (!edited->Changed) return false;
  if (!lock) return base::Fail(lock.error());
  if (auto written = WriteConfigBytes(path, edited->Document); !written) return base::Fail(written.error());
  return true;
}

base::Status ApplyGroup(std::string_view path, std::string_view kind, const std::vector<std::string>& patterns,
                        bool on) {
  if (kind != "direct" && kind != "proxy") {
    return base::Fail(base::Errorf("a rule kind must be {} or {}, got {}", "direct", "proxy", base::Quote(kind)));
  }
  std::vector<std::string> canonical;
  std::set<std::string> seen;
  // All patterns are validated before the file is opened, so one bad pattern leaves the
  // configuration untouched.
  for (const std::string& pattern : patterns) {
    auto text = policy::ValidateRulePattern(pattern);
    if (!text) return base::Fail(text.error());
    if (seen.insert(*text).second) canonical.push_back(*text);
  }
  // With no patterns the file is not even opened.
  if (canonical.empty()) return base::Ok();
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  yaml::Document& document = file->document();
  // Switching off without a rule list has nothing to remove and returns without a write. Past this
  // point the file is written even if no pattern was added or removed.
  if (!on && RulesSequence(document) == nullptr) return base::Ok();
  const std::string kind_text(kind);
  auto edited = on ? GroupOn(document, kind_text, canonical) : GroupOff(document, kind_text, canonical);
  if (!edited) return base::Fail(edited.error());
  return file->Write();
}

}  // namespace trelm::setup
