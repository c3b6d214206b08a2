// Fingerprints of installed artifacts: the kind and a SHA-256 over the relative names,
// permission bits, kinds, sizes and contents of everything in a file or folder tree, without
// the artifact's own name, so a bundle staged under a side name and the same bundle renamed
// into place match. A recovering Guardian moves or removes only what matches a fingerprint it
// recorded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::guardian {

struct artifactFingerprint {
  std::string Kind;  // "file" or "directory"
  std::string SHA256;

  // A known kind and 64 hexadecimal digits of either case; the zero fingerprint is not.
  bool valid() const;
  bool operator==(const artifactFingerprint&) const = default;
};

base::json::Object ToJson(const artifactFingerprint& fingerprint);

struct optionalFingerprint {
  artifactFingerprint fingerprint;
  bool exists = false;
};

// `name` (one entry name) through the folder handle `dir_fd`, never following a link: a link
// or special file anywhere is "update_artifact_unsafe", a file replaced between its status
// and its opening "update_artifact_changed"; other failures are the system's.
base::Result<artifactFingerprint> fingerprintArtifactAt(int dir_fd, std::string_view name);
// A missing entry is (zero, not existing) without a failure.
base::Result<optionalFingerprint> optionalFingerprintAt(int dir_fd, std::string_view name);
// The last element of `path` through a handle on its folder.
base::Result<artifactFingerprint> fingerprintArtifact(std::string_view path);
// A missing folder or entry is (zero, not existing) without a failure.
base::Result<optionalFingerprint> fingerprintOptionalArtifact(std::string_view path);

namespace detail {
// Called with a file's relative name between its status query and its opening, so tests can
// swap the file there.
extern std::function<void(std::string_view relative)> before_fingerprint_open;
}  // namespace detail

}  // namespace trelm::guardian
