// `guardian.serversAction`: the action first, then only the parameters that action needs,
// into the Guardian's servers request.
#include <chrono>
#include <string_view>

#include "guardianapi/requests.h"
#include "uibridge/bridge_error.h"
#include "uibridge/builders.h"

namespace trelm::uibridge {

namespace {

using guardianapi::ServersRequest;

// A probe measures every server; a switch waits for the new tunnel to come up.
constexpr base::Duration kProbeTimeout = std::chrono::seconds(60);
constexpr base::Duration kSwitchTimeout = std::chrono::seconds(100);

struct ServersStep {
  ServersRequest request;
  base::Duration timeout{0};
  bool changes = true;
};

// Reads the parameters of a listed action; nothing for an action outside the list.
std::optional<ServersStep> ReadStep(std::string_view action, Params& p) {
  if (action == "add") {
    ServersRequest r{.Action = "add"};
    r.Name = OrEmpty(p.optStrGiven("name"));
    r.Link = p.str("link");
    r.UDP = OrEmpty(p.optStrGiven("udp"));
    return ServersStep{.request = std::move(r)};
  }
  if (action == "probe") return ServersStep{.request = {.Action = "probe"}, .timeout = kProbeTimeout, .changes = false};
  if (action == "remove") return ServersStep{.request = {.Action = "remove", .Name = p.str("name")}};
  if (action == "rename") {
    ServersRequest r{.Action = "rename"};
    r.Name = p.str("name");
    r.NewName = p.str("new_name");
    return ServersStep{.request = std::move(r)};
  }
  // An empty action is the Guardian's switch to the named server.
  if (action == "switch") return ServersStep{.request = {.Name = p.str("name")}, .timeout = kSwitchTimeout};
  if (action == "replace") {
    ServersRequest r{.Action = "replace"};
    r.Name = p.str("name");
    r.Link = p.str("link");
    r.UDP = OrEmpty(p.optStrGiven("udp"));
    r.ClearUDP = p.optBool("clear_udp");
    return ServersStep{.request = std::move(r)};
  }
  // Declared optional for the other actions, but this one has nothing else to say.
  if (action == "auto_switch") {
    return ServersStep{.request = {.Action = "auto_switch", .Enabled = p.boolean("enabled")}};
  }
  return std::nullopt;
}

}  // namespace

base::Result<GuardianCall> guardianServersAction(Params& p) {
  const std::string action = p.str("action");
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  auto step = ReadStep(action, p);
  if (!step) return base::Fail(BadParams("action"));
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  return post("/v1/servers", guardianapi::ToJson(step->request), step->timeout, step->changes);
}

}  // namespace trelm::uibridge
