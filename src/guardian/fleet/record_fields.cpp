/*
 * Reads record members that need more than a plain field read, passing the first error back to the
 * caller.
 */
#include "guardian/fleet/record_fields.h"

#include "base/encoding.h"

namespace trelm::guardian {

// out is assigned only after decoding succeeds, so a failure leaves it untouched.
base::Status ReadBase64Member(const base::json::Fields& f, std::string_view key, std::string& out) {
  std::string text;
  if (auto read = f.Read(key, text); !read) return read;
  auto bytes = base::kBase64Std.Decode(text);
  if (!bytes) return base::Fail(bytes.error());
  out = std::move(*bytes);
  return base::Ok();
}

// Both reads run before the first failure is picked, so out may be partly filled on error.
base::Status ReadCredentialMember(const base::json::Fields& f, fleet::Credential& out) {
  auto cred = f.Object("cred", "Credential");
  if (!cred) return base::Fail(cred.error());
  return base::json::FirstFailure({cred->Read("uuid", out.uuid), cred->Read("hy2_password", out.hy2_password)});
}

}  // namespace trelm::guardian
