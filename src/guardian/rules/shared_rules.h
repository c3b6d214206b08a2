// The rules a fleet administrator shares with this Mac, for the rules listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::guardian {

struct SharedRulesView {
  std::vector<std::string> direct;
  std::vector<std::string> proxy;
  std::string from;  // the administrator's name
};

// The administrator's name a fleet member record's bytes hold ("" when it names none); the
// record must be a JSON object.
base::Result<std::string> MemberRecordAdmin(std::string_view bytes);

// Empty on a Mac that is no fleet member; an unreadable member record is logged and gives
// an empty view too.
SharedRulesView MemberSharedRules(std::string_view config_path);

}  // namespace trelm::guardian
