/*
 * Answers questions about a finished node tree without changing it. Find resolves aliases at the
 * root and after each step, so a path may run through them and never ends on a linked alias. The
 * pointers returned point into the tree itself and are good only while it lives.
 */
#include "yaml/node.h"

#include <fmt/format.h>

namespace trelm::yaml {

const Node& Node::Resolved() const {
  const Node* node = this;
  while (node->kind == Kind::kAlias && node->alias_target != nullptr) node = node->alias_target;
  return *node;
}

int Node::IndexOf(std::string_view key) const {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].key.value == key) return static_cast<int>(i);
  }
  return -1;
}

const Node* Node::Get(std::string_view key) const {
  int index = IndexOf(key);
  return index < 0 ? nullptr : &pairs[static_cast<std::size_t>(index)].value;
}

std::string PathText(const Path& path) {
  std::string out;
  for (const PathStep& step : path) {
    if (step.is_key()) {
      if (!out.empty()) out += '.';
      out += step.key();
    } else {
      out += fmt::format("[{}]", step.index());
    }
  }
  return out.empty() ? "(root)" : out;
}

const Node* Find(const Node& root, const Path& path) {
  const Node* node = &root.Resolved();
  for (const PathStep& step : path) {
    if (step.is_key()) {
      if (!node->IsMapping()) return nullptr;
      node = node->Get(step.key());
    } else {
      // A PathStep made from a negative int wraps round to a huge index, so it fails this bound
      // and gives null.
      if (!node->IsSequence() || step.index() >= node->items.size()) return nullptr;
      node = &node->items[step.index()];
    }
    if (node == nullptr) return nullptr;
    node = &node->Resolved();
  }
  return node;
}

}  // namespace trelm::yaml
