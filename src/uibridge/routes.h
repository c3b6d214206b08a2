// The web panel's named methods: the twelve "guardian." methods, each one request on the
// Guardian's local API, and the twenty-two "native." methods the menu-bar application carries
// out. The table is built once and only read afterwards, so any thread may use it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "uibridge/calls.h"
#include "uibridge/params.h"

namespace trelm::uibridge {

using GuardianBuilder = base::Result<GuardianCall> (*)(Params&);
using NativeBuilder = base::Result<NativeCall> (*)(Params&);

struct Route {
  // Parameter name to declared type: "string", "bool", "int", "object", with a trailing "?"
  // when it may be left out.
  std::map<std::string, std::string, std::less<>> params;
  bool native = false;
  GuardianBuilder toGuardian = nullptr;  // set when native is false
  NativeBuilder toNative = nullptr;      // set when native is true
};

const std::map<std::string, Route, std::less<>>& routes();

}  // namespace trelm::uibridge
