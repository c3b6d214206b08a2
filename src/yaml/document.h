// One YAML document: its original text, the node tree read from it, and edits that splice
// new text into the original so comments, key order, quoting and untouched values stay
// byte for byte. Every edit re-reads the result and checks that it says what was asked,
// else the document is left as it was and the edit fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "yaml/node.h"
#include "yaml/value.h"

namespace trelm::yaml {

class Document {
 public:
  // One entry to remove: the first pair with this key of the mapping at collection, or
  // the item at this index of the sequence at collection.
  struct Removal {
    Path collection;
    std::variant<std::string, std::size_t> entry;
  };

  // Reads exactly one document. Errors carry "line L, column C: " and say what is wrong:
  // syntax, a duplicate mapping key, a second document.
  static base::Result<Document> Parse(std::string text);

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  const std::string& text() const { return text_; }
  // The indentation step of new block collections when the text shows none of its own
  // (two spaces unless set).
  void set_default_indent(std::size_t spaces) { default_indent_ = spaces; }
  // The top node; a null node when the text holds no document (empty, only comments).
  const Node& root() const { return *root_; }
  // False when the text holds no document at all.
  bool has_content() const { return has_content_; }
  const Node* Find(const Path& path) const { return yaml::Find(*root_, path); }

  // Replaces the node at path with value. On a quoted scalar a String value keeps the old
  // quote style. A line comment after the old value stays.
  base::Status Set(const Path& path, const Value& value);
  // Sets the value of key in the mapping at mapping_path: replaced when present, else
  // appended as by AppendKey.
  base::Status SetKey(const Path& mapping_path, std::string_view key, const Value& value);
  // Appends key with value at the end of the mapping at mapping_path, indented like its
  // siblings. A null value there (like "udp:") or an empty "{}" becomes a block mapping.
  base::Status AppendKey(const Path& mapping_path, std::string_view key, const Value& value);
  // Removes the first pair with key and all its lines; comments on other lines stay.
  // The last key of a mapping leaves "{}". Returns false when there was no such key.
  base::Result<bool> RemoveKey(const Path& mapping_path, std::string_view key);
  // Appends an item to the sequence at sequence_path. A null value there or an empty "[]"
  // becomes a block sequence.
  base::Status Append(const Path& sequence_path, const Value& item);
  // Appends several items in one edit.
  base::Status Append(const Path& sequence_path, const std::vector<Value>& items);
  // Inserts an item before index (index == size appends).
  base::Status Insert(const Path& sequence_path, std::size_t index, const Value& item);
  // Inserts several items, in order, before index, in one edit.
  base::Status Insert(const Path& sequence_path, std::size_t index, const std::vector<Value>& items);
  // Removes the item at index with its lines; the last item leaves "[]".
  base::Status Remove(const Path& sequence_path, std::size_t index);
  // Removes all these entries as one edit: one splice of the text and one re-read, so
  // removing many entries costs little more than removing one. Each goes with its lines
  // as RemoveKey and Remove take them; a collection left with no entries becomes "{}"
  // or "[]". A missing entry, or an entry inside another one being removed, fails.
  base::Status RemoveAll(const std::vector<Removal>& removals);

 private:
  Document() = default;

  std::string text_;
  std::unique_ptr<Node> root_;
  bool has_content_ = false;
  std::size_t default_indent_ = 2;
};

}  // namespace trelm::yaml
