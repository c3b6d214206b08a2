/*
 * Turns fleet requests, responses and report drafts into JSON and back. Small functions write or
 * read one record each, and the public ToJson and Parse functions combine them, nested lists
 * included. Writers and readers are separate but use the same keys, so a new field has to be added
 * to both or it is lost on the way. Add writes a key in every case, while AddOmitEmpty lets an
 * empty value go unwritten, so a reader has to cope with its absence. A failed read anywhere in a
 * nested record fails the whole parse.
 */
#include "guardianapi/fleet.h"
#include "guardianapi/fleet_draft.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_syntax.h"

namespace trelm::guardianapi {
namespace json = base::json;

namespace {

using json::Fields;
using json::Object;
using json::Value;

// Makes the array a Value of its own, so it can be handed to Add as well as to AddOmitEmpty.
Value Texts(const std::vector<std::string>& items) { return Value(json::ArrayOf(items)); }

// Empty bytes stay an empty text, which lets AddOmitEmpty drop the key.
std::string Base64(const std::string& bytes) { return bytes.empty() ? "" : base::kBase64Std.Encode(bytes); }

// The destinations and both byte counts are written even when empty or 0; the rules and the count
// of further destinations appear only when there is something to tell.
Value RowJson(const FleetRecordRow& r) {
  return Object()
      .Add("app", r.App)
      .Add("path", r.Path)
      .Add("dests", Texts(r.Dests))
      .AddOmitEmpty("dests_more", r.DestsMore)
      .Add("bytes_up", r.BytesUp)
      .Add("bytes_down", r.BytesDown)
      .AddOmitEmpty("rules", Texts(r.Rules));
}

// No key here is mandatory, so a default draft would come out as an object without keys. The
// request's ToJson therefore checks for that case before it calls this.
Value DraftJson(const FleetReportDraft& d) {
  return Object()
      .AddOmitEmpty("note", d.Note)
      .AddOmitEmpty("site", d.Site)
      .AddOmitEmpty("record", json::ArrayOf(d.Record, RowJson))
      .AddOmitEmpty("record_seconds", d.RecordSeconds)
      .AddOmitEmpty("record_gap", d.RecordGap)
      .AddOmitEmpty("truncated", d.Truncated);
}

// A server with nothing pending and no ssh entry is written with its id and name alone.
Value ServerJson(const FleetServer& s) {
  return Object()
      .Add("id", s.ID)
      .Add("name", s.Name)
      .AddOmitEmpty("ssh", s.SSH)
      .AddOmitEmpty("pending", s.Pending)
      .AddOmitEmpty("pending_code", s.PendingCode);
}

// Device and state identify the slot and are written in every case, even when empty.
Value SlotJson(const FleetSlot& s) {
  return Object()
      .Add("device", s.Device)
      .Add("state", s.State)
      .AddOmitEmpty("name", s.Name)
      .AddOmitEmpty("ready", Texts(s.Ready))
      .AddOmitEmpty("issued_at", s.IssuedAt);
}

// Each slot goes through SlotJson. A member without slots has no "slots" key rather than an empty
// array.
Value MemberJson(const FleetMember& m) {
  return Object()
      .Add("name", m.Name)
      .AddOmitEmpty("ready", Texts(m.Ready))
      .AddOmitEmpty("revoked", m.Revoked)
      .AddOmitEmpty("slots", json::ArrayOf(m.Slots, SlotJson));
}

// Shared by requests and responses, so a change of keys here alters both directions of the
// exchange.
Value CredentialJson(const FleetCredential& c) {
  return Object()
      .Add("member", c.Member)
      .AddOmitEmpty("device", c.Device)
      .Add("uuid", c.UUID)
      .AddOmitEmpty("hy2_password", c.HY2Password);
}

// "pushed" is written when false too, so a failed push is stated outright instead of being a
// missing key; the code and the missing items can then say more.
Value PushJson(const FleetPush& p) {
  return Object()
      .Add("server_id", p.ServerID)
      .AddOmitEmpty("name", p.Name)
      .Add("pushed", p.Pushed)
      .AddOmitEmpty("code", p.Code)
      .AddOmitEmpty("missing", Texts(p.Missing));
}

// The flags "outdated" and "healthy" are written when false as well, so a reader can tell an
// unhealthy device from a reply that says nothing. "removed" is left out when false, and absence
// has to be read as not removed.
Value DeviceJson(const FleetDevice& d) {
  return Object()
      .Add("device", d.Device)
      .Add("name", d.Name)
      .Add("platform", d.Platform)
      .Add("version", d.Version)
      .Add("outdated", d.Outdated)
      .Add("state", d.State)
      .Add("server", d.Server)
      .Add("healthy", d.Healthy)
      .Add("last_seen", d.LastSeen)
      .AddOmitEmpty("last_code", d.LastCode)
      .AddOmitEmpty("cred_id", d.CredID)
      .AddOmitEmpty("removed", d.Removed);
}

Value PendingJson(const FleetPendingDevice& p) {
  return Object().Add("device", p.Device).AddOmitEmpty("name", p.Name).AddOmitEmpty("issued_at", p.IssuedAt);
}

// The two lists differ on purpose of the wire form: "devices" is written even for a member without
// any, while "pending" goes away when empty. The explicit Value is what Add takes for the former.
Value MemberViewJson(const FleetMemberView& v) {
  return Object()
      .Add("name", v.Name)
      .AddOmitEmpty("revoked", v.Revoked)
      .Add("devices", Value(json::ArrayOf(v.Devices, DeviceJson)))
      .AddOmitEmpty("self", v.Self)
      .AddOmitEmpty("pending", json::ArrayOf(v.Pending, PendingJson))
      .AddOmitEmpty("shared_on_servers", v.SharedOnServers)
      .AddOmitEmpty("shared_in_use", v.SharedInUse)
      .AddOmitEmpty("still_on", Texts(v.StillOn))
      .AddOmitEmpty("unfinished_devices", Texts(v.UnfinishedDevices));
}

// Tells through "has_record" whether a report has a record, without carrying the record itself.
// Both flags are written when false too.
Value SummaryJson(const FleetReportSummary& s) {
  return Object()
      .Add("id", s.ID)
      .Add("member", s.Member)
      .Add("device_name", s.DeviceName)
      .Add("at", s.At)
      .AddOmitEmpty("note", s.Note)
      .AddOmitEmpty("site", s.Site)
      .Add("has_record", s.HasRecord)
      .Add("read", s.Read);
}

// A byte string: standard base64 with padding on the wire.
base::Status ReadBytes(const Fields& f, std::string_view key, std::string& out) {
  // The text is read into a local first, so `out` is replaced only after both the read and the
  // decoding have succeeded.
  std::string text;
  if (auto read = f.Read(key, text); !read) return read;
  auto bytes = base::kBase64Std.Decode(text);
  // Text that is not valid base64 fails the parse of the whole message, not just this field.
  if (!bytes) return base::Fail(bytes.error());
  out = std::move(*bytes);
  return base::Ok();
}

// T follows from `out` and the reader from the function passed in, so callers spell out neither.
// The reader is one of the functions below that take the Fields of one record.
template <typename T, typename Reader>
base::Status ReadList(const Fields& f, std::string_view key, std::string_view type, Reader read,
                      std::vector<T>& out) {
  return json::ReadRecords(f, key, type, read, out);
}

// The pattern of all the readers here: the braced list runs every read from left to right, even
// after one has failed, and FirstFailure then picks the failure to report. The order of the list
// thus decides which of several errors the caller sees.
base::Result<FleetRecordRow> ReadRow(const Fields& f) {
  FleetRecordRow r;
  return json::Finished(json::FirstFailure({f.Read("app", r.App), f.Read("path", r.Path), f.Read("dests", r.Dests),
                                            f.Read("dests_more", r.DestsMore), f.Read("bytes_up", r.BytesUp),
                                            f.Read("bytes_down", r.BytesDown), f.Read("rules", r.Rules)}),
                        std::move(r));
}

// Serves both the draft inside a request and ParseFleetReportDraft, so the two accept the same
// drafts.
base::Result<FleetReportDraft> ReadDraft(const Fields& f) {
  FleetReportDraft d;
  return json::Finished(
      json::FirstFailure({f.Read("note", d.Note), f.Read("site", d.Site),
                          ReadList(f, "record", "RecordRow", ReadRow, d.Record),
                          f.Read("record_seconds", d.RecordSeconds), f.Read("record_gap", d.RecordGap),
                          f.Read("truncated", d.Truncated)}),
      std::move(d));
}

// The counterpart of CredentialJson, used for "creds" in requests and responses alike.
base::Result<FleetCredential> ReadCredential(const Fields& f) {
  FleetCredential c;
  return json::Finished(json::FirstFailure({f.Read("member", c.Member), f.Read("device", c.Device),
                                            f.Read("uuid", c.UUID), f.Read("hy2_password", c.HY2Password)}),
                        std::move(c));
}

base::Result<FleetRequest> ReadRequest(const Fields& f) {
  FleetRequest r;
  // The nested draft is read ahead of the other keys, so an error in it is reported before, say, a
  // wrong type of "action". ToJson leaves a default draft out, so an absent "report" must come
  // back as a default one, which is left to Object here.
  auto report = f.Object("report", "FleetReportDraft");
  if (!report) return base::Fail(report.error());
  auto draft = ReadDraft(*report);
  if (!draft) return base::Fail(draft.error());
  r.Report = std::move(*draft);
  // The action is taken as plain text and not compared with the known ones; a caller that needs
  // this has IsFleetAction.
  return json::Finished(
      json::FirstFailure({f.Read("action", r.Action), f.Read("admin", r.Admin), f.Read("name", r.Name),
                          f.Read("ssh", r.SSH), f.Read("server_id", r.ServerID), f.Read("code", r.Code),
                          ReadBytes(f, "blob", r.Blob), f.Read("passphrase", r.Passphrase),
                          f.Read("force", r.Force), f.Read("refresh", r.Refresh), f.Read("device", r.Device),
                          f.Read("device_name", r.DeviceName),
                          ReadList(f, "creds", "FleetCredential", ReadCredential, r.Creds)}),
      std::move(r));
}

base::Result<FleetServer> ReadServer(const Fields& f) {
  FleetServer s;
  return json::Finished(json::FirstFailure({f.Read("id", s.ID), f.Read("name", s.Name), f.Read("ssh", s.SSH),
                                            f.Read("pending", s.Pending), f.Read("pending_code", s.PendingCode)}),
                        std::move(s));
}

base::Result<FleetSlot> ReadSlot(const Fields& f) {
  FleetSlot s;
  return json::Finished(json::FirstFailure({f.Read("device", s.Device), f.Read("state", s.State),
                                            f.Read("name", s.Name), f.Read("ready", s.Ready),
                                            f.Read("issued_at", s.IssuedAt)}),
                        std::move(s));
}

// One slot that cannot be read fails the member, and through ReadList the response that holds it.
base::Result<FleetMember> ReadMember(const Fields& f) {
  FleetMember m;
  return json::Finished(json::FirstFailure({f.Read("name", m.Name), f.Read("ready", m.Ready),
                                            f.Read("revoked", m.Revoked),
                                            ReadList(f, "slots", "FleetSlot", ReadSlot, m.Slots)}),
                        std::move(m));
}

base::Result<FleetPush> ReadPush(const Fields& f) {
  FleetPush p;
  return json::Finished(json::FirstFailure({f.Read("server_id", p.ServerID), f.Read("name", p.Name),
                                            f.Read("pushed", p.Pushed), f.Read("code", p.Code),
                                            f.Read("missing", p.Missing)}),
                        std::move(p));
}

// Reads optional keys such as "last_code" and "removed" in the same way as those DeviceJson writes
// in every case.
base::Result<FleetDevice> ReadDevice(const Fields& f) {
  FleetDevice d;
  return json::Finished(
      json::FirstFailure({f.Read("device", d.Device), f.Read("name", d.Name), f.Read("platform", d.Platform),
                          f.Read("version", d.Version), f.Read("outdated", d.Outdated), f.Read("state", d.State),
                          f.Read("server", d.Server), f.Read("healthy", d.Healthy),
                          f.Read("last_seen", d.LastSeen), f.Read("last_code", d.LastCode),
                          f.Read("cred_id", d.CredID), f.Read("removed", d.Removed)}),
      std::move(d));
}

base::Result<FleetPendingDevice> ReadPending(const Fields& f) {
  FleetPendingDevice p;
  return json::Finished(
      json::FirstFailure({f.Read("device", p.Device), f.Read("name", p.Name), f.Read("issued_at", p.IssuedAt)}),
      std::move(p));
}

// Reads two lists of records, each with its own reader; "still_on" and "unfinished_devices" are
// lists of plain texts and need none.
base::Result<FleetMemberView> ReadMemberView(const Fields& f) {
  FleetMemberView v;
  return json::Finished(
      json::FirstFailure({f.Read("name", v.Name), f.Read("revoked", v.Revoked),
                          ReadList(f, "devices", "FleetDevice", ReadDevice, v.Devices), f.Read("self", v.Self),
                          ReadList(f, "pending", "FleetPendingDevice", ReadPending, v.Pending),
                          f.Read("shared_on_servers", v.SharedOnServers), f.Read("shared_in_use", v.SharedInUse),
                          f.Read("still_on", v.StillOn), f.Read("unfinished_devices", v.UnfinishedDevices)}),
      std::move(v));
}

base::Result<FleetReportSummary> ReadSummary(const Fields& f) {
  FleetReportSummary s;
  return json::Finished(
      json::FirstFailure({f.Read("id", s.ID), f.Read("member", s.Member), f.Read("device_name", s.DeviceName),
                          f.Read("at", s.At), f.Read("note", s.Note), f.Read("site", s.Site),
                          f.Read("has_record", s.HasRecord), f.Read("read", s.Read)}),
      std::move(s));
}

base::Result<FleetResponse> ReadResponse(const Fields& f) {
  FleetResponse r;
  // The report is kept as JSON text and not read into a struct. Dumping the parsed tree makes it
  // compact and sorts its keys, so {"site": "x", "note": "y"} is kept as {"note":"y","site":"x"}.
  // Do not compare it byte for byte with what was sent.
  if (f.Has("report")) r.Report = f.json().at("report").dump();
  return json::Finished(
      json::FirstFailure({
          f.Read("initialized", r.Initialized),
          f.Read("fleet_id", r.FleetID),
          f.Read("admin", r.Admin),
          ReadBytes(f, "public_key", r.PublicKey),
          f.Read("version", r.Version),
          ReadList(f, "servers", "FleetServer", ReadServer, r.Servers),
          ReadList(f, "members", "FleetMember", ReadMember, r.Members),
          ReadBytes(f, "blob", r.Blob),
          ReadList(f, "pushes", "FleetPush", ReadPush, r.Pushes),
          f.Read("server_id", r.ServerID),
          ReadList(f, "creds", "FleetCredential", ReadCredential, r.Creds),
          f.Read("member", r.Member),
          f.Read("member_of", r.MemberOf),
          f.Read("applied", r.Applied),
          f.Read("last_code", r.LastCode),
          f.Read("current_removed", r.CurrentRemoved),
          f.Read("device", r.Device),
          f.Read("other_servers", r.OtherServers),
          f.Read("servers_unreadable", r.ServersUnreadable),
          f.Read("member_revoked", r.MemberRevoked),
          f.Read("member_servers", r.MemberServers),
          f.Read("switch_outcome", r.SwitchOutcome),
          f.Read("code", r.Code),
          ReadList(f, "member_views", "FleetMemberView", ReadMemberView, r.MemberViews),
          f.Read("stale_servers", r.StaleServers),
          f.Read("core_too_old_servers", r.CoreTooOldServers),
          f.Read("unreachable_servers", r.UnreachableServers),
          f.Read("collected_at", r.CollectedAt),
          f.Read("report_id", r.ReportID),
          f.Read("delivered", r.Delivered),
          ReadList(f, "reports", "FleetReportSummary", ReadSummary, r.Reports),
          f.Read("self", r.Self),
      }),
      std::move(r));
}

}  // namespace

// An exact match with case against the list of actions.
bool IsFleetAction(std::string_view action) {
  return std::find(FleetActions.begin(), FleetActions.end(), action) != FleetActions.end();
}

Value ToJson(const FleetRequest& r) {
  Object out;
  out.Add("action", r.Action)
      .AddOmitEmpty("admin", r.Admin)
      .AddOmitEmpty("name", r.Name)
      .AddOmitEmpty("ssh", r.SSH)
      .AddOmitEmpty("server_id", r.ServerID)
      .AddOmitEmpty("code", r.Code)
      .AddOmitEmpty("blob", Base64(r.Blob))
      .AddOmitEmpty("passphrase", r.Passphrase)
      .AddOmitEmpty("force", r.Force)
      .AddOmitEmpty("refresh", r.Refresh);
  // Any single field that differs from the default, a note for instance, brings in the whole
  // "report" object. The chain is split here because of this condition, and the key keeps its
  // place between "refresh" and "device".
  if (r.Report != FleetReportDraft{}) out.Add("report", DraftJson(r.Report));
  out.AddOmitEmpty("device", r.Device)
      .AddOmitEmpty("device_name", r.DeviceName)
      .AddOmitEmpty("creds", json::ArrayOf(r.Creds, CredentialJson));
  return out;
}

// Only "initialized" is written in every case. For the rest an absent key and an empty or false
// value mean the same, so "applied" cannot be told apart as unset or false.
Value ToJson(const FleetResponse& r) {
  Object out;
  out.Add("initialized", r.Initialized)
      .AddOmitEmpty("fleet_id", r.FleetID)
      .AddOmitEmpty("admin", r.Admin)
      .AddOmitEmpty("public_key", Base64(r.PublicKey))
      .AddOmitEmpty("version", r.Version)
      .AddOmitEmpty("servers", json::ArrayOf(r.Servers, ServerJson))
      .AddOmitEmpty("members", json::ArrayOf(r.Members, MemberJson))
      .AddOmitEmpty("blob", Base64(r.Blob))
      .AddOmitEmpty("pushes", json::ArrayOf(r.Pushes, PushJson))
      .AddOmitEmpty("server_id", r.ServerID)
      .AddOmitEmpty("creds", json::ArrayOf(r.Creds, CredentialJson))
      .AddOmitEmpty("member", r.Member)
      .AddOmitEmpty("member_of", r.MemberOf)
      .AddOmitEmpty("applied", r.Applied)
      .AddOmitEmpty("last_code", r.LastCode)
      .AddOmitEmpty("current_removed", r.CurrentRemoved)
      .AddOmitEmpty("device", r.Device)
      .AddOmitEmpty("other_servers", Texts(r.OtherServers))
      .AddOmitEmpty("servers_unreadable", r.ServersUnreadable)
      .AddOmitEmpty("member_revoked", r.MemberRevoked)
      .AddOmitEmpty("member_servers", Texts(r.MemberServers))
      .AddOmitEmpty("switch_outcome", r.SwitchOutcome)
      .AddOmitEmpty("code", r.Code)
      .AddOmitEmpty("member_views", json::ArrayOf(r.MemberViews, MemberViewJson))
      .AddOmitEmpty("stale_servers", Texts(r.StaleServers))
      .AddOmitEmpty("core_too_old_servers", Texts(r.CoreTooOldServers))
      .AddOmitEmpty("unreachable_servers", Texts(r.UnreachableServers))
      .AddOmitEmpty("collected_at", r.CollectedAt)
      .AddOmitEmpty("report_id", r.ReportID)
      .AddOmitEmpty("delivered", r.Delivered)
      .AddOmitEmpty("reports", json::ArrayOf(r.Reports, SummaryJson));
  if (!r.Report.empty()) {
    // The stored text goes in as it is once RawJson::Of accepts it. If it does not, the key is
    // left out and the rest of the response is still written, since this function has no way to
    // return an error.
    if (auto raw = json::RawJson::Of(r.Report)) out.Add("report", std::move(*raw));
  }
  // Added after the report so that "self" remains the last key.
  out.AddOmitEmpty("self", r.Self);
  return out;
}

base::Result<FleetRequest> ParseFleetRequest(std::string_view json_text) {
  // A streaming decoder takes the first value and leaves whatever follows it unread.
  auto length = json::FirstValueLength(json_text);
  // Fails when no complete first value can be found. Otherwise only that value is parsed: from
  // {"action":"x"} followed by other text, the first 14 characters are used.
  if (!length) return base::Fail(length.error());
  // Declared here because ParseFields fills it and the readers work on it through `fields`; it has
  // to live until ReadRequest has returned.
  nlohmann::json tree;
  auto fields = json::ParseFields(json_text.substr(0, *length), "FleetRequest", tree);
  if (!fields) return base::Fail(fields.error());
  return ReadRequest(*fields);
}

// Unlike a request, the text is handed to ParseFields whole, without first cutting it after the
// first value.
base::Result<FleetResponse> ParseFleetResponse(std::string_view json_text) {
  nlohmann::json tree;
  auto fields = json::ParseFields(json_text, "FleetResponse", tree);
  if (!fields) return base::Fail(fields.error());
  return ReadResponse(*fields);
}

// For a draft that stands alone, such as the JSON text held in a response's Report.
base::Result<FleetReportDraft> ParseFleetReportDraft(std::string_view json_text) {
  nlohmann::json tree;
  auto fields = json::ParseFields(json_text, "FleetReportDraft", tree);
  if (!fields) return base::Fail(fields.error());
  return ReadDraft(*fields);
}

}  // namespace trelm::guardianapi
