// The router's identity in router mode: its P-256 key, kept in "router-identity.pem" beside the
// configuration and never rewritten once it exists; the router id, a digest of the public key
// that every TLS handshake shows; and the self-signed certificate made anew from the key at
// every start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace trelm::guardian::lan {

inline constexpr std::string_view kRouterIdentityFile = "router-identity.pem";

struct RouterIdentity {
  // 16 characters of the lower-case base32 alphabet.
  std::string RouterID;
  // The one certificate of the chain, DER.
  std::string CertificateDER;
  // The router key as an SEC 1 ECPrivateKey, DER.
  std::string PrivateKeyDER;
};

// The first 10 bytes of a SHA-256 digest in unpadded RFC 4648 base32, lower case.
std::string RouterIDFromSPKIHash(std::string_view sha256_digest);

// The identity of an SEC 1 DER key on P-256: the router id of its public key's
// SubjectPublicKeyInfo and a fresh certificate valid from an hour before `now` for ten years.
base::Result<RouterIdentity> NewRouterIdentity(std::string_view sec1_der, base::Clock::TimePoint now);

// Reads the key file, or creates it (mode 0600) when it does not exist. A file that exists but
// cannot be used is an error and stays as it is.
base::Result<RouterIdentity> LoadOrCreateRouterIdentity(const std::string& path, base::Clock& clock = base::RealClock());

// Writes through a temporary ".router-identity-*" file in the target's folder: mode, data,
// flush, rename. The folder is not flushed.
base::Status WriteFileAtomically(const std::string& path, std::string_view data, std::uint32_t mode);

// The SubjectPublicKeyInfo (DER) of the public half of an SEC 1 DER key.
base::Result<std::string> PublicKeySPKI(std::string_view sec1_der);

}  // namespace trelm::guardian::lan
