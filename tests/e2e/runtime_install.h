// A program installed as one version of the runtime the product's way: its bytes as the
// version's "trelm" with a release record whose digest matches them.
#pragma once

#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "base/file.h"
#include "release/release.h"
#include "runtimedir/runtimedir.h"

namespace trelm::e2e {

inline base::Status InstallRuntimeVersion(const std::string& root, const std::string& program,
                                          const std::string& version) {
  auto bytes = base::ReadFile(program);
  if (!bytes) return base::Fail(bytes.error());
  runtimedir::Payload payload{.CLI = *bytes,
                              .Info = {.SchemaVersion = release::SchemaVersion,
                                       .Version = version,
                                       .Platform = "darwin/amd64",
                                       .Assets = {{"trelm-cli", base::Sha256Hex(*bytes)}}}};
  auto installed = runtimedir::InstallVersion(root, payload);
  if (!installed) return base::Fail(installed.error());
  return base::Ok();
}

}  // namespace trelm::e2e
