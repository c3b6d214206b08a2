// An update the Guardian was handing over when it stopped: while its journal says the update
// ends on the version it came from (its barrier stood, its new version was being activated,
// or it was rolling back), every command and the Guardian's own start run that version, the
// one that wrote the journal and can finish its rollback, instead of a new version that may
// not run at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/sys.h"

namespace trelm::bridge {

inline constexpr std::string_view kUpdateJournal = "/var/lib/trelm/update/transaction.json";
// Far more than any journal; a larger file is no journal of ours.
inline constexpr std::size_t kMaxJournalBytes = 64 << 10;

// The journal's "from_version" when its "phase" is "barrier_active", "activating",
// "rolling_back" or "rolled_back"; none for any other phase or text.
std::optional<std::string> VersionToRollBackTo(std::string_view journal);

// The journal at `path` when it and every folder on its way are root's and writable by
// nobody else, and it is a regular file of at most kMaxJournalBytes; none otherwise (also
// when this user cannot read it).
std::optional<std::string> ReadRootsJournal(const Sys& sys, const std::string& path);

}  // namespace trelm::bridge
