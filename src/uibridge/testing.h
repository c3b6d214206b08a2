// Runs a method of the table on parameters written as one JSON object, as a page sends them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "uibridge/routes.h"

namespace trelm::uibridge {

inline const Route& RouteOf(std::string_view method) {
  const auto found = routes().find(method);
  EXPECT_NE(found, routes().end()) << method;
  return found->second;
}

inline base::Result<GuardianCall> CallGuardian(std::string_view method, std::string_view params) {
  Params p(ParseMembers(params).value());
  return RouteOf(method).toGuardian(p);
}

inline base::Result<NativeCall> CallNative(std::string_view method, std::string_view params) {
  Params p(ParseMembers(params).value());
  return RouteOf(method).toNative(p);
}

// The refusal's message, or "(built)" when the call was built.
template <typename T>
std::string Refusal(const base::Result<T>& result) {
  return result ? "(built)" : result.error().message();
}

inline void PrintTo(const GuardianCall& c, std::ostream* out) {
  *out << c.method << " " << c.path << " body=" << c.body << " timeout=" << base::FormatDuration(c.timeout)
       << " changes=" << c.changesSettings;
}

}  // namespace trelm::uibridge
