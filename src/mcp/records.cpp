/*
 * Turns each output record into a JSON object with one ToJson overload per record type. A key
 * written with Add is present even when its value is empty, false or zero, while AddOmitEmpty
 * leaves out an empty one. That split has to agree with the optional flags in the tools' schemas.
 * Nested records go through the same overloads, so a check's object contains complete command
 * objects.
 */
#include "mcp/records.h"

namespace trelm::mcp {
namespace {

using base::json::ArrayOf;
using base::json::Object;

// A required list: null when it was never filled, as the schema allows.
base::json::Value List(const std::vector<std::string>& items) {
  return base::json::NullIfEmpty(ArrayOf(items));
}

}  // namespace

Object ToJson(const CapabilitiesOut& out) {
  Object o;
  o.Add("platform", out.platform);
  o.Add("transports", List(out.transports));
  o.Add("installed", out.installed);
  return o;
}

Object ToJson(const StatusOut& out) {
  Object o;
  o.Add("tunnel_healthy", out.tunnel_healthy);
  o.Add("latency_ms", out.latency_ms);
  o.Add("restarts", out.restarts);
  o.Add("mode", out.mode);
  o.Add("udp_mode", out.udp_mode);
  o.AddOmitEmpty("mutation_state", out.mutation_state);
  return o;
}

Object ToJson(const Finding& out) {
  Object o;
  o.Add("severity", out.severity);
  o.Add("title", out.title);
  o.AddOmitEmpty("remediation", out.remediation);
  return o;
}

Object ToJson(const DiagnoseOut& out) {
  Object o;
  // No findings gives null, not an empty array. The key itself has to stay because the schema
  // requires it.
  o.Add("findings", base::json::NullIfEmpty(
                        ArrayOf(out.findings, [](const Finding& f) { return ToJson(f); })));
  return o;
}

Object ToJson(const JSONCommandOut& out) {
  Object o;
  o.Add("ok", out.ok);
  o.Add("command", List(out.command));
  // The test is on the optional, not on the object in it. A command that printed {} still gets
  // "json": {}, and one that printed no object gets no key.
  if (out.json) o.Add("json", *out.json);
  o.AddOmitEmpty("error", out.error);
  o.AddOmitEmpty("hint", out.hint);
  return o;
}

Object ToJson(const CheckOut& out) {
  Object o;
  o.Add("ok", out.ok);
  o.Add("risk", out.risk);
  o.Add("inspect", ToJson(out.inspect));
  o.Add("observe", ToJson(out.observe));
  // Without a leak report the key is left out. Writing a default record instead would read as a
  // failed leak check, since its ok starts false.
  if (out.leak) o.Add("leak", ToJson(*out.leak));
  // An optional list, so empty means no key here, while the required command list becomes null.
  o.AddOmitEmpty("next_actions", ArrayOf(out.next_actions));
  return o;
}

Object ToJson(const LogsOut& out) {
  Object o;
  o.Add("ok", out.ok);
  o.Add("text", out.text);
  o.AddOmitEmpty("error", out.error);
  o.AddOmitEmpty("hint", out.hint);
  return o;
}

Object ToJson(const PolicyApplyOut& out) {
  Object o;
  o.Add("changed", out.changed);
  o.Add("state", out.state);
  o.AddOmitEmpty("warnings", ArrayOf(out.warnings));
  return o;
}

Object ToJson(const ArmedOut& out) {
  Object o;
  o.Add("status", out.status);
  o.Add("note", out.note);
  return o;
}

Object ToJson(const ReconnectOut& out) {
  Object o;
  o.Add("recovery_id", out.recovery_id);
  o.Add("state", out.state);
  o.Add("stage", out.stage);
  o.AddOmitEmpty("last_error_code", out.last_error_code);
  o.Add("still_running", out.still_running);
  o.Add("note", out.note);
  return o;
}

Object ToJson(const CtlOut& out) {
  Object o;
  o.Add("state", out.state);
  return o;
}

}  // namespace trelm::mcp
