/*
 * Turns an endpoint value into the method, path, body, time-out and good status of its HTTP
 * request, without any input or output of its own. Two visitors do the choosing. PartsOf has an
 * overload for each case, so a new case does not compile until it gets one, whereas TimeoutOf has
 * a catch-all that gives a new case 5 seconds unnoticed. JSON bodies are put together with Add and
 * encoded by Compact; the order of the Add calls is the order of the members in the text.
 */
#include "core/client/endpoint.h"

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace trelm::menu {
namespace {

using base::json::Object;
using E = GuardianEndpoint;

// Our own objects of texts and truth values: encoding them cannot fail.
std::string Compact(const Object& object) {
  return base::json::Encode(object, {.escape_html = false}).value_or("{}");
}

// An empty text counts as not given: the key is left out instead of being sent with "".
void AddIfNotEmpty(Object& object, std::string key, const std::string& value) {
  if (!value.empty()) object.Add(std::move(key), value);
}

// Leaves the body unset, so a GET has none at all, unlike a POST with "{}".
GuardianRequestParts Get(std::string path) { return {.method = "GET", .path = std::move(path)}; }
GuardianRequestParts Post(std::string path, std::string body) {
  return {.method = "POST", .path = std::move(path), .body = std::move(body)};
}

// With only the action set to "status", the whole body is {"action":"status"}.
std::string FleetBody(const FleetRequest& request) {
  Object body;
  body.Add("action", request.action);
  AddIfNotEmpty(body, "name", request.name);
  AddIfNotEmpty(body, "device", request.device);
  AddIfNotEmpty(body, "device_name", request.deviceName);
  if (request.refresh) body.Add("refresh", true);
  // The report is JSON already and goes in as a nested value, not as a quoted string.
  if (request.report) body.Add("report", *request.report);
  return Compact(body);
}

struct PartsOf {
  GuardianRequestParts operator()(const E::ChangeRule& c) const {
    Object body;
    body.Add("action", c.action).Add("kind", c.kind).Add("pattern", c.pattern);
    if (c.force) body.Add("force", true);
    // An unset app and an empty one give the same body.
    if (c.app && !c.app->empty()) body.Add("app", *c.app);
    return Post("/v1/rules", Compact(body));
  }
  GuardianRequestParts operator()(const E::ChangeRuleGroup& c) const {
    Object body;
    body.Add("action", c.action).Add("group", c.group);
    return Post("/v1/rules", Compact(body));
  }
  // The one POST to /v1/servers whose body has no "action" member: the name alone asks for the
  // switch.
  GuardianRequestParts operator()(const E::SwitchServer& c) const {
    Object body;
    body.Add("name", c.name);
    return Post("/v1/servers", Compact(body));
  }
  GuardianRequestParts operator()(const E::AddServer& c) const {
    Object body;
    body.Add("action", "add").Add("link", c.link);
    AddIfNotEmpty(body, "name", c.name);
    AddIfNotEmpty(body, "udp", c.udp);
    return Post("/v1/servers", Compact(body));
  }
  GuardianRequestParts operator()(const E::RemoveServer& c) const {
    Object body;
    body.Add("action", "remove").Add("name", c.name);
    return Post("/v1/servers", Compact(body));
  }
  GuardianRequestParts operator()(const E::ReplaceServer& c) const {
    return Post("/v1/servers", replaceServerPayload(c.name, c.link, c.udp, c.clearUDP));
  }
  GuardianRequestParts operator()(const E::RenameServer& c) const {
    Object body;
    body.Add("action", "rename").Add("name", c.name).Add("new_name", c.newName);
    return Post("/v1/servers", Compact(body));
  }
  GuardianRequestParts operator()(const E::SetServersAutoSwitch& c) const {
    Object body;
    // Sent even when false, unlike force above, because false is itself the request to turn it
    // off.
    body.Add("action", "auto_switch").Add("enabled", c.enabled);
    return Post("/v1/servers", Compact(body));
  }
  GuardianRequestParts operator()(const E::StatusWatch& c) const {
    return Get(fmt::format("/v1/status?wait={}", c.generation));
  }
  GuardianRequestParts operator()(const E::Explain& c) const {
    return Get("/v1/explain?target=" + explainQueryValue(c.target));
  }
  GuardianRequestParts operator()(const E::Logs& c) const {
    // The count is passed on unchecked; -3 gives lines=-3.
    return Get(fmt::format("/v1/logs?lines={}", c.lines));
  }
  GuardianRequestParts operator()(const E::Fleet& c) const {
    return Post("/v1/fleet", FleetBody(c.request));
  }
  GuardianRequestParts operator()(const E::RequestRecovery&) const {
    return Post("/v1/recoveries", R"({"reason":"manual"})");
  }
  GuardianRequestParts operator()(const E::CurrentRecovery&) const {
    return Get("/v1/recoveries/current");
  }
  GuardianRequestParts operator()(const E::TurnOn&) const { return Post("/v1/up", "{}"); }
  GuardianRequestParts operator()(const E::TurnOff&) const { return Post("/v1/down", "{}"); }
  GuardianRequestParts operator()(const E::Status&) const { return Get("/v1/status"); }
  GuardianRequestParts operator()(const E::UpdateCheck&) const { return Get("/v1/update-check"); }
  GuardianRequestParts operator()(const E::ListRules&) const { return Get("/v1/rules"); }
  GuardianRequestParts operator()(const E::ListServers&) const { return Get("/v1/servers"); }
  GuardianRequestParts operator()(const E::ProbeServers&) const {
    Object body;
    body.Add("action", "probe");
    return Post("/v1/servers", Compact(body));
  }
  GuardianRequestParts operator()(const E::AppTraffic&) const { return Get("/v1/apps"); }
  GuardianRequestParts operator()(const E::AppTrafficAppsWindow&) const {
    return Get("/v1/apps?window=long");
  }
  GuardianRequestParts operator()(const E::AppSockets&) const { return Get("/v1/apps/sockets"); }
  GuardianRequestParts operator()(const E::Doctor&) const { return Get("/v1/doctor"); }
};

// Seconds for each case. A case named here wins over the generic overload at the end, since a
// non-template is preferred when both match equally well.
struct TimeoutOf {
  double operator()(const E::SwitchServer&) const { return 100; }
  double operator()(const E::StatusWatch&) const { return 40; }
  double operator()(const E::Fleet&) const { return 240; }
  double operator()(const E::TurnOn&) const { return 75; }
  double operator()(const E::TurnOff&) const { return 75; }
  double operator()(const E::UpdateCheck&) const { return 30; }
  double operator()(const E::ProbeServers&) const { return 60; }
  double operator()(const E::Doctor&) const { return 20; }
  double operator()(const auto&) const { return 5; }
};

// Spelled out as ASCII ranges, so the result does not depend on the locale as isalnum would.
bool KeptInQuery(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
}

bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto rune = base::DecodeRune(text);
    if (!rune) return false;
    // Moves on by the bytes of the character just decoded; an empty text passes as valid.
    text.remove_prefix(rune->width);
  }
  return true;
}

}  // namespace

GuardianRequestParts guardianRequestParts(const GuardianEndpoint& endpoint) {
  return std::visit(PartsOf{}, endpoint.value);
}

double guardianTimeout(const GuardianEndpoint& endpoint) {
  return std::visit(TimeoutOf{}, endpoint.value);
}

int guardianExpectedStatus(const GuardianEndpoint& endpoint) {
  return std::holds_alternative<E::RequestRecovery>(endpoint.value) ? 202 : 200;
}

std::string explainQueryValue(std::string_view target) {
  // The path then ends in "target=", the same as for an empty target.
  if (!ValidUtf8(target)) return "";
  std::string out;
  // Read as unsigned, a byte lies in 0 to 255 and always fits two hex digits: é, the bytes C3 A9,
  // becomes %C3%A9.
  for (unsigned char c : target) {
    if (KeptInQuery(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string replaceServerPayload(std::string_view name, std::string_view link, std::string_view udp,
                                 bool clear_udp) {
  Object body;
  body.Add("action", "replace").Add("name", name).Add("link", link);
  // The two members are independent: a caller that gives a udp text and also sets clear_udp sends
  // both.
  if (!udp.empty()) body.Add("udp", udp);
  if (clear_udp) body.Add("clear_udp", true);
  return Compact(body);
}

}  // namespace trelm::menu
