// The built-in rule presets: five groups of direct patterns that keep common applications
// reachable outside the tunnel. The table is fixed when the program is built.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::preset {

struct Preset {
  std::string Name;     // the key
  std::string Summary;  // one line for the user; may hold "**" emphasis marks
  std::string Title;
  std::vector<std::string> Direct;   // added as direct rules
  std::vector<std::string> Retired;  // added by earlier versions; recognised and withdrawn only

  // Direct followed by Retired.
  std::vector<std::string> AllDomains() const;
};

// Every preset, sorted by key in byte order; each a copy.
std::vector<Preset> All();

// The preset whose key equals name exactly.
std::optional<Preset> Lookup(std::string_view name);

struct Classified {
  std::map<std::string, std::vector<std::string>> grouped;  // preset key -> rules as written
  std::vector<std::string> custom;                          // rules of no preset, in order
};

// Sorts direct rules into presets by their trimmed, lower-cased form (current and retired
// patterns alike); rules keep their written form and order.
Classified Classify(const std::vector<std::string>& direct_rules);

}  // namespace trelm::preset
