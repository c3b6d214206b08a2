// The note an update leaves in the staging folder while it installs a runtime version that was
// not there before: until the recovery descriptor and the journal exist, it is the only record
// that the version is that update's own work, so a start-up that finds no journal can remove
// what a Guardian killed in the middle of preparing left in the runtime root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelm::guardian {

// ".runtime-" + the transaction ID, directly in the staging folder.
inline constexpr std::string_view kRuntimeVersionMarkPrefix = ".runtime-";
std::string runtimeVersionMarkName(std::string_view transaction_id);
// Records `version` for the transaction, replacing an earlier note; nothing is recorded while
// the staging folder is not a private folder of root's, and a failure leaves the version for
// the next collection of unused versions, as without a note.
void markRuntimeVersion(std::string_view staging, std::string_view transaction_id, std::string_view version);
void dropRuntimeVersionMark(std::string_view staging, std::string_view transaction_id);
// The version the note in the open staging folder records: only from a private regular file
// of the Guardian's holding a valid version name.
std::optional<std::string> markedRuntimeVersion(int staging_fd, std::string_view transaction_id);

}  // namespace trelm::guardian
