// The server host routes the barrier moved onto its own gateway, each with the change that
// puts it back. The record is kept on disk when it has a path, so a Guardian started after a
// crash still gives the user's route back when it takes the barrier down.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "guardian/barrier/plan.h"

namespace trelm::guardian {

inline constexpr std::string_view kMovedRoutesPath = "/var/lib/trelm/barrier-moved-routes";

class MovedRoutes {
 public:
  // An empty path keeps the record in memory only. A file that cannot be read, or a line that
  // is not a route change of the barrier's own form, is logged and left out.
  explicit MovedRoutes(std::string path);

  bool Contains(const std::string& prefix) const;
  // Records the first restore of `prefix`; the file is replaced atomically before it returns.
  void Remember(const std::string& prefix, Command restore);
  std::optional<Command> Take(const std::string& prefix);

 private:
  void Load();
  void SaveLocked() const;

  std::string path_;
  mutable std::mutex mu_;
  // By server prefix: the change that puts back the route Install moved.
  std::map<std::string, Command> restore_;
};

// The text form, one "prefix<TAB>arguments" line per route; exposed for tests.
std::string FormatMovedRoutes(const std::map<std::string, Command>& routes);
std::map<std::string, Command> ParseMovedRoutes(std::string_view text);

}  // namespace trelm::guardian
