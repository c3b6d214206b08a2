/*
 * Turns the body of a servers POST into a typed request. It measures the first JSON value, parses
 * only that part, refuses unknown keys and then reads the fields, and the first step that fails
 * ends the decoding with its error.
 */
#include "guardian/servers/servers_request.h"

#include "base/json_reader.h"
#include "base/json_syntax.h"

namespace trelm::guardian {

base::Result<guardianapi::ServersRequest> DecodeServersRequest(std::string_view body) {
  // One value is read and whatever follows it is left unread, as a streaming decoder does.
  auto length = base::json::FirstValueLength(body);
  if (!length) return base::Fail(length.error());
  nlohmann::json value;
  // For a body of {"action":"probe"} followed by other text, only the first 18 characters are
  // parsed.
  auto fields = base::json::ParseFields(body.substr(0, *length), "guardianapi.ServersRequest", value);
  if (!fields) return base::Fail(fields.error());
  if (auto known = fields->RefuseUnknown({"action", "name", "link", "udp", "clear_udp", "new_name", "enabled"});
      !known) {
    return base::Fail(known.error());
  }
  guardianapi::ServersRequest r;
  // All seven reads run, in the order written, before FirstFailure receives their results.
  return base::json::Finished(
      base::json::FirstFailure({fields->Read("action", r.Action), fields->Read("name", r.Name),
                                fields->Read("link", r.Link), fields->Read("udp", r.UDP),
                                fields->Read("clear_udp", r.ClearUDP), fields->Read("new_name", r.NewName),
                                fields->Read("enabled", r.Enabled)}),
      std::move(r));
}

}  // namespace trelm::guardian
