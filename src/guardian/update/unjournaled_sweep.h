// What an update leaves when its Guardian dies while preparing it, before the hand-over's first
// journal write: side entries beside the launcher and the bundle, the snapshot and staging
// folders and a runtime version; and what a closing cut short after the staging folder went
// leaves of a journaled one (a runtime note, a transaction folder set aside for removal). With
// no journal no recovery ever looks at them, so the start-up that finds no journal, or that
// settled the one it found, removes them, but only what is provably the Guardian's own
// work: side entries whose identity the transaction recorded in its private staging folder,
// transaction folders that are private folders of root's, and a runtime version that was not
// there before the update installed it and that `current` does not name. Anything else under
// those names is left as it is and logged.
#pragma once

#include <string>

#include "guardian/store/store.h"

namespace trelm::guardian {

struct unjournaledSweepFolders {
  std::string runtimeRoot;
  // Where the launcher and the bundle live.
  std::string commandFolder;
  std::string bundleFolder;
};

void sweepUnjournaledUpdates(const Paths& paths, const unjournaledSweepFolders& folders);

// A preparer whose updates can leave such remains; the start-up recovery runs it only when
// no journal exists, or once none does.
class unjournaledUpdateSweeper {
 public:
  virtual ~unjournaledUpdateSweeper() = default;
  virtual void SweepUnjournaledUpdates(const Paths& paths) = 0;
};

}  // namespace trelm::guardian
