// What a web-panel method builds: one request on the Guardian's local API, or one call the
// menu-bar application carries out itself.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/duration.h"

namespace trelm::uibridge {

struct GuardianCall {
  std::string method;  // "GET" or "POST"
  std::string path;    // with its query, where there is one
  std::string body;    // the JSON body of a POST; empty for GET
  base::Duration timeout{0};  // 0: the caller's default
  bool changesSettings = false;  // the call changes rules or servers
  bool operator==(const GuardianCall&) const = default;
};

// A builder fills only its own method's fields and leaves Method to whoever carries it out.
struct NativeCall {
  std::string Method;
  std::string Path;
  std::string Page;
  std::string Highlight;
  std::string Text;
  std::string Person;
  std::string Device;
  std::string For;
  std::string Name;
  std::optional<std::map<std::string, std::string>> SSH;  // server name to SSH target
  std::string Window;
  bool On = false;
  std::string Language;
  std::string Action;
  std::string Item;
  std::string Bundle;
  bool operator==(const NativeCall&) const = default;
};

}  // namespace trelm::uibridge
