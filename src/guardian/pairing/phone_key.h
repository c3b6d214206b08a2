// The phone's signing key as the pairing routes receive it: a DER SubjectPublicKeyInfo.
#pragma once

#include <string>
#include <string_view>

namespace trelm::guardian {

// Whether the bytes are exactly one DER SubjectPublicKeyInfo of an ECDSA key on P-256.
bool IsP256SPKI(std::string_view der);

// The trust store's name for a key: the first 8 bytes of the SPKI's SHA-256, in hex.
std::string PairingKeyID(std::string_view der);

}  // namespace trelm::guardian
