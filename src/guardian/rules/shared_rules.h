// The rules a fleet administrator shares with this Mac, for the rules listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelm::guardian {

struct SharedRulesView {
  std::vector<std::string> direct;
  std::vector<std::string> proxy;
  std::string from;  // the administrator's name
};

// Empty on a Mac that is no fleet member; an unreadable member record is logged and gives
// an empty view too.
SharedRulesView MemberSharedRules(std::string_view config_path);

}  // namespace trelm::guardian
