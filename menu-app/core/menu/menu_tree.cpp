/*
 * Turns a menu tree into two strings: a compact signature for telling two trees apart, and an
 * indented text that a person can read. Both are recursive walks, depth first and in item order,
 * that share the words for kinds and tones and keep no state between calls. Each walk names the
 * fields it writes, so a field added to MenuNode shows up in neither string until it is added
 * here.
 */
#include "core/menu/menu_tree.h"

#include "base/quote.h"

namespace trelm::menu {
namespace {

// Set between fields so that neighbours cannot run together: title "ab" with an empty selector
// differs from title "a" with selector "b". Empty fields get their separator too, which keeps
// positions fixed.
constexpr char kUnit = '\x1f';

const char* toneText(const std::optional<NoticeTone>& tone) {
  if (!tone) return "none";
  switch (*tone) {
    case NoticeTone::bad:
      return "bad";
    case NoticeTone::warn:
      return "warn";
    case NoticeTone::info:
      break;
  }
  return "info";
}

// Declared ahead because the two signature functions call each other, one level of children at a
// time.
std::string nodesSignature(const std::vector<MenuNode>& nodes);

std::string nodeSignature(const MenuNode& node) {
  // Separators are all alike here, whatever their other fields hold.
  if (node.kind == MenuNodeKind::separator) return "---";
  std::string out = menuNodeKindText(node.kind);
  for (const std::string* part :
       {&node.title, &node.selector, &node.symbol, &node.cardKind, &node.detail,
        &node.shortLabel}) {
    out += kUnit;
    out += *part;
  }
  out += kUnit;
  out += node.enabled ? "on" : "off";
  out += kUnit;
  out += node.checked ? "checked" : "";
  out += kUnit;
  out += toneText(node.tone);
  // These fields count for the switch alone; a subtitle set on another kind leaves the signature
  // as it was.
  if (node.kind == MenuNodeKind::protectionSwitch) {
    out += kUnit;
    out += node.isOn ? "isOn" : "isOff";
    out += kUnit;
    // The prefix keeps an empty subtitle, "subtitle:", apart from a missing one.
    out += node.subtitle ? "subtitle:" + *node.subtitle : "no subtitle";
    out += kUnit;
    out += node.subtitleIsBad ? "bad" : "";
  }
  if (!node.children.empty()) out += "[" + nodesSignature(node.children) + "]";
  return out;
}

std::string nodesSignature(const std::vector<MenuNode>& nodes) {
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += '\n';
    out += nodeSignature(nodes[i]);
  }
  return out;
}

void appendText(const std::vector<MenuNode>& nodes, int depth, std::string& out) {
  for (const auto& node : nodes) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += menuNodeKindText(node.kind);
    // A separator's line is just its kind. For other nodes, optional parts are left out when
    // empty, which keeps the lines short.
    if (node.kind != MenuNodeKind::separator) {
      out += ' ' + base::Quote(node.title);
      out += node.enabled ? " enabled" : " disabled";
      out += std::string(" tone=") + toneText(node.tone);
      if (node.kind == MenuNodeKind::protectionSwitch) {
        out += node.isOn ? " on" : " off";
        if (node.subtitle) out += " subtitle=" + base::Quote(*node.subtitle);
        if (node.subtitleIsBad) out += " subtitle-bad";
      }
      if (!node.cardKind.empty()) out += " card=" + node.cardKind;
      if (!node.detail.empty()) out += " detail=" + base::Quote(node.detail);
      if (!node.shortLabel.empty()) out += " label=" + base::Quote(node.shortLabel);
      if (!node.selector.empty()) out += " action=" + node.selector;
      if (!node.symbol.empty()) out += " symbol=" + node.symbol;
      if (node.checked) out += " checked";
    }
    out += '\n';
    // The indent is two spaces per level, so a grandchild of a top-level item starts after four.
    // An empty list of children ends the recursion.
    appendText(node.children, depth + 1, out);
  }
}

}  // namespace

const char* menuNodeKindText(MenuNodeKind kind) {
  switch (kind) {
    case MenuNodeKind::headline:
      return "headline";
    case MenuNodeKind::text:
      return "text";
    case MenuNodeKind::info:
      return "info";
    case MenuNodeKind::notice:
      return "notice";
    case MenuNodeKind::protectionSwitch:
      return "switch";
    case MenuNodeKind::action:
      return "action";
    case MenuNodeKind::quit:
      return "quit";
    case MenuNodeKind::card:
      return "card";
    case MenuNodeKind::submenu:
      return "submenu";
    case MenuNodeKind::separator:
      // There is no default label, so a compiler can warn when a new kind is not handled.
      break;
  }
  return "separator";
}

std::string menuSignature(const MenuTree& tree) { return nodesSignature(tree.items); }

std::string menuTreeText(const MenuTree& tree) {
  std::string out;
  appendText(tree.items, 0, out);
  return out;
}

}  // namespace trelm::menu
