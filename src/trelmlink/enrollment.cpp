/*
 * Turns an Enrollment into a pasteable code and back. Encoding runs struct, JSON, raw deflate, one
 * tag byte, unpadded URL-safe base64 and the scheme prefix; decoding undoes these in reverse and
 * stops at the first step that fails. The tag stays outside the compressed data, so a code of
 * another kind is turned away before anything is inflated. The object builders and the readers
 * must agree on the JSON keys, since nothing else ties them together.
 */
#include "trelmlink/enrollment.h"

#include "base/compress.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "trelmlink/code.h"

namespace trelm::trelmlink {
namespace {

constexpr char kEnrollmentByte = 0x03;

// Binary fields travel as padded standard base64 inside the JSON, unlike the outer code: the
// one-byte text "m" becomes "bQ==".
base::json::Value BytesValue(const std::string& bytes) {
  if (bytes.empty()) return nullptr;  // an unset byte field is written as null
  return base::kBase64Std.Encode(bytes);
}

// An empty password is left out and reads back as empty, so the round trip keeps the value; uuid
// is written even when empty.
base::json::Object CredentialObject(const EnrollCredential& cred) {
  base::json::Object object;
  object.Add("uuid", cred.uuid);
  object.AddOmitEmpty("hy2_password", cred.hy2_password);
  return object;
}

// Members appear in the JSON in the order they are added here. device_cred is written whenever the
// optional is set, even with an empty password, so set and unset stay distinct after decoding.
base::json::Object EnrollmentObject(const Enrollment& e) {
  base::json::Object object;
  object.Add("fleet_id", e.fleet_id);
  object.Add("admin", e.admin);
  object.Add("sign_pub", BytesValue(e.sign_pub));
  object.Add("member_key", BytesValue(e.member_key));
  object.Add("member", e.member);
  object.Add("cred", CredentialObject(e.cred));
  object.Add("manifest", BytesValue(e.manifest));
  object.AddOmitEmpty("device", e.device);
  if (e.device_cred) object.Add("device_cred", CredentialObject(*e.device_cred));
  return object;
}

// Any failure inside is reported as the one fixed message by the caller.
base::Result<std::string> ReadBytes(const base::json::Fields& fields,
                                                  std::string_view key) {
  // A missing key reads as empty text, which decodes to empty bytes, so an absent binary field is
  // not an error; a value of another JSON type is.
  auto text = fields.Get<std::string>(key);
  if (!text) return base::Fail(text.error());
  return base::kBase64Std.Decode(*text);
}

base::Result<EnrollCredential> ReadCredential(const base::json::Fields& fields) {
  EnrollCredential cred;
  auto uuid = fields.Get<std::string>("uuid");
  if (!uuid) return base::Fail(uuid.error());
  auto hy2_password = fields.Get<std::string>("hy2_password");
  if (!hy2_password) return base::Fail(hy2_password.error());
  cred.uuid = std::move(*uuid);
  cred.hy2_password = std::move(*hy2_password);
  return cred;
}

base::Result<Enrollment> ReadEnrollment(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return base::Fail(parsed.error());
  auto fields = base::json::Fields::Of(*parsed, "Enrollment");
  if (!fields) return base::Fail(fields.error());
  Enrollment e;
  // Each pair ties a key to the field it fills through a pointer into e. A failure midway leaves e
  // partly filled, but the early return discards it.
  for (auto [key, out] : {std::pair{"fleet_id", &e.fleet_id}, std::pair{"admin", &e.admin},
                          std::pair{"member", &e.member}, std::pair{"device", &e.device}}) {
    auto text = fields->Get<std::string>(key);
    if (!text) return base::Fail(text.error());
    *out = std::move(*text);
  }
  // Same scheme for the binary fields, with base64 decoding in between.
  for (auto [key, out] : {std::pair{"sign_pub", &e.sign_pub},
                          std::pair{"member_key", &e.member_key},
                          std::pair{"manifest", &e.manifest}}) {
    auto bytes = ReadBytes(*fields, key);
    if (!bytes) return base::Fail(bytes.error());
    *out = std::move(*bytes);
  }
  auto cred_fields = fields->Object("cred", "EnrollCredential");
  if (!cred_fields) return base::Fail(cred_fields.error());
  auto cred = ReadCredential(*cred_fields);
  if (!cred) return base::Fail(cred.error());
  e.cred = std::move(*cred);
  // A null device_cred counts as absent and leaves the optional empty, so the member's own cred
  // stays in force.
  if (fields->Has("device_cred")) {
    auto device_fields = fields->Object("device_cred", "EnrollCredential");
    if (!device_fields) return base::Fail(device_fields.error());
    auto device_cred = ReadCredential(*device_fields);
    if (!device_cred) return base::Fail(device_cred.error());
    e.device_cred = std::move(*device_cred);
  }
  return e;
}

}  // namespace

base::Result<std::string> EncodeEnrollment(const Enrollment& enrollment) {
  auto json = base::json::Encode(EnrollmentObject(enrollment));
  if (!json) return base::Fail(json.error());
  // The strongest level spends more time for a shorter code.
  auto compressed = base::DeflateRaw(*json, base::kBestCompression);
  if (!compressed) return base::Fail(compressed.error());
  std::string payload(1, kEnrollmentByte);
  payload += *compressed;
  return std::string(kScheme) + base::kBase64RawURL.Encode(payload);
}

base::Result<Enrollment> DecodeEnrollment(std::string_view code) {
  // The order of these tests matters: the result must hold a value before it is examined, and the
  // payload must be non-empty before front() is read. Bad base64, a wrong prefix, an empty payload
  // and a different tag all end in the same error.
  auto bytes = detail::payload(base::TrimUnicodeSpace(code));
  if (!bytes || bytes->empty() || bytes->front() != kEnrollmentByte) {
    return base::Fail(ErrNotEnrollment);
  }
  // Inflation stops just past the limit, whatever the code claims.
  auto json = base::InflateRaw(std::string_view(*bytes).substr(1), kMaxEnrollmentJSON);
  // Must come before the general branch, which would otherwise report an oversized text as a
  // decoding failure.
  if (!json && base::Is(json.error(), base::ErrOutputTooLarge)) {
    return base::Fail(base::Error("接入码过大"));
  }
  // The inflate error is passed on in the message, whereas a JSON failure below is reduced to a
  // fixed text.
  if (!json) return base::Fail(base::Errorf("接入码解码失败: {}", json.error()));
  auto enrollment = ReadEnrollment(*json);
  if (!enrollment) return base::Fail(base::Error("接入码解析失败"));
  return std::move(*enrollment);
}

}  // namespace trelm::trelmlink
