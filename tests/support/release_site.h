// The tests' release site: nginx serving HTTPS on 127.0.0.1:8443 of a network namespace (the
// release base trelm-testkey is built with), with the certificate of the build's test CA, and
// releases signed with the build's test update key (cmake/update_settings.cmake).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "support/ed25519_signer.h"
#include "support/netns.h"
#include "support/stalled_replies.h"

namespace trelm::testsupport {

struct ReleaseFile {
  std::string platform;
  std::string name;
  std::string bytes;
};

class ReleaseSite {
 public:
  struct Options {
    // Serves a self-signed certificate of its own instead of the test CA's.
    bool untrusted_certificate = false;
  };
  // Starts nginx inside `ns` and waits until it answers.
  static base::Result<std::unique_ptr<ReleaseSite>> Start(NetNamespace& ns, Options options);
  static base::Result<std::unique_ptr<ReleaseSite>> Start(NetNamespace& ns) { return Start(ns, Options{}); }

  // The manifest naming each file for its platform with its digest and size; full packages
  // (the macOS one) under "packages".
  static std::string Manifest(const std::string& tag, const std::vector<ReleaseFile>& files,
                              const std::vector<ReleaseFile>& packages = {});
  // The release's files, its manifest and the manifest's signature by the test key.
  void Publish(const std::string& tag, const std::vector<ReleaseFile>& files,
               const std::vector<ReleaseFile>& packages = {});
  // Any file under the release base, as it is: "latest.txt", "v0.5.22/trelm-update.json".
  void Put(const std::string& file, const std::string& bytes);
  void SetLatest(const std::string& tag) { Put("latest.txt", tag + "\n"); }
  // From now on a request for `file` is told the file's whole length but gets only its first
  // `bytes`, and then nothing more while the connection stays open.
  base::Status StallAfter(const std::string& file, std::size_t bytes);
  // Ends nginx: from then on nothing answers on the site's port.
  void Stop() { nginx_.reset(); }
  // The paths under the release base that nginx logged, in order.
  std::vector<std::string> Requests() const;
  const ::testsupport::Ed25519Signer& signer() const { return signer_; }

 private:
  ReleaseSite();
  std::string StalledSocket() const { return dir_.Join("stalled.sock"); }

  base::TempDir dir_;
  ::testsupport::Ed25519Signer signer_;
  std::unique_ptr<base::Process> nginx_;
  std::unique_ptr<StalledReplies> stalled_;
};

}  // namespace trelm::testsupport
