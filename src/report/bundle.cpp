#include "report/bundle.h"

#include "base/json_value.h"
#include "base/json_writer.h"

namespace trelm::report {
namespace {

namespace json = base::json;

json::Value FailureJson(const Failure& failure) {
  json::Object out;
  out.Add("code", failure.Code);
  out.AddOmitEmpty("stage", failure.Stage);
  out.AddOmitEmpty("error_code", failure.ErrorCode);
  return out;
}

json::Value TransitionsJson(const std::vector<Transition>& transitions) {
  json::Array out;
  for (const Transition& t : transitions) {
    json::Object item;
    item.Add("at", t.At);
    item.Add("state", t.State);
    item.AddOmitEmpty("code", t.Code);
    out.push_back(std::move(item));
  }
  return out;
}

json::Value ChecksJson(const std::vector<Check>& checks) {
  json::Array out;
  for (const Check& c : checks) {
    json::Object item;
    item.Add("name", c.Name);
    item.Add("status", c.Status);
    item.AddOmitEmpty("detail", c.Detail);
    item.AddOmitEmpty("hint", c.Hint);
    out.push_back(std::move(item));
  }
  return out;
}

json::Value LinesJson(const std::vector<std::string>& lines) { return json::Array(lines.begin(), lines.end()); }

}  // namespace

base::Result<std::string> EncodeBundle(const Bundle& bundle) {
  json::Object out;
  out.Add("schema", bundle.Schema);
  out.Add("install_id", bundle.InstallID);
  out.Add("trelm_version", bundle.TRELMVersion);
  out.Add("os", bundle.OS);
  out.AddOmitEmpty("arch", bundle.Arch);
  out.AddOmitEmpty("macos_version", bundle.MacOSVersion);
  out.Add("occurred_at", bundle.OccurredAt);
  out.Add("signature", bundle.Signature);
  out.Add("failure", FailureJson(bundle.Failure));
  if (!bundle.Protection.empty()) out.Add("protection", TransitionsJson(bundle.Protection));
  if (!bundle.Doctor.empty()) out.Add("doctor", ChecksJson(bundle.Doctor));
  if (!bundle.LogTail.empty()) out.Add("log_tail", LinesJson(bundle.LogTail));
  if (bundle.Window) {
    json::Object window;
    window.Add("from", bundle.Window->From);
    window.Add("to", bundle.Window->To);
    out.Add("window", std::move(window));
  }
  out.AddOmitEmpty("protection_after", bundle.ProtectionAfter);
  if (!bundle.DoctorAfter.empty()) out.Add("doctor_after", ChecksJson(bundle.DoctorAfter));
  return json::Encode(out, {.indent = "  ", .escape_html = true});
}

}  // namespace trelm::report
