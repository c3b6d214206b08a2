// "/v1/router/pair": root on the Mac starts a pairing and reads the code in the terminal.
#include "base/json_reader.h"
#include "base/log.h"
#include "guardian/api/local_api.h"
#include "guardian/api/replies.h"
#include "guardian/contract/pairing_errors.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {
namespace http = base::http;

namespace {

// A missing role and a null one both give an empty string: {} and {"role":null} succeed, while
// {"role":5} or a bare list is an error. The route answers each of these errors with the same 400.
base::Result<std::string> RoleOf(std::string_view body) {
  auto value = base::json::Parse(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return base::Fail(base::Error("not an object"));
  // Refusing other keys keeps a misspelt "role" from passing as a role left out.
  if (auto refused = base::json::RefuseUnknownKeys(*value, {"role"}); !refused) {
    return std::unexpected(refused.error());
  }
  auto role = value->find("role");
  if (role == value->end() || role->is_null()) return std::string();
  if (!role->is_string()) return base::Fail(base::Error("role is not text"));
  return role->get<std::string>();
}

}  // namespace

http::Response LocalAPI::ServeRouterPair(const base::Context&, const http::Request& r) {
  // Tested before the body is read, so even a malformed request gets 501 when pairing is not
  // offered.
  if (!options_.RouterPair) return CodeReply(501, "router_pair_unavailable");
  auto role = RoleOf(r.body);
  if (!role) return CodeReply(400, "lan_bad_request");
  auto started = options_.RouterPair(*role);
  if (started) return GuardianJSON(200, guardianapi::ToJson(*started));
  const base::Error& err = started.error();
  if (base::Is(err, ErrPairBadRole)) return CodeReply(400, "lan_bad_request");
  if (base::Is(err, ErrPairLocked)) return CodeReply(429, "pair_locked");
  if (base::Is(err, ErrPairBusy)) return CodeReply(409, "pair_busy");
  // Only failures without a code of their own are logged; the client gets the generic code and not
  // the message.
  base::Log("guardian_router_pair_failed err={}", err.message());
  return CodeReply(500, "lan_internal");
}

}  // namespace trelm::guardian
