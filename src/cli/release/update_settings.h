// Where this build looks for releases and the one key that may sign them: values of the
// build, next to its version, never read from the machine at run time.
#pragma once

#include <string>

namespace trelm::cli {

struct updateSettings {
  // An HTTPS address whose path ends in "/releases".
  std::string release_base;
  // The Ed25519 public key as standard base64; empty in a build made without one, which
  // then refuses every manifest.
  std::string public_key;
  // The CA certificates to trust for the release site; empty: the system's trust store.
  std::string ca_file;
};

// Defined by a generated file of the build (cmake/update_settings.cmake).
const updateSettings& builtUpdateSettings();

}  // namespace trelm::cli
