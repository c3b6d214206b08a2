// "guardian-recovery.json" in a transaction's staging folder: everything a later Guardian
// needs to finish or undo the update after a crash with no memory of the process that started
// it. Written before anything that runs changes, read back strictly, and checked the same way
// whether just built or read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "guardian/barrier/plan.h"
#include "guardian/store/store.h"
#include "guardian/update/fingerprint.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

inline constexpr std::int64_t updateRecoveryDescriptorVersion = 1;
inline constexpr const char* kRecoveryDescriptorName = "guardian-recovery.json";
inline constexpr std::size_t kMaxRecoveryDescriptorBytes = 65536;
inline constexpr const char* kSystemCLIPath = "/usr/local/bin/trelm";
inline constexpr const char* kSystemRuntimeRoot = "/Library/Application Support/trelm/runtime";

struct updateRecoveryDescriptor {
  std::int64_t SchemaVersion = 0;
  std::int64_t GuardianProtocol = 0;
  std::string TransactionID;
  std::string FromVersion;
  std::string ToVersion;
  std::string AssetDigest;
  std::string CLIPath;
  std::string AppPath;
  std::int64_t AppUID = 0;
  std::int64_t AppGID = 0;
  std::string SnapshotPath;
  std::string StagingPath;
  BarrierContext Barrier;
  std::string RuntimeRoot;
  std::string FromRuntimeVersion;
  std::string ToRuntimeVersion;
  bool HadCLI = false;
  bool HadApp = false;
  artifactFingerprint OldCLI;
  artifactFingerprint NewCLI;
  artifactFingerprint OldApp;
  artifactFingerprint NewApp;

  bool operator==(const updateRecoveryDescriptor&) const = default;
};

base::json::Object ToJson(const updateRecoveryDescriptor& descriptor);

// The staging and snapshot folders are the Guardian's own.
bool systemDestinations(const Paths& paths);

// Identity, paths and the fingerprints of what the snapshot holds and what is staged beside
// the command and the bundle; no barrier or runtime fields yet.
base::Result<updateRecoveryDescriptor> buildUpdateRecoveryDescriptorTemplate(const guardianapi::UpdateRequest& request,
                                                                             const Paths& paths,
                                                                             std::string_view app_path,
                                                                             std::int64_t guardian_protocol);

// Every failure below is an update failure without a cause: "update_recovery_metadata_failed",
// or "update_recovery_version_unsupported" for a schema this Guardian does not know.
base::Status validateUpdateRecoveryDescriptorStatic(const updateRecoveryDescriptor& descriptor, const Paths& paths,
                                                    bool system_destinations);
// The static checks, then the barrier context must plan.
base::Status validateUpdateRecoveryDescriptor(const updateRecoveryDescriptor& descriptor, const Paths& paths,
                                              bool system_destinations);
base::Status writeUpdateRecoveryDescriptor(const updateRecoveryDescriptor& descriptor);
// A private, Guardian-owned regular file of at most 65,536 bytes in a private Guardian-owned
// folder, one object with no unknown key at any level and nothing after it.
base::Result<updateRecoveryDescriptor> readUpdateRecoveryDescriptor(std::string_view path);

// The same reading from text already in memory, for the decoder alone.
base::Result<updateRecoveryDescriptor> decodeUpdateRecoveryDescriptor(std::string_view text);

}  // namespace trelm::guardian
