// Routes added with -ifscope IF live in a routing table of their own per interface, which a
// policy rule consults for traffic bound to IF (SO_BINDTODEVICE), ahead of the main table:
// the Linux form of macOS's interface-scoped routes.
#pragma once

#include <string>

namespace trelm::standin {

inline constexpr int kScopedTableBase = 1000;

inline int ScopedTable(int interface_index) { return kScopedTableBase + interface_index; }
inline std::string ScopedTableName(int interface_index) {
  return std::to_string(ScopedTable(interface_index));
}

}  // namespace trelm::standin
