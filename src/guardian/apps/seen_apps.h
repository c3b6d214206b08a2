// The book of applications the Guardian has seen ("seen-apps.json"): when each application
// name first appeared in the long applications view, so the view can name the ones that are
// new. The first run of the system records every name it is shown with time 0, so nothing
// that was already there is reported new.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace trelm::guardian {

inline constexpr std::string_view defaultSeenAppsPath = "/var/lib/trelm/seen-apps.json";
inline constexpr std::size_t maxSeenApps = 4096;
inline constexpr auto seenAppsNewFor = std::chrono::seconds(600);
// Every name of a full book with room for long escaped names; a larger file is no book.
inline constexpr std::size_t maxSeenAppsFileBytes = maxSeenApps * 2048;

class seenApps {
 public:
  seenApps(std::string path, base::Clock& clock);

  // Records the names not yet in the book and returns, sorted, the names of this call that
  // were first seen within the last 10 minutes. A file that cannot be parsed is logged once
  // and the book starts over as on a first run; the next write replaces the file.
  base::Result<std::vector<std::string>> observe(const std::vector<std::string>& names);

 private:
  // Reads the file into the book; true for a first run (no file, or one set aside).
  base::Result<bool> loadLocked();
  base::Status writeLocked() const;

  std::mutex mu_;
  const std::string path_;
  base::Clock& now_;
  bool loaded_ = false;
  // The file on disk is damaged: it is not read again, and the book runs as a first run
  // until a write replaces it.
  bool setAside_ = false;
  std::map<std::string, std::int64_t> firstSeen_;
};

}  // namespace trelm::guardian
