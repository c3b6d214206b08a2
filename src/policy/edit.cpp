/*
 * Applies one request to add or remove direct or proxy rules to a YAML config, keeping the rest of
 * its text. Apply checks the request and the config, parses the new patterns, and opens the rules
 * list as a RulesEdit. It then drops old items, clears emptied entries and appends what is still
 * missing, in that order, because each step reads the list the previous one left. Rules are
 * compared by coverage key, not by spelling. The result is parsed as a config again before it is
 * returned.
 */
#include "policy/edit.h"

#include <optional>
#include <set>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "policy/hazard.h"
#include "policy/pattern.h"
#include "route/domain_set.h"
#include "yaml/document.h"

namespace trelm::policy {
namespace {

using yaml::Node;
using yaml::Value;
using Removal = yaml::Document::Removal;

// "rules:" or "direct:" with nothing after it decodes as an empty list, so the edits
// treat a null there as one too.
bool IsList(const Node& node) { return node.IsSequence() || node.IsNull(); }

// Gives one text per item and skips none, so position j here is also item j in the document;
// CollectDrops builds its removals on that.
std::vector<std::string> ItemTexts(const Node* list) {
  std::vector<std::string> texts;
  if (list == nullptr || !list->Resolved().IsSequence()) return texts;
  for (const Node& item : list->Resolved().items) texts.push_back(item.Resolved().value);
  return texts;
}

// The existing proxy entry, trimmed as written, that already decides every flow the
// wanted direct pattern would: a strictly shorter block containing it, or the longest
// parent domain of another key. An entry with the same key never covers; it is moved.
std::optional<std::string> CoveringEntry(const RulePattern& wanted, const std::vector<std::string>& entries) {
  if (wanted.CIDR) {
    std::optional<base::IPPrefix> want = RuleCIDR(wanted.Text);
    for (const std::string& entry : entries) {
      std::optional<base::IPPrefix> have = RuleCIDR(entry);
      if (have && want && have->Bits() < want->Bits() && have->Contains(want->Addr())) {
        return std::string(base::TrimSpace(entry));
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> domains;
  for (const std::string& entry : entries) {
    // Address blocks are left out of the domain set, and so is an entry with the wanted key, which
    // would otherwise match itself and block its own move.
    if (!RuleCIDR(entry) && CoverageKey(entry) != wanted.Key) domains.push_back(entry);
  }
  return route::NewDomainSet(domains).MatchRule(wanted.Key);
}

// Carries the two rules both as text and as a CoveredError, so a caller can read them without
// taking the message apart.
base::Error CoveredBy(const RulePattern& wanted, const std::string& covering) {
  return base::Errorf(
             "{}: direct rule {} can never take effect because the proxy rule {} already covers it, and trelm "
             "consults proxy rules before direct ones (there is no most-specific-wins). Remove or narrow that proxy "
             "rule first: trelm proxy rm {}",
             base::Error(ErrCoveredByOppositeMode), base::Quote(wanted.Text), base::Quote(covering), covering)
      .WithDetail(CoveredError{.Rule = wanted.Text, .Covering = covering});
}

// Stops at the first bad or risky pattern, before the document is opened for editing. Duplicates
// are kept here; Apply filters them by key.
base::Result<std::vector<RulePattern>> ParseAdded(const Request& request) {
  std::vector<RulePattern> added;
  for (const std::string& raw : request.Add) {
    auto pattern = ParseRulePattern(raw);
    if (!pattern) return base::Fail(base::Errorf("{}: {}", base::Error(ErrInvalidPattern), pattern.error()));
    // Only direct rules are held back by risk; the same pattern in proxy mode passes without
    // AllowRisk.
    if (request.Mode == "direct" && !request.AllowRisk && DirectRisk(pattern->Text)) {
      return base::Fail(base::Errorf("{}: direct policy for {} is risky; require allow_risk", base::Error(ErrRiskyDirect),
                                     base::Quote(raw)));
    }
    added.push_back(std::move(*pattern));
  }
  return added;
}

// The rules list of one document, edited in place; every edit is a splice that keeps
// the rest of the text.
class RulesEdit {
 public:
  explicit RulesEdit(yaml::Document document) : document_(std::move(document)) {}

  bool changed() const { return changed_; }
  const std::string& text() const { return document_.text(); }

  // Must succeed before any other member is used, since Rules dereferences the lookup unchecked.
  // Adding the missing "rules" key does not set changed_, so a request that then does nothing
  // still returns the original document.
  base::Status Prepare() {
    const Node* rules = document_.Find({"rules"});
    if (rules == nullptr) {
      if (auto added = document_.AppendKey({}, "rules", Value::Sequence()); !added) return Failed(added.error());
      rules = document_.Find({"rules"});
    }
    if (rules == nullptr || !IsList(*rules)) return base::Fail(base::Error("rules must be a sequence"));
    return base::Ok();
  }

  // A null "rules:" counts as zero entries, which keeps Entry from being called on it.
  std::size_t EntryCount() const { return Rules().IsSequence() ? Rules().items.size() : 0; }

  // Needs i below EntryCount. The node is looked up anew on each call, so keep no reference to it
  // across an edit.
  const Node& Entry(std::size_t i) const { return Rules().items[i].Resolved(); }

  // Every item listed under key in any rule entry, in order.
  std::vector<std::string> AllItems(std::string_view key) const {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < EntryCount(); ++i) {
      if (!Entry(i).IsMapping()) continue;
      for (std::string& text : ItemTexts(Entry(i).Get(key))) items.push_back(std::move(text));
    }
    return items;
  }

  // The removals that drop the items under key of one entry whose coverage key is one
  // of keys; a list left empty goes with its key.
  void CollectDrops(std::size_t entry, std::string_view key, const std::set<std::string>& keys,
                    std::vector<Removal>& out) const {
    // With two items listed and only the second matching, this yields one removal at index 1. With
    // both matching, it yields a single removal of the key itself.
    std::vector<std::string> items = ItemTexts(Entry(entry).Get(key));
    std::vector<std::size_t> dropped;
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (keys.contains(CoverageKey(items[j]))) dropped.push_back(j);
    }
    // Comes before the size comparison, since a list that was empty already would give 0 == 0 and
    // lose its key.
    if (dropped.empty()) return;
    if (dropped.size() == items.size()) {
      out.push_back(Removal{{"rules", entry}, std::string(key)});
      return;
    }
    for (std::size_t j : dropped) out.push_back(Removal{{"rules", entry, std::string(key)}, j});
  }

  // Every removal in one edit of the text: many dropped rules cost one re-read.
  base::Status RemoveAll(const std::vector<Removal>& removals) {
    // Leaves changed_ alone when there is nothing to remove; otherwise DropEmptyEntries would mark
    // each request as a change.
    if (removals.empty()) return base::Ok();
    changed_ = true;
    auto removed = document_.RemoveAll(removals);
    return removed ? base::Ok() : Failed(removed.error());
  }

  // Runs after the item removals, which are what empty an entry. The indexes all refer to the text
  // before this edit, so they go out as one batch; removing one at a time would shift the later
  // ones.
  base::Status DropEmptyEntries() {
    std::vector<Removal> removals;
    for (std::size_t i = 0; i < EntryCount(); ++i) {
      if (Entry(i).IsMapping() && Entry(i).pairs.empty()) removals.push_back(Removal{{"rules"}, i});
    }
    return RemoveAll(removals);
  }

  // Appends the texts to the mode's list of the first rule entry, making the entry or
  // the list when missing.
  base::Status AppendToFirst(const std::string& mode, const std::vector<std::string>& texts) {
    if (EntryCount() == 0) {
      if (texts.empty()) return base::Ok();
      changed_ = true;
      auto appended = document_.Append({"rules"}, Value::Mapping({{mode, Value::Strings(texts)}}));
      return appended ? base::Ok() : Failed(appended.error());
    }
    // The shape checks come before the test for empty texts, so a malformed first entry is refused
    // even if all wanted rules are listed already.
    if (!Entry(0).IsMapping()) return base::Fail(base::Error("rules entries must be mappings"));
    const Node* list = Entry(0).Get(mode);
    if (list != nullptr && !IsList(list->Resolved())) return base::Fail(base::Errorf("{} must be a sequence", mode));
    if (texts.empty()) return base::Ok();
    changed_ = true;
    if (list == nullptr) {
      auto appended = document_.AppendKey({"rules", 0}, mode, Value::Strings(texts));
      return appended ? base::Ok() : Failed(appended.error());
    }
    std::vector<Value> items;
    for (const std::string& text : texts) items.push_back(Value::String(text));
    auto appended = document_.Append({"rules", 0, mode}, items);
    return appended ? base::Ok() : Failed(appended.error());
  }

 private:
  // Valid only after Prepare; the edits here remove entries and their keys but leave "rules"
  // itself in place.
  const Node& Rules() const { return *document_.Find({"rules"}); }

  static std::unexpected<base::Error> Failed(const base::Error& cause) {
    return base::Fail(base::Errorf("editing rules: {}", cause));
  }

  yaml::Document document_;
  bool changed_ = false;
};

base::Status CheckRequest(const Request& request) {
  if (request.Mode != "direct" && request.Mode != "proxy") {
    return base::Fail(base::Error("mode must be direct or proxy"));
  }
  if (request.Add.empty() && request.Remove.empty()) return base::Fail(base::Error("add or remove is required"));
  return base::Ok();
}

// The root has to be a mapping because Prepare may add a "rules" key to it.
base::Result<RulesEdit> OpenRules(std::string_view document) {
  auto tree = yaml::Document::Parse(std::string(document));
  if (!tree || !tree->has_content() || !tree->root().Resolved().IsMapping()) {
    return base::Fail(base::Error("invalid YAML config"));
  }
  RulesEdit edit(std::move(*tree));
  if (auto prepared = edit.Prepare(); !prepared) return base::Fail(prepared.error());
  return edit;
}

}  // namespace

base::Result<Edited> Apply(std::string_view document, const Request& request) {
  if (auto checked = CheckRequest(request); !checked) return base::Fail(checked.error());
  // Refuses a config that is invalid already, so a failure of the second parse below points to the
  // edit.
  if (auto parsed = config::Parse(document); !parsed) return base::Fail(parsed.error());
  auto added = ParseAdded(request);
  if (!added) return base::Fail(added.error());
  auto opened = OpenRules(document);
  if (!opened) return base::Fail(opened.error());
  RulesEdit& edit = *opened;
  const std::string& mode = request.Mode;
  const std::string opposite = mode == "direct" ? "proxy" : "direct";

  // Only direct needs this, because proxy rules are consulted first: a new proxy rule under a
  // broader direct one still takes effect. It runs before the drops, so a refusal leaves nothing
  // half done.
  if (mode == "direct") {
    std::vector<std::string> proxy_entries = edit.AllItems("proxy");
    for (const RulePattern& pattern : *added) {
      if (auto covering = CoveringEntry(pattern, proxy_entries)) return base::Fail(CoveredBy(pattern, *covering));
    }
  }

  std::set<std::string> removed_keys;
  // A rule to remove that is not listed matches no item and is no error; alone, it ends in Changed
  // = false unless an empty entry is cleared.
  for (const std::string& raw : request.Remove) removed_keys.insert(CoverageKey(raw));
  std::set<std::string> added_keys;
  for (const RulePattern& pattern : *added) added_keys.insert(pattern.Key);
  std::vector<yaml::Document::Removal> drops;
  for (std::size_t i = 0; i < edit.EntryCount(); ++i) {
    if (!edit.Entry(i).IsMapping()) continue;
    // Removals apply to the requested mode and additions to the opposite one. Adding a domain as
    // direct therefore takes it out of every proxy list, and it never stands in both.
    edit.CollectDrops(i, mode, removed_keys, drops);
    edit.CollectDrops(i, opposite, added_keys, drops);
  }
  if (auto dropped = edit.RemoveAll(drops); !dropped) return base::Fail(dropped.error());
  if (auto dropped = edit.DropEmptyEntries(); !dropped) return base::Fail(dropped.error());

  std::set<std::string> listed;
  // Read after the drops, so a rule both removed and added in one request counts as missing and is
  // appended again.
  for (const std::string& item : edit.AllItems(mode)) listed.insert(CoverageKey(item));
  std::vector<std::string> texts;
  for (const RulePattern& pattern : *added) {
    // The insert fails for a key listed already or seen earlier in this request, so each key is
    // appended at most once.
    if (listed.insert(pattern.Key).second) texts.push_back(pattern.Text);
  }
  if (!added->empty()) {
    if (auto appended = edit.AppendToFirst(mode, texts); !appended) return base::Fail(appended.error());
  }

  // Steps that undo each other (the same rule removed and added back) leave the bytes as
  // they were: that is no change.
  if (!edit.changed() || edit.text() == document) {
    return Edited{.Document = std::string(document), .Changed = false};
  }
  if (auto reparsed = config::Parse(edit.text()); !reparsed) {
    return base::Fail(base::Errorf("edited config is invalid: {}", reparsed.error()));
  }
  return Edited{.Document = edit.text(), .Changed = true};
}

}  // namespace trelm::policy
