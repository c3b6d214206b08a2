// Exit statuses of the protection commands besides 0 and 1, so scripts can tell why a wait
// ended without reading the message.
#pragma once

namespace trelm::cli {

// Protection went off (someone else turned it off) while `up` waited for it.
inline constexpr int kExitProtectionOff = 3;
// The kill switch holds, and the Guardian has stopped trying to bring protection up.
inline constexpr int kExitBlocked = 4;
// The Guardian gave no outcome within the wait's overall limit.
inline constexpr int kExitWaitTimedOut = 5;
// Another recovery replaced the one `reconnect` followed.
inline constexpr int kExitRecoveryReplaced = 6;

}  // namespace trelm::cli
