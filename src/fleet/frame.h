// The frame every sealed blob of the fleet and of policy sync shares: a four-letter magic,
// the version digit "1", a fresh 12-byte nonce, then the AES-256-GCM ciphertext and its
// 16-byte tag, with the blob's store identifier as associated data, so a blob copied to
// another identifier does not open.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::fleet {

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kFrameNonceSize = 12;
// Header, nonce and tag: the shortest blob there is.
inline constexpr std::size_t kMinBlobSize = 33;

// The sealed blob of `plaintext` under a 32-byte key.
std::string SealFrame(std::string_view magic, std::string_view key, std::string_view id,
                      std::string_view plaintext);
// The plaintext; `foreign` as the error for a blob shorter than 33 bytes or with another
// magic or version; `wrong_key` when the tag does not verify.
base::Result<std::string> OpenFrame(std::string_view magic, std::string_view key,
                                    std::string_view id, std::string_view blob,
                                    const char* foreign, const base::Sentinel& wrong_key);

}  // namespace trelm::fleet
