// What the update tests share: a loopback release site signed with a key of the test run,
// and the archive forms a release carries, made by python3.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/release/release_site_fixture_test.h"
#include "cli/release/update.h"
#include "support/ed25519_signer.h"

namespace trelm::cli::testing {

// One entry of a test archive: a directory (no bytes) or a regular file.
struct archiveEntry {
  std::string name;
  std::string bytes;
  bool directory = false;
};

// "tar.gz" or "zip" of the entries in order.
std::string makeArchive(const std::string& form, const std::vector<archiveEntry>& entries);

// A manifest with one asset per platform, all of `name` with the digest and size of `data`.
std::string manifestJSON(const std::string& version, const std::vector<std::string>& platforms,
                         const std::string& name, const std::string& data);

class releaseSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // The site over the loopback server, with a short stall for the tests that wait on one.
  releaseSite Site() const;
  // Serves "latest.txt" naming `tag` and the manifest signed by the test key.
  void Publish(const std::string& tag, const std::string& manifest);
  void Serve(const std::string& file, siteReply reply) { server_.Serve(file, std::move(reply)); }

  static testsupport::Ed25519Signer* signer_;
  releaseSiteServer server_;
};

}  // namespace trelm::cli::testing
