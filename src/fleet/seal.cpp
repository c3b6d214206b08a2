/*
 * Seals manifests and reports for the store and opens them again. A manifest is encoded, signed,
 * wrapped with its signature and then encrypted; Open undoes this in reverse and decodes the
 * manifest last. A report carries no signature and rests on the member key alone. The two kinds
 * use different magics and different keys, so one does not open as the other.
 */
#include "fleet/seal.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_spans.h"
#include "fleet/frame.h"

namespace trelm::fleet {
namespace {

constexpr std::string_view kManifestMagic = "qzfl";
constexpr std::string_view kReportMagic = "qzfr";

// {"m":<the manifest's bytes>,"sig":"<base64>"}: `m` is embedded unchanged, so the signature
// covers exactly the text a member verifies.
std::string Envelope(std::string_view manifest_json, std::string_view signature) {
  // Joined as text, since passing the manifest through a JSON writer again could alter the signed
  // bytes. The signature needs no escaping, as base64 has only letters, digits, +, / and =; its 64
  // bytes become 88 characters.
  return std::string(R"({"m":)") + std::string(manifest_json) + R"(,"sig":")" +
         base::kBase64Std.Encode(signature) + R"("})";
}

struct OpenedEnvelope {
  std::string m;    // the raw bytes of `m`
  std::string sig;  // the base64 text
};

// Read as a decoder into a struct with a raw `m` would: the value's type checked, `m` kept
// byte for byte; a missing member is empty.
base::Result<OpenedEnvelope> ReadEnvelope(std::string_view plaintext) {
  nlohmann::json tree;
  auto fields = base::json::ParseFields(plaintext, "envelope", tree);
  if (!fields) return base::Fail(fields.error());
  OpenedEnvelope envelope;
  if (auto read = fields->Read("sig", envelope.sig); !read) return base::Fail(read.error());
  // m is taken from the text by position, because printing it from the tree could change spacing
  // or key order and so break the signature.
  if (auto members = base::json::ObjectMemberSpans(plaintext)) {
    envelope.m = std::string(base::json::LastMemberValue(*members, "m"));
  }
  return envelope;
}

base::Status VerifyEnvelope(std::string_view public_key, const OpenedEnvelope& envelope) {
  auto signature = base::kBase64Std.Decode(envelope.sig);
  // A signature that is not base64 gives the same error as one that does not match.
  if (!signature || !base::Ed25519Verify(public_key, envelope.m, *signature)) {
    return base::Fail(ErrBadSignature);
  }
  return base::Ok();
}

template <typename Record, typename Decoder>
base::Status OpenReportInto(std::string_view id, std::string_view blob, Record& record,
                            const MemberKey& key, Decoder decode) {
  auto plaintext = OpenFrame(kReportMagic, detail::ReportKey(key), id, blob,
                             "not a trelm fleet report blob", ErrWrongKey);
  if (!plaintext) return base::Fail(plaintext.error());
  auto decoded = decode(*plaintext);
  if (!decoded) return base::Fail(decoded.error());
  // Assigned only after every step has succeeded, so the caller's record keeps its old content on
  // failure.
  record = std::move(*decoded);
  return base::Ok();
}

}  // namespace

base::Result<std::string> Seal(std::string_view signing_key, const Manifest& manifest,
                               const MemberKey& key) {
  if (signing_key.size() != base::kEd25519PrivateKeySize) {
    return base::Fail(base::Error("bad signing key"));
  }
  // Encoded once: the text that is signed is the very one that goes into the envelope.
  const std::string m = EncodeManifest(manifest);
  auto signature = base::Ed25519Sign(signing_key, m);
  if (!signature) return base::Fail(signature.error());
  // The identifier comes from the key, so Open can work it out again without being told.
  return SealFrame(kManifestMagic, detail::ManifestKey(key), BlobID(key), Envelope(m, *signature));
}

base::Result<Manifest> Open(std::string_view public_key, std::string_view blob, const MemberKey& key) {
  if (public_key.size() != base::kEd25519PublicKeySize) {
    return base::Fail(base::Error("bad fleet public key"));
  }
  auto plaintext = OpenFrame(kManifestMagic, detail::ManifestKey(key), BlobID(key), blob,
                             "not a trelm fleet blob", ErrWrongKey);
  if (!plaintext) return base::Fail(plaintext.error());
  auto envelope = ReadEnvelope(*plaintext);
  if (!envelope) return base::Fail(envelope.error());
  // Must come before decoding, so that nothing from a manifest with a wrong signature reaches the
  // caller.
  if (auto verified = VerifyEnvelope(public_key, *envelope); !verified) {
    return base::Fail(verified.error());
  }
  return DecodeManifest(envelope->m);
}

base::Result<std::string> SealReport(std::string_view id, const DeviceStatus& status,
                                     const MemberKey& key) {
  return SealFrame(kReportMagic, detail::ReportKey(key), id, EncodeDeviceStatus(status));
}

base::Result<std::string> SealReport(std::string_view id, const Diagnostic& diagnostic,
                                     const MemberKey& key) {
  // Encoding can fail here, unlike for a status, because a diagnostic embeds raw texts; nothing is
  // sealed then.
  auto json = EncodeDiagnostic(diagnostic);
  if (!json) return base::Fail(json.error());
  return SealFrame(kReportMagic, detail::ReportKey(key), id, *json);
}

base::Status OpenReport(std::string_view id, std::string_view blob, DeviceStatus& status,
                        const MemberKey& key) {
  return OpenReportInto(id, blob, status, key, DecodeDeviceStatus);
}

base::Status OpenReport(std::string_view id, std::string_view blob, Diagnostic& diagnostic,
                        const MemberKey& key) {
  return OpenReportInto(id, blob, diagnostic, key, DecodeDiagnostic);
}

}  // namespace trelm::fleet
