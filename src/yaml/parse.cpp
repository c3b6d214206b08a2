// Builds the node tree from libyaml's event stream. libyaml is the parser only: the
// marks it reports (counted in characters) are turned into our own byte spans, and the
// checks it leaves to the caller (duplicate keys, a single document, how deep the
// document nests) are made here.
#include <yaml.h>

#include <cstdint>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "yaml/document.h"
#include "yaml/scalar.h"
#include "yaml/text_index.h"

namespace trelm::yaml {
namespace {

using detail::TextIndex;

// Collections nested deeper than this are refused: the tree, its destruction and the
// decoders all recurse once per level. Configuration documents nest a handful deep.
constexpr int kMaxDepth = 100;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The default takes in the plain style and libyaml's "any" style alike.
ScalarStyle StyleOf(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::kFolded;
    default: return ScalarStyle::kPlain;
  }
}

// libyaml leaves an absent anchor or tag as a null pointer, which becomes the empty string that
// Node uses for "none".
std::string Text(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Owns the memory libyaml hangs on one event. It is not copyable, since two copies would free the
// same strings. yaml_parser_parse clears the event it is given without freeing it, so each read
// needs a fresh Event.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&event_); }

  yaml_event_t* get() { return &event_; }
  const yaml_event_t* operator->() const { return &event_; }
  yaml_event_type_t type() const { return event_.type; }

 private:
  // Zero-filled, so that the destructor has a valid empty event to delete even when no read filled
  // it.
  yaml_event_t event_{};
};

// Pulls events from libyaml one at a time and builds the tree by recursive descent, one call per
// node. It keeps only a view of the text, and libyaml keeps a pointer to it, so the caller's
// string must stay alive and unmoved until Run has returned. The parser is consumed as it goes:
// call Run once.
class Builder {
 public:
  explicit Builder(std::string_view text)
      : text_(text), index_(text), bom_chars_(text.starts_with(kByteOrderMark) ? 1 : 0) {
    // Initialisation can fail for want of memory; ready_ then keeps Run from reading and the
    // destructor from deleting a parser that was never set up.
    ready_ = yaml_parser_initialize(&parser_) == 1;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    if (ready_) yaml_parser_delete(&parser_);
  }

  // The root lives on the heap so that its address stays the same when Built is moved, as
  // alias_target may point at the root itself.
  struct Built {
    std::unique_ptr<Node> root;
    bool has_content = false;
  };

  // Reads events in libyaml's fixed order: stream start, then document start or stream end, the
  // root's own events, document end, and last either stream end or the start of another document.
  base::Result<Built> Run() {
    if (!ready_) return base::Fail(base::Error("cannot create the YAML parser"));
    Event stream;
    if (auto read = Next(stream); !read) return base::Fail(read.error());
    Event first;
    if (auto read = Next(first); !read) return base::Fail(read.error());
    Built built;
    built.root = std::make_unique<Node>();
    // An empty or comment-only text goes straight from stream start to stream end. That is a
    // success: the root stays a default null node and has_content stays false.
    if (first.type() == YAML_STREAM_END_EVENT) return built;
    auto root = BuildNext(Node::kNoLead, 0);
    if (!root) return base::Fail(root.error());
    *built.root = std::move(*root);
    built.has_content = true;
    Event doc_end;
    if (auto read = Next(doc_end); !read) return base::Fail(read.error());
    Event after;
    if (auto read = Next(after); !read) return base::Fail(read.error());
    if (after.type() == YAML_DOCUMENT_START_EVENT) {
      Position at = index_.At(OffsetOf(after->start_mark));
      return base::Fail(base::Errorf(
          "line {}, column {}: found a second document; expected a single YAML document", at.line,
          at.column));
    }
    // Linking must come last. While the tree grows, nodes are moved into their parents' vectors,
    // and those vectors reallocate, so a pointer taken earlier would dangle.
    if (auto linked = LinkAliases(*built.root); !linked) return base::Fail(linked.error());
    return built;
  }

 private:
  base::Status Next(Event& event) {
    if (yaml_parser_parse(&parser_, event.get()) != 1) return base::Fail(ParseError());
    return base::Ok();
  }

  // libyaml's lines and columns start at 0, hence the + 1. The context, when there is one, tells
  // what was being read and where it began.
  base::Error ParseError() const {
    if (parser_.problem == nullptr) return base::Error("invalid YAML: the parser stopped without saying why");
    std::string message = fmt::format("line {}, column {}: {}", parser_.problem_mark.line + 1,
                                      parser_.problem_mark.column + 1, parser_.problem);
    if (parser_.context != nullptr) {
      message += fmt::format(" ({} at line {}, column {})", parser_.context,
                             parser_.context_mark.line + 1, parser_.context_mark.column + 1);
    }
    return base::Error(std::move(message));
  }

  // For places where a node must follow. Inside a collection the caller reads the event itself and
  // calls BuildNode, because the event may be the collection's end.
  base::Result<Node> BuildNext(std::size_t lead, int depth) {
    Event event;
    if (auto read = Next(event); !read) return base::Fail(read.error());
    return BuildNode(event, lead, depth);
  }

  // depth is the number of collections around this node. Only a collection adds a level, so a
  // scalar inside the hundredth one is still accepted.
  base::Result<Node> BuildNode(const Event& event, std::size_t lead, int depth) {
    switch (event.type()) {
      case YAML_SCALAR_EVENT: return BuildScalar(event, lead);
      case YAML_ALIAS_EVENT: return BuildAlias(event, lead);
      case YAML_MAPPING_START_EVENT: return BuildMapping(event, lead, depth + 1);
      case YAML_SEQUENCE_START_EVENT: return BuildSequence(event, lead, depth + 1);
      default: break;
    }
    return base::Fail(base::Errorf("unexpected parser event {}", static_cast<int>(event.type())));
  }

  // Called before any child is read, which is what stops the recursion: of 10000 opening brackets,
  // the 101st is refused and the rest are never visited.
  base::Status CheckDepth(const Event& event, int depth) const {
    if (depth <= kMaxDepth) return base::Ok();
    Position at = index_.At(OffsetOf(event->start_mark));
    return base::Fail(base::Errorf("line {}, column {}: exceeded max depth of {}", at.line, at.column,
                                   kMaxDepth));
  }

  // Works out the kind first, then the span. A block scalar's span loses its trailing blanks and
  // line breaks but keeps at least its first character; the decoded value is not trimmed. So "|",
  // "one", "two" and a blank line give a span ending at "two" and the value "one\ntwo\n".
  base::Result<Node> BuildScalar(const Event& event, std::size_t lead) {
    const auto& scalar = event->data.scalar;
    Node node;
    node.lead = lead;
    node.anchor = Text(scalar.anchor);
    node.tag = Text(scalar.tag);
    // Copied by length, since a double-quoted scalar can hold a NUL byte through an escape and
    // Text would stop there.
    node.value.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
    node.scalar_style = StyleOf(scalar.style);
    bool null_tag = ShortTag(node.tag) == kNullTag;
    // Quotes or a tag turn the null reading off: ~ is null, "~" in quotes and !!str ~ are text. An
    // explicit null tag makes the node null whatever its text.
    bool plain_null = node.tag.empty() && node.scalar_style == ScalarStyle::kPlain &&
                      ResolvePlain(node.value) == kNullTag;
    node.kind = null_tag || plain_null ? Kind::kNull : Kind::kScalar;
    std::size_t from = OffsetOf(event->start_mark);
    std::size_t to = OffsetOf(event->end_mark);
    const bool decorated = !node.anchor.empty() || !node.tag.empty();
    if (node.scalar_style == ScalarStyle::kPlain && node.value.empty()) {
      // An empty value sits right after its ":" or "-", or after its tag or anchor.
      if (decorated) {
        from = to;
      } else if (lead != Node::kNoLead) {
        // For "a:" the colon is at offset 1, so the span is [2, 2), the spot where an edit can
        // insert a value.
        from = to = lead + 1;
      }
    } else if (node.scalar_style == ScalarStyle::kLiteral || node.scalar_style == ScalarStyle::kFolded) {
      // The scalar's end takes in the line breaks after its text.
      while (to > from + 1 && std::string_view(" \t\r\n").find(text_[to - 1]) != std::string_view::npos) --to;
    }
    node.start = index_.At(from);
    node.end = index_.At(to);
    return node;
  }

  // alias_target stays null here; Link fills it in.
  base::Result<Node> BuildAlias(const Event& event, std::size_t lead) {
    Node node;
    node.kind = Kind::kAlias;
    node.lead = lead;
    node.value = Text(event->data.alias.anchor);
    node.start = index_.At(OffsetOf(event->start_mark));
    node.end = index_.At(OffsetOf(event->end_mark));
    return node;
  }

  base::Result<Node> BuildMapping(const Event& event, std::size_t lead, int depth) {
    if (auto deep = CheckDepth(event, depth); !deep) return base::Fail(deep.error());
    const auto& mapping = event->data.mapping_start;
    Node node;
    node.kind = Kind::kMapping;
    node.lead = lead;
    node.flow = mapping.style == YAML_FLOW_MAPPING_STYLE;
    node.anchor = Text(mapping.anchor);
    node.tag = Text(mapping.tag);
    std::size_t start = OffsetOf(event->start_mark);
    std::size_t end = start;
    KeyLines key_lines;
    while (true) {
      Event next;
      if (auto read = Next(next); !read) return base::Fail(read.error());
      if (next.type() == YAML_MAPPING_END_EVENT) {
        // Only a flow mapping takes its end from this event, which marks the closing brace. A
        // block mapping has no closing character, so its end comes from its last pair.
        if (node.flow) end = OffsetOf(next->end_mark);
        break;
      }
      auto key = BuildNode(next, Node::kNoLead, depth);
      if (!key) return base::Fail(key.error());
      // The events carry no mark for the colon, so it is looked for in the text. It must be found
      // before the value is built, because an empty value takes its position from it.
      std::size_t colon = ColonAfter(key->end.offset);
      auto value = BuildNext(colon, depth);
      if (!value) return base::Fail(value.error());
      // Must run before the key is moved into the pair below. As the value is already built, an
      // error inside a repeated key's value is reported ahead of the repetition.
      if (auto dup = CheckDuplicate(*key, key_lines); !dup) return base::Fail(dup.error());
      // The earlier of the two, so the mapping's span cannot begin after its first key.
      if (node.pairs.empty()) start = std::min(start, key->start.offset);
      if (!node.flow) end = std::max(key->end.offset, value->end.offset);
      node.pairs.push_back(Pair{std::move(*key), std::move(*value)});
    }
    node.start = index_.At(start);
    node.end = index_.At(end);
    return node;
  }

  base::Result<Node> BuildSequence(const Event& event, std::size_t lead, int depth) {
    if (auto deep = CheckDepth(event, depth); !deep) return base::Fail(deep.error());
    const auto& sequence = event->data.sequence_start;
    Node node;
    node.kind = Kind::kSequence;
    node.lead = lead;
    node.flow = sequence.style == YAML_FLOW_SEQUENCE_STYLE;
    node.anchor = Text(sequence.anchor);
    node.tag = Text(sequence.tag);
    std::size_t start = OffsetOf(event->start_mark);
    std::size_t end = start;
    std::size_t scan_from = start;
    while (true) {
      Event next;
      if (auto read = Next(next); !read) return base::Fail(read.error());
      if (next.type() == YAML_SEQUENCE_END_EVENT) {
        if (node.flow) end = OffsetOf(next->end_mark);
        break;
      }
      std::size_t dash = Node::kNoLead;
      if (!node.flow) {
        // The dash is not in the events either. The search starts where the previous item ended
        // and passes over blanks and comments; a flow sequence has no dashes, so its items keep
        // kNoLead.
        std::size_t at = detail::SkipSpaceAndComments(text_, scan_from);
        if (at < text_.size() && text_[at] == '-') dash = at;
      }
      auto item = BuildNode(next, dash, depth);
      if (!item) return base::Fail(item.error());
      if (!node.flow) end = item->end.offset;
      // Moves past the dash even if the item is empty; otherwise the next search could find the
      // same dash again.
      scan_from = std::max(item->end.offset, dash == Node::kNoLead ? 0 : dash + 1);
      node.items.push_back(std::move(*item));
    }
    node.start = index_.At(start);
    node.end = index_.At(end);
    return node;
  }

  // Gives kNoLead when something else follows the key: in {a, b: c} the scan after a meets a
  // comma.
  std::size_t ColonAfter(std::size_t key_end) const {
    std::size_t at = detail::SkipSpaceAndComments(text_, key_end);
    return at < text_.size() && text_[at] == ':' ? at : Node::kNoLead;
  }

  // The line of every scalar key a mapping has so far, by its text: looking a key up
  // must not scan the earlier ones, or a mapping with many keys takes quadratic time. An
  // ordered map rather than a hash table: the standard string hash has a fixed seed, so
  // a hostile file could be made of keys that all collide.
  using KeyLines = std::map<std::string, int, std::less<>>;

  // Compares decoded text, so a and "a" are the same key. Keys that are collections or aliases are
  // not compared. On success the key's line is recorded for later calls.
  static base::Status CheckDuplicate(const Node& key, KeyLines& key_lines) {
    if (!key.IsScalar()) return base::Ok();
    auto [earlier, added] = key_lines.try_emplace(key.value, key.start.line);
    if (added) return base::Ok();
    return base::Fail(base::Errorf("line {}, column {}: mapping key \"{}\" already defined at line {}",
                                   key.start.line, key.start.column, key.value, earlier->second));
  }

  // Points every alias at the node its anchor names: the latest anchor of that name
  // before it in the text. The tree is at most kMaxDepth deep, so the walk is too.
  base::Status LinkAliases(Node& root) {
    std::map<std::string, const Node*> anchors;
    return Link(root, anchors);
  }

  // Visits nodes in text order, key before value, so a reused anchor name overwrites the earlier
  // one only for the aliases after it. A node's anchor is recorded before its children are
  // visited, so an alias inside its own anchored collection points back at that collection: the
  // linked graph can have cycles.
  base::Status Link(Node& node, std::map<std::string, const Node*>& anchors) {
    if (!node.anchor.empty()) anchors[node.anchor] = &node;
    if (node.kind == Kind::kAlias) {
      auto found = anchors.find(node.value);
      if (found == anchors.end()) {
        return base::Fail(base::Errorf("line {}, column {}: unknown anchor '{}' referenced",
                                       node.start.line, node.start.column, node.value));
      }
      node.alias_target = found->second;
    }
    for (Pair& pair : node.pairs) {
      if (auto linked = Link(pair.key, anchors); !linked) return linked;
      if (auto linked = Link(pair.value, anchors); !linked) return linked;
    }
    for (Node& item : node.items) {
      if (auto linked = Link(item, anchors); !linked) return linked;
    }
    return base::Ok();
  }

  // libyaml counts its marks in characters, after a byte order mark.
  std::size_t OffsetOf(const yaml_mark_t& mark) const { return index_.OffsetOfChar(mark.index + bom_chars_); }

  std::string_view text_;
  TextIndex index_;
  std::size_t bom_chars_;
  yaml_parser_t parser_{};
  bool ready_ = false;
};

}  // namespace

// The Builder is a temporary and is gone before the text is moved. Nodes hold offsets and strings
// of their own, not views, so they stay right once the text has moved into the document.
base::Result<Document> Document::Parse(std::string text) {
  auto built = Builder(text).Run();
  if (!built) return base::Fail(built.error());
  Document doc;
  doc.text_ = std::move(text);
  doc.root_ = std::move(built->root);
  doc.has_content_ = built->has_content;
  return doc;
}

}  // namespace trelm::yaml
