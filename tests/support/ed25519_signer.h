// An Ed25519 key made at test time with the openssl command, signing as a release signer
// would, and an independent verifier (python3's cryptography) to check our verifier against.
#pragma once

#include <string>
#include <string_view>

#include "base/file.h"

namespace testsupport {

class Ed25519Signer {
 public:
  // Makes a fresh key with `openssl genpkey`; aborts the test run when openssl fails.
  Ed25519Signer();
  // Signs with the private key in the PEM file `key_file` (the build's test update key).
  explicit Ed25519Signer(const std::string& key_file);

  // The raw 64-byte signature of `message` (`openssl pkeyutl -sign -rawin`).
  std::string Sign(std::string_view message) const;
  // The raw 32-byte public key.
  const std::string& PublicKey() const { return public_key_; }
  // The public key as standard padded base64, the form the program is built with.
  std::string PublicKeyBase64() const;
  // What python3's cryptography says of `signature` over `message` under this key.
  bool IndependentlyVerifies(std::string_view message, std::string_view signature) const;

 private:
  std::string Path(std::string_view name) const;
  void LoadPublicKey();

  trelm::base::TempDir dir_;
  std::string public_key_;
};

}  // namespace testsupport
