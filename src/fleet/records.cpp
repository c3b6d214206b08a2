/*
 * Converts the records to JSON values and back. Writing goes through ToJSON to one compact text,
 * with nested records converted by their own overloads. Reading parses the text into a tree, wraps
 * it as Fields under the struct's name and lets that record's Read function pull the members out.
 * A new member has to be added on both sides, since nothing ties the writer's keys to the
 * reader's. Diagnostic leaves this path in one point: its two embedded reports are copied from the
 * source text.
 */
#include "fleet/records.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_spans.h"
#include "base/json_writer.h"

namespace trelm::fleet {
namespace {

using base::json::Array;
using base::json::ArrayOf;
using base::json::Fields;
using base::json::Object;
using base::json::Value;

std::string Compact(const Value& value) {
  // Only a NaN or infinite float fails to encode, and no record holds one.
  return base::json::Encode(value).value();
}

base::Result<Server> ReadServer(const Fields& f) {
  Server s;
  return base::json::Finished(base::json::FirstFailure({f.Read("id", s.id), f.Read("name", s.name),
                                                        f.Read("link", s.link), f.Read("udp", s.udp)}),
                              std::move(s));
}

base::Result<Rules> ReadRules(const Fields& f) {
  Rules r;
  return base::json::Finished(base::json::FirstFailure({f.Read("global", r.global),
                                                        f.Read("direct", r.direct),
                                                        f.Read("proxy", r.proxy)}),
                              std::move(r));
}

base::Result<Manifest> ReadManifest(const Fields& f) {
  Manifest m;
  // Rules are nested, so they are read through Fields of their own, and before the other members.
  // A text with both a wrong version and a wrong rules.global therefore reports the latter,
  // whichever stands first in the JSON.
  auto rules = f.Object("rules", "Rules");
  if (!rules) return base::Fail(rules.error());
  auto read_rules = ReadRules(*rules);
  if (!read_rules) return base::Fail(read_rules.error());
  m.rules = std::move(*read_rules);
  return base::json::Finished(
      base::json::FirstFailure({
          f.Read("fleet_id", m.fleet_id),
          f.Read("member", m.member),
          f.Read("version", m.version),
          f.Read("issued_at", m.issued_at),
          base::json::ReadRecords(f, "servers", "Server", ReadServer, m.servers),
          f.Read("default", m.default_id),
          f.Read("revoked", m.revoked),
          f.Read("revoked_devices", m.revoked_devices),
      }),
      std::move(m));
}

base::Result<DeviceStatus> ReadDeviceStatus(const Fields& f) {
  DeviceStatus d;
  return base::json::Finished(
      base::json::FirstFailure({
          f.Read("device", d.device), f.Read("member", d.member), f.Read("name", d.name),
          f.Read("platform", d.platform), f.Read("version", d.version),
          f.Read("healthy", d.healthy), f.Read("server", d.server), f.Read("applied", d.applied),
          f.Read("last_code", d.last_code), f.Read("cred_id", d.cred_id), f.Read("at", d.at),
      }),
      std::move(d));
}

base::Result<RecordRow> ReadRecordRow(const Fields& f) {
  RecordRow r;
  return base::json::Finished(
      base::json::FirstFailure({
          f.Read("app", r.app), f.Read("path", r.path), f.Read("dests", r.dests),
          f.Read("dests_more", r.dests_more), f.Read("bytes_up", r.bytes_up),
          f.Read("bytes_down", r.bytes_down), f.Read("rules", r.rules),
      }),
      std::move(r));
}

// Leaves explain and doctor empty: a parsed tree does not keep their exact bytes, so
// DecodeDiagnostic fills them in afterwards.
base::Result<Diagnostic> ReadDiagnostic(const Fields& f) {
  Diagnostic d;
  return base::json::Finished(
      base::json::FirstFailure({
          f.Read("id", d.id), f.Read("device", d.device), f.Read("member", d.member),
          f.Read("device_name", d.device_name), f.Read("version", d.version), f.Read("at", d.at),
          f.Read("note", d.note), f.Read("site", d.site),
          base::json::ReadRecords(f, "record", "RecordRow", ReadRecordRow, d.record),
          f.Read("record_seconds", d.record_seconds), f.Read("record_gap", d.record_gap),
          f.Read("truncated", d.truncated),
      }),
      std::move(d));
}

// The record read from one JSON value, as a struct named `type`.
template <typename Reader>
auto DecodeWith(std::string_view json, std::string type, Reader read)
    -> decltype(read(std::declval<const Fields&>())) {
  // Declared here and not inside the parsing call, so that the tree lives on until read has copied
  // the members out.
  nlohmann::json tree;
  auto fields = base::json::ParseFields(json, std::move(type), tree);
  if (!fields) return base::Fail(fields.error());
  return read(*fields);
}

// An empty text means no report and leaves the key out, while a text that is not JSON is an error;
// embedded as it is, it would break the whole record around it.
base::Status AddRaw(Object& object, const char* key, const std::string& text) {
  if (text.empty()) return base::Ok();
  auto raw = base::json::RawJson::Of(text);
  if (!raw) return base::Fail(raw.error());
  object.Add(key, std::move(*raw));
  return base::Ok();
}

}  // namespace

Value ToJSON(const Credential& credential) {
  return Object().Add("uuid", credential.uuid).AddOmitEmpty("hy2_password", credential.hy2_password);
}

Value ToJSON(const Server& server) {
  return Object()
      .Add("id", server.id)
      .Add("name", server.name)
      .Add("link", server.link)
      .AddOmitEmpty("udp", server.udp);
}

Value ToJSON(const Rules& rules) {
  return Object()
      .Add("global", rules.global)
      .Add("direct", ArrayOf(rules.direct))
      .Add("proxy", ArrayOf(rules.proxy));
}

// Add writes a member whatever its value, AddOmitEmpty only when it is not empty. A default
// manifest thus still carries servers as [] and rules in full, but neither revoked nor
// revoked_devices.
Value ToJSON(const Manifest& m) {
  return Object()
      .Add("fleet_id", m.fleet_id)
      .Add("member", m.member)
      .Add("version", m.version)
      .Add("issued_at", m.issued_at)
      .Add("servers", ArrayOf(m.servers, [](const Server& s) { return ToJSON(s); }))
      .Add("default", m.default_id)
      .Add("rules", ToJSON(m.rules))
      .AddOmitEmpty("revoked", m.revoked)
      .AddOmitEmpty("revoked_devices", ArrayOf(m.revoked_devices));
}

// healthy and applied are written even when false or 0, so a reader sees a stated value and not a
// missing key.
Value ToJSON(const DeviceStatus& d) {
  return Object()
      .Add("device", d.device)
      .Add("member", d.member)
      .Add("name", d.name)
      .Add("platform", d.platform)
      .Add("version", d.version)
      .Add("healthy", d.healthy)
      .Add("server", d.server)
      .Add("applied", d.applied)
      .AddOmitEmpty("last_code", d.last_code)
      .AddOmitEmpty("cred_id", d.cred_id)
      .Add("at", d.at);
}

// dests stays as [] when empty while rules disappears; dests_more depends on neither, so a count
// can stand beside an empty list.
Value ToJSON(const RecordRow& r) {
  return Object()
      .Add("app", r.app)
      .Add("path", r.path)
      .Add("dests", ArrayOf(r.dests))
      .AddOmitEmpty("dests_more", r.dests_more)
      .Add("bytes_up", r.bytes_up)
      .Add("bytes_down", r.bytes_down)
      .AddOmitEmpty("rules", ArrayOf(r.rules));
}

// Built in steps because either embedded text can fail, and in this order because keys are written
// as they are added: explain and doctor belong between site and record. On failure the partly
// built object is dropped.
base::Result<Value> ToJSON(const Diagnostic& d) {
  Object object;
  object.Add("id", d.id)
      .Add("device", d.device)
      .Add("member", d.member)
      .Add("device_name", d.device_name)
      .Add("version", d.version)
      .Add("at", d.at)
      .AddOmitEmpty("note", d.note)
      .AddOmitEmpty("site", d.site);
  if (auto added = AddRaw(object, "explain", d.explain); !added) return base::Fail(added.error());
  if (auto added = AddRaw(object, "doctor", d.doctor); !added) return base::Fail(added.error());
  object.AddOmitEmpty("record", ArrayOf(d.record, [](const RecordRow& r) { return ToJSON(r); }))
      .AddOmitEmpty("record_seconds", d.record_seconds)
      .AddOmitEmpty("record_gap", d.record_gap)
      .AddOmitEmpty("truncated", d.truncated);
  return Value(std::move(object));
}

std::string EncodeManifest(const Manifest& manifest) { return Compact(ToJSON(manifest)); }

std::string EncodeDeviceStatus(const DeviceStatus& status) { return Compact(ToJSON(status)); }

base::Result<std::string> EncodeDiagnostic(const Diagnostic& diagnostic) {
  auto value = ToJSON(diagnostic);
  if (!value) return base::Fail(value.error());
  return Compact(*value);
}

base::Result<Rules> DecodeRules(std::string_view json) { return DecodeWith(json, "Rules", ReadRules); }

base::Result<Manifest> DecodeManifest(std::string_view json) {
  return DecodeWith(json, "Manifest", ReadManifest);
}

base::Result<DeviceStatus> DecodeDeviceStatus(std::string_view json) {
  return DecodeWith(json, "DeviceStatus", ReadDeviceStatus);
}

// Goes over the text twice. The first pass checks syntax and types and fills the ordinary members;
// the second finds where each member's value lies in the text. The order matters, as a failure of
// the second pass is taken for the null record and not for an error, which holds only once the
// first has accepted the text.
base::Result<Diagnostic> DecodeDiagnostic(std::string_view json) {
  auto diagnostic = DecodeWith(json, "Diagnostic", ReadDiagnostic);
  if (!diagnostic) return diagnostic;
  // The embedded reports are kept as they were written, not as a parser would rewrite them.
  auto members = base::json::ObjectMemberSpans(json);
  if (!members) return diagnostic;  // null: the empty record
  // Made into strings of their own, so the record does not depend on the caller's text. A missing
  // key gives an empty string, and of a repeated key the last value counts:
  // {"doctor":1,"doctor":2} yields 2.
  diagnostic->explain = std::string(base::json::LastMemberValue(*members, "explain"));
  diagnostic->doctor = std::string(base::json::LastMemberValue(*members, "doctor"));
  return diagnostic;
}

}  // namespace trelm::fleet
