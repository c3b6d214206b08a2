// The replies of the local API: JSON followed by a newline, error objects, and the failure
// body of a failed protection change whose codes let a client tell "busy" from "recovery
// incomplete" from a Core start failure.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json_value.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

// The value as JSON and a newline; a value that cannot be encoded gives the plain 500.
base::http::Response GuardianJSON(int status, const base::json::Value& value);
base::http::Response ErrorReply(int status, std::string_view error);
base::http::Response CodeReply(int status, std::string_view code);
base::http::Response MethodNotAllowed();
base::http::Response StatusReply(int status, const guardianapi::Status& document);

// "recovery_incomplete", "guardian_busy", an update's own code, or empty.
std::string FailureCodeForError(const base::Error& err);

// {"error":"guardian operation failed"} with the start-failure code and the failure code the
// error carries, or else the last error the controller raised during the change.
base::json::Object FailureResponseBody(const base::Error& err, const guardianapi::Status& before,
                                       const guardianapi::Status& after);

}  // namespace trelm::guardian
