// The status-item menu as a toolkit-neutral tree: what each item is, says and does. Renderers
// only draw it; the signature says whether a new tree differs from the one shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trelm::menu {

enum class MenuNodeKind {
  headline,          // a disabled item in the semibold font
  text,              // a disabled plain item
  info,              // a disabled "{0}: {1}" item
  notice,            // a notice card with a tone
  protectionSwitch,  // the "Protection" row: on or off, with a subtitle
  action,            // an item with a selector and a symbol
  quit,              // "Quit trelm…", key equivalent "q"
  card,              // a live card, the toolbar or the settings card
  submenu,           // an item that only opens its children
  separator,
};

enum class NoticeTone { bad, warn, info };

struct MenuNode {
  MenuNodeKind kind = MenuNodeKind::text;
  std::string title;  // localized
  bool enabled = false;
  bool checked = false;
  std::optional<NoticeTone> tone;  // notices, and cards that carry one
  std::string selector;            // the action answered by the application object
  std::string symbol;              // SF Symbols name
  // The protection switch.
  bool isOn = false;
  std::optional<std::string> subtitle;
  bool subtitleIsBad = false;
  // A card: which card, and the one line of facts it shows.
  std::string cardKind;
  std::string detail;
  std::string shortLabel;  // a toolbar tool's label
  std::vector<MenuNode> children;
  bool operator==(const MenuNode&) const = default;
};

struct MenuTree {
  std::vector<MenuNode> items;
  bool operator==(const MenuTree&) const = default;
};

// Changes whenever anything visible or actionable in the tree changes.
std::string menuSignature(const MenuTree& tree);

// One node a line: two spaces of indent per submenu level, the kind, the quoted title, the
// enabled flag and the tone, then what else the node carries.
std::string menuTreeText(const MenuTree& tree);

const char* menuNodeKindText(MenuNodeKind kind);

}  // namespace trelm::menu
