// The sealed blob readers behind valid seals and signatures: the input is opened as a blob
// as it stands, sealed as a manifest envelope, signed as a manifest text and sealed as a
// report, so the fuzzer reaches the envelope, signature and record checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_syntax.h"
#include "fleet/frame.h"
#include "fleet/keys.h"
#include "fleet/seal.h"

namespace {

namespace base = trelm::base;
namespace fleet = trelm::fleet;

struct Keys {
  std::string signing = base::Ed25519GenerateKey();
  std::string public_key = base::Ed25519PublicKey(signing);
  fleet::MemberKey member = std::string(32, '\x5a');
};

std::string_view WithoutJSONSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)fleet::Open(keys.public_key, input, keys.member);

  const std::string manifest_key = fleet::detail::ManifestKey(keys.member);
  const std::string id = fleet::BlobID(keys.member);
  (void)fleet::Open(keys.public_key, fleet::SealFrame("qzfl", manifest_key, id, input), keys.member);

  // The signature covers the bytes of the "m" value, and white space around a value is not
  // part of it: sign the input as it stands between the envelope's punctuation.
  const std::string_view value = WithoutJSONSpace(input);
  const std::string signature = base::Ed25519Sign(keys.signing, value).value();
  const std::string envelope = std::string("{\"m\":") + std::string(value) + ",\"sig\":\"" +
                               base::kBase64Std.Encode(signature) + "\"}";
  auto signed_manifest =
      fleet::Open(keys.public_key, fleet::SealFrame("qzfl", manifest_key, id, envelope), keys.member);
  if (!signed_manifest && base::Is(signed_manifest.error(), fleet::ErrBadSignature)) {
    // Only an input that is not one JSON value may fail here (the envelope then holds other
    // bytes than those signed), never the signature of exactly the value it carries.
    if (base::json::CheckSyntax(value)) std::abort();
  }

  fleet::DeviceStatus status;
  (void)fleet::OpenReport(id, input, status, keys.member);
  const std::string report = fleet::SealFrame("qzfr", fleet::detail::ReportKey(keys.member), id, input);
  (void)fleet::OpenReport(id, report, status, keys.member);
  fleet::Diagnostic diagnostic;
  (void)fleet::OpenReport(id, report, diagnostic, keys.member);
  return 0;
}
