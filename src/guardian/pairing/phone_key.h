// The phone's signing key as the pairing routes receive it: a DER SubjectPublicKeyInfo.
#pragma once

#include <string>
#include <string_view>

namespace trelm::guardian {

// Whether the bytes are exactly one DER SubjectPublicKeyInfo of an ECDSA key on P-256.
bool IsP256SPKI(std::string_view der);

}  // namespace trelm::guardian
