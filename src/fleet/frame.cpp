/*
 * Seals a text into one self-contained blob and opens it again: the nonce travels in clear between
 * header and ciphertext, so the reader needs only the key, the magic and the identifier used for
 * sealing.
 */
#include "fleet/frame.h"

#include "base/crypto.h"

namespace trelm::fleet {
namespace {

std::string Header(std::string_view magic) { return std::string(magic) + "1"; }

}  // namespace

std::string SealFrame(std::string_view magic, std::string_view key, std::string_view id,
                      std::string_view plaintext) {
  const std::string nonce = base::RandomBytes(kFrameNonceSize);
  // The derived keys are always 32 bytes and the nonce 12, so sealing cannot fail.
  return Header(magic) + nonce + base::AesGcmSeal(key, nonce, plaintext, id).value();
}

base::Result<std::string> OpenFrame(std::string_view magic, std::string_view key,
                                    std::string_view id, std::string_view blob,
                                    const char* foreign, const base::Sentinel& wrong_key) {
  // This check comes first because the slices below rely on it: a 33-byte blob leaves 33 - 5 - 12
  // = 16 bytes, the tag over an empty plaintext.
  if (blob.size() < kMinBlobSize || blob.substr(0, kFrameHeaderSize) != Header(magic)) {
    return base::Fail(base::Error(foreign));
  }
  const std::string_view nonce = blob.substr(kFrameHeaderSize, kFrameNonceSize);
  auto plaintext =
      base::AesGcmOpen(key, nonce, blob.substr(kFrameHeaderSize + kFrameNonceSize), id);
  if (!plaintext) return base::Fail(wrong_key);
  return plaintext;
}

}  // namespace trelm::fleet
