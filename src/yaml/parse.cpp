// Builds the node tree from libfyaml's event stream. libfyaml is the parser only: the
// spans it reports are turned into our own byte spans, and the checks it leaves to the
// caller in event mode (duplicate keys, a single document) are made here.
#include <libfyaml.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "yaml/document.h"
#include "yaml/scalar.h"
#include "yaml/text_index.h"

namespace trelm::yaml {
namespace {

using detail::TextIndex;

struct DiagDeleter {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserDeleter {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

std::string TokenText(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text == nullptr ? std::string() : std::string(text, length);
}

ScalarStyle StyleOf(fy_token* token) {
  switch (fy_token_scalar_style(token)) {
    case FYSS_SINGLE_QUOTED: return ScalarStyle::kSingleQuoted;
    case FYSS_DOUBLE_QUOTED: return ScalarStyle::kDoubleQuoted;
    case FYSS_LITERAL: return ScalarStyle::kLiteral;
    case FYSS_FOLDED: return ScalarStyle::kFolded;
    default: return ScalarStyle::kPlain;
  }
}

class Builder {
 public:
  Builder(std::string_view text, fy_parser* parser, fy_diag* diag)
      : text_(text), index_(text), parser_(parser), diag_(diag) {}

  struct Built {
    std::unique_ptr<Node> root;
    bool has_content = false;
  };

  base::Result<Built> Run() {
    auto stream = Next();
    if (!stream) return base::Fail(stream.error());
    auto first = Next();
    if (!first) return base::Fail(first.error());
    Built built;
    built.root = std::make_unique<Node>();
    if ((*first)->type == FYET_STREAM_END) return built;
    auto content = Next();
    if (!content) return base::Fail(content.error());
    auto root = BuildNode(std::move(*content), Node::kNoLead);
    if (!root) return base::Fail(root.error());
    *built.root = std::move(*root);
    built.has_content = true;
    auto doc_end = Next();
    if (!doc_end) return base::Fail(doc_end.error());
    auto after = Next();
    if (!after) return base::Fail(after.error());
    if ((*after)->type == FYET_DOCUMENT_START) {
      Position at = index_.At(DocumentStartOffset(after->get()));
      return base::Fail(base::Errorf(
          "line {}, column {}: found a second document; expected a single YAML document", at.line,
          at.column));
    }
    if (auto linked = LinkAliases(*built.root); !linked) return base::Fail(linked.error());
    return built;
  }

 private:
  struct EventDeleter {
    fy_parser* parser;
    void operator()(fy_event* event) const { fy_parser_event_free(parser, event); }
  };
  using Event = std::unique_ptr<fy_event, EventDeleter>;

  base::Result<Event> Next() {
    fy_event* event = fy_parser_parse(parser_);
    if (event == nullptr) return base::Fail(ParseError());
    return Event(event, EventDeleter{parser_});
  }

  base::Error ParseError() const {
    void* iter = nullptr;
    for (fy_diag_error* err = fy_diag_errors_iterate(diag_, &iter); err != nullptr;
         err = fy_diag_errors_iterate(diag_, &iter)) {
      if (err->type == FYET_ERROR) {
        return base::Errorf("line {}, column {}: {}", err->line, err->column, err->msg);
      }
    }
    return base::Error("invalid YAML: the parser stopped without saying why");
  }

  std::size_t DocumentStartOffset(fy_event* event) const {
    const fy_mark* mark = fy_event_start_mark(event);
    return mark == nullptr ? text_.size() : mark->input_pos;
  }

  static const fy_mark* MarkOf(fy_token* token, bool end) {
    if (token == nullptr) return nullptr;
    return end ? fy_token_end_mark(token) : fy_token_start_mark(token);
  }

  // Where the node's own decorations (anchor, tag) begin, if any.
  std::size_t DecorationStart(fy_event* event, std::size_t fallback) const {
    std::size_t start = fallback;
    if (const fy_mark* mark = MarkOf(fy_event_get_anchor_token(event), false)) {
      std::size_t at = mark->input_pos;
      if (at > 0 && text_[at - 1] == '&') --at;
      start = std::min(start, at);
    }
    if (const fy_mark* mark = MarkOf(fy_event_get_tag_token(event), false)) {
      start = std::min(start, mark->input_pos);
    }
    return start;
  }

  void Decorate(fy_event* event, Node& node) const {
    node.anchor = TokenText(fy_event_get_anchor_token(event));
    if (fy_token* tag = fy_event_get_tag_token(event)) node.tag = TokenText(tag);
  }

  // An empty scalar has no marks: it sits right after its ":" or "-".
  std::size_t EmptyAt(fy_event* event, std::size_t lead) const {
    std::size_t at = lead == Node::kNoLead ? 0 : lead + 1;
    if (fy_event_get_anchor_token(event) != nullptr || fy_event_get_tag_token(event) != nullptr) {
      const fy_mark* mark = MarkOf(fy_event_get_tag_token(event), true);
      if (mark == nullptr) mark = MarkOf(fy_event_get_anchor_token(event), true);
      if (mark != nullptr) at = mark->input_pos;
    }
    return at;
  }

  base::Result<Node> BuildNode(Event event, std::size_t lead) {
    switch (event->type) {
      case FYET_SCALAR: return BuildScalar(event.get(), lead);
      case FYET_ALIAS: return BuildAlias(event.get(), lead);
      case FYET_MAPPING_START: return BuildMapping(event.get(), lead);
      case FYET_SEQUENCE_START: return BuildSequence(event.get(), lead);
      default: break;
    }
    return base::Fail(base::Errorf("unexpected parser event {}", fy_event_type_get_text(event->type)));
  }

  base::Result<Node> BuildScalar(fy_event* event, std::size_t lead) {
    Node node;
    node.lead = lead;
    Decorate(event, node);
    fy_token* token = event->scalar.value;
    node.value = TokenText(token);
    node.scalar_style = StyleOf(token);
    bool null_tag = ShortTag(node.tag) == kNullTag;
    bool plain_null = node.tag.empty() && node.scalar_style == ScalarStyle::kPlain &&
                      ResolvePlain(node.value) == kNullTag;
    node.kind = null_tag || plain_null ? Kind::kNull : Kind::kScalar;
    const fy_mark* start = fy_event_start_mark(event);
    const fy_mark* end = fy_event_end_mark(event);
    std::size_t from;
    std::size_t to;
    if (start == nullptr || end == nullptr) {
      from = to = EmptyAt(event, lead);
    } else {
      from = start->input_pos;
      to = end->input_pos;
      switch (node.scalar_style) {
        case ScalarStyle::kSingleQuoted:
        case ScalarStyle::kDoubleQuoted:
          from = from > 0 ? from - 1 : 0;
          to = std::min(to + 1, text_.size());
          break;
        case ScalarStyle::kLiteral:
        case ScalarStyle::kFolded:
          from = BlockIndicator(lead, from);
          while (to > from + 1 && std::string_view(" \t\r\n").find(text_[to - 1]) != std::string_view::npos) --to;
          break;
        case ScalarStyle::kPlain: break;
      }
      from = DecorationStart(event, from);
    }
    node.start = index_.At(from);
    node.end = index_.At(to);
    return node;
  }

  // libfyaml puts a block scalar's start at its content; the node begins at "|" or ">".
  std::size_t BlockIndicator(std::size_t lead, std::size_t content) const {
    std::size_t from = lead == Node::kNoLead ? LineStartOfPreviousLine(content) : lead + 1;
    for (std::size_t i = from; i < content; ++i) {
      if (text_[i] == '|' || text_[i] == '>') return i;
      if (text_[i] == '#') break;
    }
    return content;
  }

  std::size_t LineStartOfPreviousLine(std::size_t offset) const {
    std::size_t line = detail::LineStart(text_, offset);
    return line == 0 ? 0 : detail::LineStart(text_, line - 1);
  }

  base::Result<Node> BuildAlias(fy_event* event, std::size_t lead) {
    Node node;
    node.kind = Kind::kAlias;
    node.lead = lead;
    node.value = TokenText(event->alias.anchor);
    const fy_mark* start = fy_event_start_mark(event);
    const fy_mark* end = fy_event_end_mark(event);
    std::size_t from = start ? start->input_pos : 0;
    if (from > 0 && text_[from - 1] == '*') --from;
    node.start = index_.At(from);
    node.end = index_.At(end ? end->input_pos : from);
    return node;
  }

  base::Result<Node> BuildMapping(fy_event* event, std::size_t lead) {
    Node node;
    node.kind = Kind::kMapping;
    node.lead = lead;
    node.flow = fy_event_get_node_style(event) == FYNS_FLOW;
    Decorate(event, node);
    const fy_mark* start_mark = fy_event_start_mark(event);
    std::size_t start = start_mark ? start_mark->input_pos : 0;
    std::size_t end = start;
    while (true) {
      auto next = Next();
      if (!next) return base::Fail(next.error());
      if ((*next)->type == FYET_MAPPING_END) {
        const fy_mark* end_mark = fy_event_end_mark(next->get());
        if (node.flow && end_mark != nullptr) end = end_mark->input_pos;
        break;
      }
      auto key = BuildNode(std::move(*next), Node::kNoLead);
      if (!key) return base::Fail(key.error());
      std::size_t colon = ColonAfter(key->end.offset);
      auto value_event = Next();
      if (!value_event) return base::Fail(value_event.error());
      auto value = BuildNode(std::move(*value_event), colon);
      if (!value) return base::Fail(value.error());
      if (auto dup = CheckDuplicate(node, *key); !dup) return base::Fail(dup.error());
      if (node.pairs.empty()) start = std::min(start, key->start.offset);
      if (!node.flow) end = std::max(key->end.offset, value->end.offset);
      node.pairs.push_back(Pair{std::move(*key), std::move(*value)});
    }
    node.start = index_.At(DecorationStart(event, start));
    node.end = index_.At(end);
    return node;
  }

  base::Result<Node> BuildSequence(fy_event* event, std::size_t lead) {
    Node node;
    node.kind = Kind::kSequence;
    node.lead = lead;
    node.flow = fy_event_get_node_style(event) == FYNS_FLOW;
    Decorate(event, node);
    const fy_mark* start_mark = fy_event_start_mark(event);
    std::size_t start = start_mark ? start_mark->input_pos : 0;
    std::size_t end = start;
    std::size_t scan_from = start;
    while (true) {
      auto next = Next();
      if (!next) return base::Fail(next.error());
      if ((*next)->type == FYET_SEQUENCE_END) {
        const fy_mark* end_mark = fy_event_end_mark(next->get());
        if (node.flow && end_mark != nullptr) end = end_mark->input_pos;
        break;
      }
      std::size_t dash = Node::kNoLead;
      if (!node.flow) {
        std::size_t at = detail::SkipSpaceAndComments(text_, scan_from);
        if (at < text_.size() && text_[at] == '-') dash = at;
      }
      auto item = BuildNode(std::move(*next), dash);
      if (!item) return base::Fail(item.error());
      if (!node.flow) end = item->end.offset;
      scan_from = std::max(item->end.offset, dash == Node::kNoLead ? 0 : dash + 1);
      node.items.push_back(std::move(*item));
    }
    node.start = index_.At(DecorationStart(event, start));
    node.end = index_.At(end);
    return node;
  }

  std::size_t ColonAfter(std::size_t key_end) const {
    std::size_t at = detail::SkipSpaceAndComments(text_, key_end);
    return at < text_.size() && text_[at] == ':' ? at : Node::kNoLead;
  }

  base::Status CheckDuplicate(const Node& mapping, const Node& key) const {
    if (!key.IsScalar()) return base::Ok();
    for (const Pair& pair : mapping.pairs) {
      if (pair.key.IsScalar() && pair.key.value == key.value) {
        return base::Fail(base::Errorf("line {}, column {}: mapping key \"{}\" already defined at line {}",
                                       key.start.line, key.start.column, key.value,
                                       pair.key.start.line));
      }
    }
    return base::Ok();
  }

  // Points every alias at the node its anchor names: the latest anchor of that name
  // before it in the text.
  base::Status LinkAliases(Node& root) {
    std::map<std::string, const Node*> anchors;
    return Link(root, anchors);
  }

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

  std::string_view text_;
  TextIndex index_;
  fy_parser* parser_;
  fy_diag* diag_;
};

}  // namespace

base::Result<Document> Document::Parse(std::string text) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return base::Fail(base::Error("cannot create the YAML diagnostics"));
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG |
                                              FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return base::Fail(base::Error("cannot create the YAML parser"));
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return base::Fail(base::Error("cannot hand the text to the YAML parser"));
  }
  Builder builder(text, parser.get(), diag.get());
  auto built = builder.Run();
  if (!built) return base::Fail(built.error());
  Document doc;
  doc.text_ = std::move(text);
  doc.root_ = std::move(built->root);
  doc.has_content_ = built->has_content;
  return doc;
}

}  // namespace trelm::yaml
