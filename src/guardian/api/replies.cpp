/*
 * Builds the JSON replies of the local API and maps errors to the codes they carry. The reply
 * helpers pass through GuardianJSON, so a failed encoding is handled in one place.
 * FailureResponseBody returns an object instead of a response and leaves the HTTP status to its
 * caller.
 */
#include "guardian/api/replies.h"

#include "base/json_writer.h"
#include "base/log.h"
#include "corestartfailure/corestartfailure.h"
#include "guardian/contract/errors.h"

namespace trelm::guardian {
namespace json = base::json;

base::http::Response GuardianJSON(int status, const json::Value& value) {
  auto bytes = json::Encode(value);
  if (!bytes) {
    base::Log("guardian_json_marshal_failed err={}", bytes.error().message());
    // Plain text, because a JSON error would need the encoder that has just failed; the caller's
    // status gives way to 500.
    return base::http::TextResponse(500, "guardian response could not be encoded\n");
  }
  return base::http::JsonResponse(status, *bytes);
}

base::http::Response ErrorReply(int status, std::string_view error) {
  return GuardianJSON(status, json::Map().Add("error", std::string(error)));
}

base::http::Response CodeReply(int status, std::string_view code) {
  return GuardianJSON(status, json::Map().Add("code", std::string(code)));
}

base::http::Response MethodNotAllowed() { return ErrorReply(405, "method not allowed"); }

base::http::Response StatusReply(int status, const guardianapi::Status& document) {
  return GuardianJSON(status, guardianapi::ToJson(document));
}

std::string FailureCodeForError(const base::Error& err) {
  // The order decides when an error matches more than one test: busy wins over an update's own
  // code.
  if (base::Is(err, ErrRecoveryIncomplete)) return "recovery_incomplete";
  if (base::Is(err, ErrMutationBusy)) return "guardian_busy";
  if (const auto* update = base::As<UpdateError>(err); update && !update->Code.empty()) {
    return update->Code;
  }
  return "";
}

json::Object FailureResponseBody(const base::Error& err, const guardianapi::Status& before,
                                 const guardianapi::Status& after) {
  json::Object body = json::Map();
  body.Add("error", "guardian operation failed");
  // A start-failure code that IsKnownCode does not accept is left out of the body.
  if (const auto* update = base::As<UpdateError>(err);
      update && corestartfailure::IsKnownCode(update->CoreStartFailure)) {
    body.Add("core_start_failure", update->CoreStartFailure);
  }
  if (std::string code = FailureCodeForError(err); !code.empty()) {
    body.Add("code", std::move(code));
  } else if (after.LastErrorGeneration != before.LastErrorGeneration && !after.LastError.empty()) {
    // The error had no code of its own. LastError counts only if its generation moved during the
    // change: 4 before and 5 after adds it, 4 and 4 means it is an older error and adds nothing.
    body.Add("code", after.LastError);
  }
  return body;
}

}  // namespace trelm::guardian
