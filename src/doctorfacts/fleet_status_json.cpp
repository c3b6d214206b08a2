// Reading the fleet status reply.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "doctorfacts/fleet_fact.h"

namespace trelm::doctorfacts {
namespace {

// A missing key and a null both leave out untouched, so the field keeps the default it was built
// with; any other kind is an error naming the key.
base::Status ReadText(const nlohmann::json& object, const char* key, std::string& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return base::Ok();
  if (!found->is_string()) return base::Fail(base::Errorf("fleet status: {} is not a text", key));
  out = found->get<std::string>();
  return base::Ok();
}

// Nothing is converted: "yes" or 1 is refused, not read as true.
base::Status ReadFlag(const nlohmann::json& object, const char* key, bool& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return base::Ok();
  if (!found->is_boolean()) return base::Fail(base::Errorf("fleet status: {} is not a flag", key));
  out = found->get<bool>();
  return base::Ok();
}

base::Result<FleetServer> ServerFrom(const nlohmann::json& value) {
  if (!value.is_object()) return base::Fail(base::Error("fleet status: a server is not an object"));
  FleetServer server;
  // All five reads run while the list is built, before the loop looks at the first result. With
  // several bad members, the error reported is the first in this order.
  for (const base::Status& read : {ReadText(value, "id", server.ID), ReadText(value, "name", server.Name),
                                   ReadText(value, "ssh", server.SSH), ReadFlag(value, "pending", server.Pending),
                                   ReadText(value, "pending_code", server.PendingCode)}) {
    if (!read) return base::Fail(read.error());
  }
  return server;
}

}  // namespace

base::Result<FleetStatus> ParseFleetStatus(std::string_view json_text) {
  auto tree = base::json::Parse(json_text);
  if (!tree) return base::Fail(tree.error());
  // Checked before the reads below, which look up keys; a bare null is refused here too.
  if (!tree->is_object()) return base::Fail(base::Error("fleet status: the reply is not an object"));
  FleetStatus status;
  for (const base::Status& read : {ReadFlag(*tree, "initialized", status.Initialized),
                                   ReadText(*tree, "member_of", status.MemberOf),
                                   ReadText(*tree, "last_code", status.LastCode)}) {
    if (!read) return base::Fail(read.error());
  }
  const auto servers = tree->find("servers");
  // A reply without servers is complete, as a mere member's may be, so what was read so far is
  // returned.
  if (servers == tree->end() || servers->is_null()) return status;
  if (!servers->is_array()) return base::Fail(base::Error("fleet status: servers is not a list"));
  for (const nlohmann::json& value : *servers) {
    auto server = ServerFrom(value);
    // One bad server refuses the whole reply: in {"servers":[1]} the 1 is not an object, and no
    // shortened list is returned.
    if (!server) return base::Fail(server.error());
    status.Servers.push_back(std::move(*server));
  }
  return status;
}

}  // namespace trelm::doctorfacts
