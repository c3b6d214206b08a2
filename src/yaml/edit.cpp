// Edits as splices of the original text. Each one renders only the new bytes, puts them
// where the parser saw the old ones, re-reads the result and checks it.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "yaml/document.h"
#include "yaml/scalar.h"
#include "yaml/text_index.h"

namespace trelm::yaml {
namespace {

using detail::LineEnd;
using detail::LineStart;

// The node at a path and what holds it; aliases are not followed, since an edit must
// change the bytes at the path itself.
struct Located {
  const Node* node = nullptr;
  // Null only for the root, which has no ":" or "-" before it and is edited by its own rules.
  const Node* parent = nullptr;
  std::size_t index = 0;  // pair or item index in parent
};

// Walks one step at a time from the root; an empty path gives the root itself. The result points
// into the tree it was given, so it dies with that tree, and after a re-read the path must be
// located again in the new one.
base::Result<Located> Locate(const Node& root, const Path& path) {
  Located at{&root, nullptr, 0};
  for (const PathStep& step : path) {
    const Node& node = *at.node;
    // Checked before a step is taken, so a path may end at an alias, which an edit then replaces
    // as written, but may not lead through one.
    if (node.kind == Kind::kAlias) {
      return base::Fail(base::Errorf("{} goes through an alias; edit the anchored node instead", PathText(path)));
    }
    if (step.is_key()) {
      int index = node.IsMapping() ? node.IndexOf(step.key()) : -1;
      if (index < 0) return base::Fail(base::Errorf("{} not found", PathText(path)));
      at = Located{&node.pairs[static_cast<std::size_t>(index)].value, &node, static_cast<std::size_t>(index)};
    } else {
      if (!node.IsSequence() || step.index() >= node.items.size()) {
        return base::Fail(base::Errorf("{} not found", PathText(path)));
      }
      at = Located{&node.items[step.index()], &node, step.index()};
    }
  }
  return at;
}

// The entries (pair or item indices) an edit removes, by the collection holding them.
using RemovedEntries = std::map<const Node*, std::set<std::size_t>>;

std::size_t EntryCount(const Node& node) { return node.pairs.size() + node.items.size(); }

// Does now read as was, with the removed entries of was gone? A collection whose every
// entry was removed reads as an empty one of its kind.
bool SameAfterRemoval(const Node& was, const Node& now, const RemovedEntries& removed) {
  const auto found = removed.find(&was);
  const std::set<std::size_t>* gone = found == removed.end() ? nullptr : &found->second;
  // The set is complete, so only the kind and the emptiness are compared. The collection has been
  // rewritten as "{}" or "[]", and its old tag need not have survived.
  if (gone != nullptr && gone->size() == EntryCount(was)) {
    return now.kind == was.kind && EntryCount(now) == 0;
  }
  if (was.kind != now.kind || was.value != now.value || was.tag != now.tag) return false;
  const auto kept = [gone](std::size_t i) { return gone == nullptr || !gone->contains(i); };
  std::size_t j = 0;
  for (std::size_t i = 0; i < was.pairs.size(); ++i) {
    if (!kept(i)) continue;
    if (j >= now.pairs.size() || !SameAfterRemoval(was.pairs[i].key, now.pairs[j].key, removed) ||
        !SameAfterRemoval(was.pairs[i].value, now.pairs[j].value, removed)) {
      return false;
    }
    ++j;
  }
  // Entries left over in the new tree mean that the edit added something, which is refused just
  // like a loss.
  if (j != now.pairs.size()) return false;
  j = 0;
  for (std::size_t i = 0; i < was.items.size(); ++i) {
    if (!kept(i)) continue;
    if (j >= now.items.size() || !SameAfterRemoval(was.items[i], now.items[j], removed)) return false;
    ++j;
  }
  return j == now.items.size();
}

// Compares kind, value, tag and children, but not position or quoting, since an edit nearby moves
// offsets without changing what a node says.
bool NodesEqual(const Node& a, const Node& b) { return SameAfterRemoval(a, b, {}); }

// Does the node read as value?
bool Matches(const Node& node, const Value& value) {
  switch (value.kind) {
    case Value::Kind::kScalar:
      if (!node.IsScalar() || node.value != value.text) return false;
      // A value meant as a string must also resolve to one. If the text true were written without
      // quotes, its value would match but it would read back as a boolean. Verbatim text is the
      // caller's own spelling, so its tag is not checked.
      return value.write == Value::Write::kVerbatim || ResolvedTag(node) == kStrTag;
    case Value::Kind::kMapping:
      if (!node.IsMapping() || node.pairs.size() != value.entries.size()) return false;
      for (std::size_t i = 0; i < node.pairs.size(); ++i) {
        if (node.pairs[i].key.value != value.entries[i].key || !Matches(node.pairs[i].value, value.entries[i].value)) {
          return false;
        }
      }
      return true;
    case Value::Kind::kSequence:
      if (!node.IsSequence() || node.items.size() != value.items.size()) return false;
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (!Matches(node.items[i], value.items[i])) return false;
      }
      return true;
  }
  return false;
}

// An empty collection counts as inline, because block style has no way to write one: it needs "{}"
// or "[]". A true result therefore also promises at least one entry, which the substr calls in
// ItemText and BlockContinuing rely on.
bool IsBlock(const Value& value) {
  return value.kind != Value::Kind::kScalar && !value.flow && !value.IsEmptyCollection();
}

std::string Spaces(std::size_t n) { return std::string(n, ' '); }

// Writes new values in the document's own manner: its line breaks and indentation step.
class Renderer {
 public:
  // Keeps a view of the text, so it must not be used after the document's text is replaced. One
  // CRLF anywhere makes all new line breaks CRLF.
  Renderer(std::string_view text, const Node& root, std::size_t default_step)
      : text_(text), step_(default_step), seq_step_(default_step) {
    newline_ = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    DetectSteps(root);
  }

  const std::string& newline() const { return newline_; }
  // Counts bytes from the start of the line, beginning at 0, so the result can be used directly as
  // a number of spaces.
  std::size_t Column(std::size_t offset) const { return offset - LineStart(text_, offset); }

  // An explicit way of writing wins. Otherwise the quotes of the scalar being replaced are kept,
  // and only without such quotes does ScalarText choose from the text and from whether it stands
  // in a flow collection.
  std::string Scalar(const Value& value, bool in_flow, const Node* old) const {
    switch (value.write) {
      case Value::Write::kVerbatim: return value.text;
      case Value::Write::kSingleQuoted: return SingleQuote(value.text);
      case Value::Write::kDoubleQuoted: return DoubleQuote(value.text);
      case Value::Write::kString: break;
    }
    if (old != nullptr && old->IsScalar()) {
      if (old->scalar_style == ScalarStyle::kSingleQuoted) return SingleQuote(value.text);
      if (old->scalar_style == ScalarStyle::kDoubleQuoted) return DoubleQuote(value.text);
    }
    return ScalarText(value.text, in_flow);
  }

  // A value on one line: scalars, flow collections (block ones are written flow here).
  std::string Inline(const Value& value, bool in_flow, const Node* old = nullptr) const {
    switch (value.kind) {
      case Value::Kind::kScalar: return Scalar(value, in_flow, old);
      case Value::Kind::kSequence: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.items.size(); ++i) {
          if (i > 0) out += ", ";
          // Nested values are written for flow context even when the outer one is not in a flow
          // collection, since they now stand between brackets. The old node is not passed down, as
          // its quoting belongs to the whole value.
          out += Inline(value.items[i], true);
        }
        return out + "]";
      }
      case Value::Kind::kMapping: {
        std::string out = "{";
        for (std::size_t i = 0; i < value.entries.size(); ++i) {
          if (i > 0) out += ", ";
          out += ScalarText(value.entries[i].key, true) + ": " + Inline(value.entries[i].value, true);
        }
        return out + "}";
      }
    }
    return {};
  }

  // "key: value" at column, the value's lines (if a block) indented below it.
  std::string EntryText(std::string_view key, const Value& value, std::size_t column) const {
    std::string out = ScalarText(key) + ":";
    if (!IsBlock(value)) return out + " " + Inline(value, false);
    std::size_t step = value.kind == Value::Kind::kSequence ? seq_step_ : step_;
    return out + newline_ + Block(value, column + step);
  }

  // "- value" with the dash at column.
  std::string ItemText(const Value& value, std::size_t column) const {
    if (!IsBlock(value)) return "- " + Inline(value, false);
    return "- " + Block(value, column + 2).substr(column + 2);
  }

  // A block collection, every line indented to column.
  std::string Block(const Value& value, std::size_t column) const {
    std::string out;
    if (value.kind == Value::Kind::kMapping) {
      for (const Entry& entry : value.entries) {
        if (!out.empty()) out += newline_;
        out += Spaces(column) + EntryText(entry.key, entry.value, column);
      }
    } else {
      for (const Value& item : value.items) {
        if (!out.empty()) out += newline_;
        out += Spaces(column) + ItemText(item, column);
      }
    }
    return out;
  }

  // Block value at column written where its first line continues a line ("- " or root).
  std::string BlockContinuing(const Value& value, std::size_t column) const {
    return Block(value, column).substr(column);
  }

  std::size_t StepFor(const Value& value) const {
    return value.kind == Value::Kind::kSequence ? seq_step_ : step_;
  }

 private:
  // The document's indentation: how far a nested mapping's keys, and a sequence's
  // dashes, stand right of their parent key; the document's default when it shows none.
  void DetectSteps(const Node& node) {
    for (const Pair& pair : node.pairs) {
      const Node& child = pair.value;
      if (!node.flow && !child.flow && pair.key.end.line < child.start.line) {
        std::size_t key_col = Column(pair.key.start.offset);
        std::size_t child_col = Column(child.start.offset);
        if (child.IsMapping() && !step_found_ && child_col > key_col) {
          step_ = child_col - key_col;
          step_found_ = true;
        }
        // Unlike a mapping, a sequence may start at the column of its parent key, so a step of 0
        // is a valid finding here.
        if (child.IsSequence() && !seq_step_found_ && child_col >= key_col) {
          seq_step_ = child_col - key_col;
          seq_step_found_ = true;
        }
      }
      DetectSteps(child);
    }
    for (const Node& item : node.items) DetectSteps(item);
    // Until a sequence is seen, sequences borrow the step found for mappings. The flag stays
    // false, so a real example later in the walk still replaces the borrowed value.
    if (step_found_ && !seq_step_found_) seq_step_ = step_;
  }

  std::string_view text_;
  std::string newline_;
  std::size_t step_;
  std::size_t seq_step_;
  bool step_found_ = false;
  bool seq_step_found_ = false;
};

// Replaces the bytes from from up to but not including to, both offsets into the original text.
// Equal offsets make it a plain insertion.
struct Splice {
  std::size_t from;
  std::size_t to;
  std::string with;
};

std::string Apply(std::string_view text, const Splice& splice) {
  std::string out(text.substr(0, splice.from));
  out += splice.with;
  out += text.substr(splice.to);
  return out;
}

// A "# ..." comment in [from, to) on one line, trimmed, or empty.
std::string CommentIn(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t hash = text.substr(0, to).find('#', from);
  if (hash == std::string_view::npos) return {};
  std::string_view comment = text.substr(hash, to - hash);
  while (!comment.empty() && (comment.back() == ' ' || comment.back() == '\t')) comment.remove_suffix(1);
  return std::string(comment);
}

bool InFlow(const Located& at) { return at.parent != nullptr && at.parent->flow; }

// The splice that puts value in place of the located node.
base::Result<Splice> ReplacementSplice(std::string_view text, bool has_content, const Located& at,
                                       const Value& value, const Renderer& r) {
  const Node& node = *at.node;
  // A block value cannot stand inside brackets, so whatever its kind, the value is written on one
  // line here.
  if (InFlow(at)) {
    return Splice{node.start.offset, node.end.offset, r.Inline(value, true, &node)};
  }
  if (at.parent == nullptr) {
    // With no root text to replace, the value goes at the end of the file, so comments in a file
    // that holds nothing else stay above it. A missing final line break is added first, or the
    // value would join the last comment.
    bool empty_root = !has_content || (node.IsNull() && node.start.offset == node.end.offset);
    std::string body = IsBlock(value) ? r.Block(value, 0) : r.Inline(value, false, &node);
    if (empty_root) {
      bool needs_break = !text.empty() && text.back() != '\n';
      return Splice{text.size(), text.size(), (needs_break ? r.newline() : "") + body + r.newline()};
    }
    std::size_t column = r.Column(node.start.offset);
    // The bytes before the root stay, and they already place its first line, so only the lines
    // after it get indentation.
    if (IsBlock(value)) body = r.BlockContinuing(value, column);
    return Splice{node.start.offset, node.end.offset, body};
  }
  std::size_t lead = node.lead;
  if (lead == Node::kNoLead) return base::Fail(base::Error("the node has no \":\" or \"-\" before it to edit at"));
  bool is_item = at.parent->IsSequence();
  bool same_line = LineStart(text, node.start.offset) == LineStart(text, lead);
  bool empty = node.start.offset == node.end.offset;
  if (!IsBlock(value)) {
    std::string inline_text = r.Inline(value, false, &node);
    if (same_line && !empty) return Splice{node.start.offset, node.end.offset, inline_text};
    // An empty value such as that of "udp:" has no bytes to replace, so the text is inserted right
    // after the ":" or "-" with its own space: "udp: 53".
    if (same_line) return Splice{lead + 1, lead + 1, " " + inline_text};
    // The old value began on a later line, so the splice runs across the end of the key's line and
    // its comment. "a: # note" with "b: 1" below it, set to 5, becomes "a: 5 # note".
    std::string comment = CommentIn(text, lead + 1, LineEnd(text, lead));
    return Splice{lead + 1, node.end.offset, " " + inline_text + (comment.empty() ? "" : " " + comment)};
  }
  // A block value: its lines go below the key, or continue after the dash.
  std::size_t to = node.end.offset;
  std::string comment;
  // The new lines must start below the comment, so the splice is extended to the end of the line
  // and the comment goes back beside the key: "a: 1 # note" set to {b: 2} becomes "a: # note" with
  // "b: 2" indented below.
  if (same_line) {
    to = LineEnd(text, node.end.offset);
    comment = CommentIn(text, node.end.offset, to);
  } else {
    comment = CommentIn(text, lead + 1, LineEnd(text, lead));
  }
  std::string prefix = comment.empty() ? "" : " " + comment;
  if (is_item) {
    std::size_t column = r.Column(lead) + 2;
    // Without a comment the block can start beside its dash. With one it must start on the next
    // line, or the comment would swallow the first entry.
    if (comment.empty()) return Splice{lead + 1, to, " " + r.BlockContinuing(value, column)};
    return Splice{lead + 1, to, prefix + r.newline() + r.Block(value, column)};
  }
  const Node& key = at.parent->pairs[at.index].key;
  std::size_t column = r.Column(key.start.offset) + r.StepFor(value);
  return Splice{lead + 1, to, prefix + r.newline() + r.Block(value, column)};
}

// The splice that removes one entry (a pair or an item) of a block collection whose
// entry heads (key start or dash) and ends are given.
Splice RemoveBlockEntry(std::string_view text, std::size_t head, std::size_t end,
                        std::optional<std::size_t> next_head) {
  std::size_t line_start = LineStart(text, head);
  std::size_t after = detail::NextLineStart(text, end);
  // The entry has its lines to itself, so they go whole, with their indentation, line break and
  // any comment after the value.
  if (detail::OnlyBlanks(text, line_start, head)) return Splice{line_start, after, ""};
  // The entry shares its line with a parent's "- ": the next entry moves up into its place.
  if (next_head && detail::OnlyWhitespace(text, end, *next_head)) {
    return Splice{head, *next_head, ""};
  }
  // Reached when a comment stands before the next entry, or when there is none. "- a: 1 # n"
  // followed by "b: 2" becomes a bare "-" with the b line below it, which still reads as an item
  // holding b.
  std::size_t trimmed = head;
  while (trimmed > line_start && (text[trimmed - 1] == ' ' || text[trimmed - 1] == '\t')) --trimmed;
  return Splice{trimmed, LineEnd(text, end), ""};
}

// The splice that removes entries first..last of a flow collection with these spans,
// with the separator before them (or after them, at the front). Some entry stays.
Splice RemoveFlowRun(const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::size_t first,
                     std::size_t last) {
  if (first > 0) return Splice{spans[first - 1].second, spans[last].second, ""};
  return Splice{spans[0].first, spans[last + 1].first, ""};
}

std::size_t PairEnd(const Pair& pair) { return std::max(pair.key.end.offset, pair.value.end.offset); }

// What one edit removes from one collection.
struct Removing {
  Located at;
  std::string where;
  // A set, so an entry named twice is removed once, and the ascending order lets AddRemovalSplices
  // find runs of neighbours in one pass.
  std::set<std::size_t> indices;
};

base::Result<std::size_t> RemovalIndex(const Node& node, const std::string& where,
                                       const Document::Removal& removal) {
  if (const auto* key = std::get_if<std::string>(&removal.entry)) {
    if (!node.IsMapping()) return base::Fail(base::Errorf("{} is not a mapping", where));
    int found = node.IndexOf(*key);
    if (found < 0) return base::Fail(base::Errorf("{} has no key {}", where, *key));
    return static_cast<std::size_t>(found);
  }
  const std::size_t index = std::get<std::size_t>(removal.entry);
  if (!node.IsSequence()) return base::Fail(base::Errorf("{} is not a sequence", where));
  if (index >= node.items.size()) return base::Fail(base::Errorf("{} has no item {}", where, index));
  return index;
}

// All indices refer to the tree as it was before the edit, so removing items 1 and 2 means those
// two original items, with no shift after the first. Removals from the same collection are merged
// under its node, whatever their order in the list.
base::Result<std::map<const Node*, Removing>> GroupRemovals(const Node& root,
                                                             const std::vector<Document::Removal>& removals) {
  std::map<const Node*, Removing> groups;
  for (const Document::Removal& removal : removals) {
    auto at = Locate(root, removal.collection);
    if (!at) return base::Fail(at.error());
    std::string where = PathText(removal.collection);
    auto index = RemovalIndex(*at->node, where, removal);
    if (!index) return base::Fail(index.error());
    auto group = groups.try_emplace(at->node, Removing{*at, std::move(where), {}}).first;
    group->second.indices.insert(*index);
  }
  return groups;
}

// Where each entry of a collection starts and ends: the key or "-" to the entry's last
// byte for block collections (Node::kNoLead for an item whose "-" was not found), the
// entry's own span in flow ones.
std::vector<std::pair<std::size_t, std::size_t>> EntrySpans(const Node& node) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const Pair& pair : node.pairs) spans.emplace_back(pair.key.start.offset, PairEnd(pair));
  for (const Node& item : node.items) {
    if (node.flow) {
      spans.emplace_back(item.start.offset, item.end.offset);
    } else if (item.lead == Node::kNoLead) {
      spans.emplace_back(Node::kNoLead, item.end.offset);
    } else {
      // An item with no value may end before its dash does, so the span covers at least the dash
      // itself.
      spans.emplace_back(item.lead, std::max(item.end.offset, item.lead + 1));
    }
  }
  return spans;
}

// The splices that remove one collection's entries: one per run of neighbouring entries,
// so each run goes as a single entry would; an emptied collection becomes "{}" or "[]".
base::Status AddRemovalSplices(std::string_view text, bool has_content, const Removing& removing,
                               const Renderer& r, std::vector<Splice>& out) {
  const Node& node = *removing.at.node;
  const std::size_t count = EntryCount(node);
  // Cutting every entry of a block collection would leave nothing after its key, which reads as
  // null. The collection is therefore replaced as a value, in the same way as Set does it.
  if (removing.indices.size() == count) {
    const Value empty = node.IsMapping() ? Value::Mapping() : Value::Sequence();
    auto splice = ReplacementSplice(text, has_content, removing.at, empty, r);
    if (!splice) return base::Fail(base::Errorf("emptying {}: {}", removing.where, splice.error()));
    out.push_back(std::move(*splice));
    return base::Ok();
  }
  const auto spans = EntrySpans(node);
  for (auto it = removing.indices.begin(); it != removing.indices.end();) {
    // Indices 1, 2 and 4 give the runs 1 to 2 and 4 to 4. Flow collections need this: removing a
    // and b from [a, b, c] one by one would give two splices that both cover the comma between
    // them.
    const std::size_t first = *it;
    std::size_t last = first;
    while (++it != removing.indices.end() && *it == last + 1) last = *it;
    if (node.flow) {
      out.push_back(RemoveFlowRun(spans, first, last));
      continue;
    }
    if (spans[first].first == Node::kNoLead) {
      return base::Fail(base::Errorf("{}: cannot find the item's \"-\"", removing.where));
    }
    std::optional<std::size_t> next;
    // The next entry is passed on only when its start is known, since RemoveBlockEntry may cut
    // right up to it.
    if (last + 1 < count && spans[last + 1].first != Node::kNoLead) next = spans[last + 1].first;
    out.push_back(RemoveBlockEntry(text, spans[first].first, spans[last].second, next));
  }
  return base::Ok();
}

// The text with every splice applied; the splices must not overlap.
base::Result<std::string> ApplyAll(std::string_view text, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.from < b.from; });
  std::string out;
  std::size_t at = 0;
  for (const Splice& splice : splices) {
    if (splice.from < at) return base::Fail(base::Error("the entries to remove overlap"));
    out.append(text.substr(at, splice.from - at));
    out += splice.with;
    at = splice.to;
  }
  out.append(text.substr(at));
  return out;
}

// "a.b[3]" or "key from a.b" for one removal, "N entries" for several.
std::string RemovalText(const std::vector<Document::Removal>& removals) {
  if (removals.size() != 1) return fmt::format("{} entries", removals.size());
  const Document::Removal& removal = removals.front();
  const std::string where = PathText(removal.collection);
  if (const auto* key = std::get_if<std::string>(&removal.entry)) return fmt::format("{} from {}", *key, where);
  return fmt::format("{}[{}]", where, std::get<std::size_t>(removal.entry));
}

}  // namespace

// The edit is built and checked on a separate document, and this one is replaced only at the end,
// so a failure at any step leaves it unchanged. The same pattern holds in AppendKey, Insert and
// RemoveAll.
base::Status Document::Set(const Path& path, const Value& value) {
  auto at = Locate(*root_, path);
  if (!at) return base::Fail(at.error());
  Renderer renderer(text_, *root_, default_indent_);
  auto splice = ReplacementSplice(text_, has_content_, *at, value, renderer);
  if (!splice) return base::Fail(base::Errorf("setting {}: {}", PathText(path), splice.error()));
  auto edited = Document::Parse(Apply(text_, *splice));
  if (!edited) {
    return base::Fail(base::Errorf("setting {}: the edit gave an invalid document: {}", PathText(path), edited.error()));
  }
  auto changed = Locate(edited->root(), path);
  if (!changed || !Matches(*changed->node, value)) {
    return base::Fail(base::Errorf("setting {}: the edited document does not read back as the new value", PathText(path)));
  }
  // Parse returns a document with the standard indentation step, so the chosen one is carried over
  // or it would be lost with the first edit.
  edited->default_indent_ = default_indent_;
  *this = std::move(*edited);
  return base::Ok();
}

base::Status Document::SetKey(const Path& mapping_path, std::string_view key, const Value& value) {
  auto at = Locate(*root_, mapping_path);
  if (!at) return base::Fail(at.error());
  if (at->node->IsMapping() && at->node->IndexOf(key) >= 0) {
    Path path = mapping_path;
    path.emplace_back(std::string(key));
    return Set(path, value);
  }
  return AppendKey(mapping_path, key, value);
}

base::Status Document::AppendKey(const Path& mapping_path, std::string_view key, const Value& value) {
  auto at = Locate(*root_, mapping_path);
  if (!at) return base::Fail(at.error());
  const Node& mapping = *at->node;
  std::string where = PathText(mapping_path);
  // There is no sibling to line up with, so the whole mapping is written as a new value, and Set
  // does the checking.
  if (mapping.IsNull() || (mapping.IsMapping() && mapping.pairs.empty())) {
    return Set(mapping_path, Value::Mapping({Entry{std::string(key), value}}));
  }
  if (!mapping.IsMapping()) return base::Fail(base::Errorf("{} is not a mapping", where));
  if (mapping.IndexOf(key) >= 0) return base::Fail(base::Errorf("{} already has the key {}", where, key));
  Renderer r(text_, *root_, default_indent_);
  const Pair& last = mapping.pairs.back();
  Splice splice;
  if (mapping.flow) {
    std::size_t end = PairEnd(last);
    splice = Splice{end, end, ", " + ScalarText(key, true) + ": " + r.Inline(value, true)};
  } else {
    std::size_t column = r.Column(mapping.pairs.front().key.start.offset);
    // Inserting at the end of the last pair's line keeps a comment there with the old pair. The
    // column comes from the first key, so the new key lines up with its siblings.
    std::size_t end = LineEnd(text_, PairEnd(last));
    splice = Splice{end, end, r.newline() + Spaces(column) + r.EntryText(key, value, column)};
  }
  auto edited = Document::Parse(Apply(text_, splice));
  if (!edited) return base::Fail(base::Errorf("adding {} to {}: the edit gave an invalid document: {}", key, where, edited.error()));
  auto changed = Locate(edited->root(), mapping_path);
  // The new pair must be the last one and the earlier values must read as before. mapping still
  // points into the old tree, so this comparison has to come before the move.
  bool ok = changed && changed->node->IsMapping() && changed->node->pairs.size() == mapping.pairs.size() + 1 &&
            changed->node->pairs.back().key.value == key && Matches(changed->node->pairs.back().value, value);
  for (std::size_t i = 0; ok && i < mapping.pairs.size(); ++i) {
    ok = NodesEqual(mapping.pairs[i].value, changed->node->pairs[i].value);
  }
  if (!ok) return base::Fail(base::Errorf("adding {} to {}: the edited document does not read back as asked", key, where));
  edited->default_indent_ = default_indent_;
  *this = std::move(*edited);
  return base::Ok();
}

base::Result<bool> Document::RemoveKey(const Path& mapping_path, std::string_view key) {
  auto at = Locate(*root_, mapping_path);
  if (!at) return base::Fail(at.error());
  const Node& mapping = *at->node;
  if (!mapping.IsMapping()) return base::Fail(base::Errorf("{} is not a mapping", PathText(mapping_path)));
  // An absent key is no error: the caller gets false and the text stays as it was. A path that is
  // missing or is not a mapping does fail.
  if (mapping.IndexOf(key) < 0) return false;
  if (auto removed = RemoveAll({Removal{mapping_path, std::string(key)}}); !removed) {
    return base::Fail(removed.error());
  }
  return true;
}

base::Status Document::Append(const Path& sequence_path, const Value& item) {
  return Append(sequence_path, std::vector<Value>{item});
}

base::Status Document::Append(const Path& sequence_path, const std::vector<Value>& items) {
  auto at = Locate(*root_, sequence_path);
  if (!at) return base::Fail(at.error());
  // For anything but a sequence the size is 0, and Insert then decides: a null becomes a new
  // sequence, and other kinds are refused.
  std::size_t size = at->node->IsSequence() ? at->node->items.size() : 0;
  return Insert(sequence_path, size, items);
}

base::Status Document::Insert(const Path& sequence_path, std::size_t index, const Value& item) {
  return Insert(sequence_path, index, std::vector<Value>{item});
}

base::Status Document::Insert(const Path& sequence_path, std::size_t index, const std::vector<Value>& items) {
  auto at = Locate(*root_, sequence_path);
  if (!at) return base::Fail(at.error());
  const Node& seq = *at->node;
  std::string where = PathText(sequence_path);
  // An empty list succeeds without a re-read once the path is found, whatever kind of node is
  // there.
  if (items.empty()) return base::Ok();
  if (seq.IsNull() || (seq.IsSequence() && seq.items.empty())) {
    if (index != 0) return base::Fail(base::Errorf("{} has no item {}", where, index));
    return Set(sequence_path, Value::Sequence(items));
  }
  if (!seq.IsSequence()) return base::Fail(base::Errorf("{} is not a sequence", where));
  if (index > seq.items.size()) return base::Fail(base::Errorf("{} has no item {}", where, index));
  Renderer r(text_, *root_, default_indent_);
  Splice splice;
  if (seq.flow) {
    std::string texts;
    for (const Value& item : items) texts += (texts.empty() ? "" : ", ") + r.Inline(item, true);
    if (index == seq.items.size()) {
      std::size_t end = seq.items.back().end.offset;
      splice = Splice{end, end, ", " + texts};
    } else {
      std::size_t start = seq.items[index].start.offset;
      splice = Splice{start, start, texts + ", "};
    }
  } else {
    std::size_t dash = seq.items.front().lead;
    if (dash == Node::kNoLead) return base::Fail(base::Errorf("{}: cannot find the item's \"-\"", where));
    std::size_t column = r.Column(dash);
    std::string lines;
    if (index == seq.items.size()) {
      // At the end, each item brings its line break in front, since the splice stands at the end
      // of the last item's line.
      for (const Value& item : items) lines += r.newline() + Spaces(column) + r.ItemText(item, column);
      std::size_t end = LineEnd(text_, seq.items.back().end.offset);
      splice = Splice{end, end, lines};
    } else {
      // Before an existing item the splice stands at its dash, so the first new item uses the
      // indentation already there, and the text ends with fresh indentation for the old dash.
      // Inserting x before "- a" at column 2 writes "- x", a line break and two spaces.
      for (const Value& item : items) lines += r.ItemText(item, column) + r.newline() + Spaces(column);
      std::size_t before = seq.items[index].lead;
      splice = Splice{before, before, lines};
    }
  }
  auto edited = Document::Parse(Apply(text_, splice));
  if (!edited) return base::Fail(base::Errorf("adding to {}: the edit gave an invalid document: {}", where, edited.error()));
  auto changed = Locate(edited->root(), sequence_path);
  const std::size_t added = items.size();
  bool ok = changed && changed->node->IsSequence() && changed->node->items.size() == seq.items.size() + added;
  for (std::size_t k = 0; ok && k < added; ++k) ok = Matches(changed->node->items[index + k], items[k]);
  for (std::size_t i = 0; ok && i < seq.items.size(); ++i) {
    // Old items from index on have moved back by the number added: with 2 items inserted at index
    // 1, old item 1 is compared with new item 3.
    ok = NodesEqual(seq.items[i], changed->node->items[i < index ? i : i + added]);
  }
  if (!ok) return base::Fail(base::Errorf("adding to {}: the edited document does not read back as asked", where));
  edited->default_indent_ = default_indent_;
  *this = std::move(*edited);
  return base::Ok();
}

base::Status Document::Remove(const Path& sequence_path, std::size_t index) {
  return RemoveAll({Removal{sequence_path, index}});
}

base::Status Document::RemoveAll(const std::vector<Removal>& removals) {
  if (removals.empty()) return base::Ok();
  auto groups = GroupRemovals(*root_, removals);
  if (!groups) return base::Fail(groups.error());
  const std::string what = RemovalText(removals);
  Renderer renderer(text_, *root_, default_indent_);
  std::vector<Splice> splices;
  RemovedEntries removed;
  // The groups are ordered by node address, not by place in the text, so the splices come out in
  // no useful order until ApplyAll sorts them.
  for (const auto& [node, removing] : *groups) {
    if (auto added = AddRemovalSplices(text_, has_content_, removing, renderer, splices); !added) {
      return base::Fail(base::Errorf("removing {}: {}", what, added.error()));
    }
    removed.emplace(node, removing.indices);
  }
  auto text = ApplyAll(text_, std::move(splices));
  if (!text) return base::Fail(base::Errorf("removing {}: {}", what, text.error()));
  auto edited = Document::Parse(std::move(*text));
  if (!edited) return base::Fail(base::Errorf("removing {}: the edit gave an invalid document: {}", what, edited.error()));
  // Compares the whole document and not just the touched collections, so a cut that changed a
  // value elsewhere is refused too. The old tree and the addresses in removed are still valid
  // here, as the move comes later.
  if (!SameAfterRemoval(*root_, edited->root(), removed)) {
    return base::Fail(base::Errorf("removing {}: the edited document does not read back as asked", what));
  }
  edited->default_indent_ = default_indent_;
  *this = std::move(*edited);
  return base::Ok();
}

}  // namespace trelm::yaml
