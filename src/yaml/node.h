// The node tree of one YAML document, with every node's place in the original text, so
// that edits can splice new bytes in exactly where the old ones stood.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::yaml {

// A place in the text: byte offset, and 1-based line and column (columns count
// characters, not bytes).
struct Position {
  std::size_t offset = 0;
  int line = 1;
  int column = 1;
};

enum class Kind {
  kNull,      // a plain scalar that reads as null ("", "~", "null", "Null", "NULL"), untagged
  kScalar,
  kMapping,
  kSequence,
  kAlias,     // "*name"; target() is the anchored node
};

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct Pair;

struct Node {
  static constexpr std::size_t kNoLead = static_cast<std::size_t>(-1);

  Kind kind = Kind::kNull;
  ScalarStyle scalar_style = ScalarStyle::kPlain;  // scalars and nulls
  bool flow = false;                                // collections: "[...]" / "{...}"
  std::string tag;     // resolved tag as written ("tag:yaml.org,2002:str" for "!!str"); empty when none
  std::string anchor;  // "&name" without the "&"
  std::string value;   // scalars: the decoded text; aliases: the anchor name
  // [start, end) in the text: from the node's tag or anchor to its last byte. A block
  // scalar ends at its last non-blank character; a block collection at its last child's
  // end; an empty value is a zero-length span right after its ":" or "-".
  Position start;
  Position end;
  // Offset of the ":" (mapping values) or "-" (block sequence items) that introduces
  // this node, or kNoLead.
  std::size_t lead = kNoLead;
  std::vector<Pair> pairs;  // mappings, in file order
  std::vector<Node> items;  // sequences, in file order
  const Node* alias_target = nullptr;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar || kind == Kind::kNull; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  // The node an alias stands for; the node itself otherwise.
  const Node& Resolved() const;
  // The value of the first pair whose key text equals key (byte for byte), or null.
  const Node* Get(std::string_view key) const;
  // Index of that pair, or -1.
  int IndexOf(std::string_view key) const;
};

struct Pair {
  Node key;
  Node value;
};

// One step of a path from the root: a mapping key (first pair with that exact text) or a
// sequence index.
class PathStep {
 public:
  PathStep(const char* key) : key_(key), is_key_(true) {}
  PathStep(std::string key) : key_(std::move(key)), is_key_(true) {}
  PathStep(std::string_view key) : key_(key), is_key_(true) {}
  PathStep(int index) : index_(static_cast<std::size_t>(index)) {}
  PathStep(std::size_t index) : index_(index) {}

  bool is_key() const { return is_key_; }
  const std::string& key() const { return key_; }
  std::size_t index() const { return index_; }

 private:
  std::string key_;
  std::size_t index_ = 0;
  bool is_key_ = false;
};

using Path = std::vector<PathStep>;

// "rules[0].direct" style text of a path, for messages.
std::string PathText(const Path& path);

// The node at path under root (aliases followed), or null.
const Node* Find(const Node& root, const Path& path);

}  // namespace trelm::yaml
