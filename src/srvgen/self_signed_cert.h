// The self-signed certificate a Hysteria2 inbound presents: clients are told to accept it,
// since the server has no name of its own to be certified for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::srvgen {

struct pemPair {
  std::string cert;
  std::string key;  // PKCS #8
};

// A P-256 certificate for `name` (common name and the one DNS name), valid from an hour
// before `now` to ten calendar years after it.
base::Result<pemPair> selfSignedCert(std::string_view name,
                                     std::chrono::system_clock::time_point now);

// A fresh X25519 key pair, each half as unpadded URL-safe base64.
struct x25519Pair {
  std::string private_key;
  std::string public_key;
};
base::Result<x25519Pair> realityKeypair();

}  // namespace trelm::srvgen
