/*
 * Turns a deep-check state into one JSON object, in which step and findings are left out when
 * empty and closing and restore appear only when set.
 */
#include "base/json_writer.h"
#include "leakserve/deep_session.h"

namespace trelm::leakserve {
namespace json = base::json;

std::string DeepStateJSON(const DeepState& s) {
  json::Object out;
  out.Add("phase", s.Phase);
  out.AddOmitEmpty("step", s.Step);
  out.Add("progress", s.Progress);
  out.AddOmitEmpty("findings", json::ArrayOf(s.Findings, leakcheck::DeepFindingValue));
  if (s.Closing) out.Add("closing", leakcheck::DeepClosingValue(*s.Closing));
  if (s.Restore) {
    json::Object restore;
    restore.Add("ok", s.Restore->OK).AddOmitEmpty("commands", json::ArrayOf(s.Restore->Commands));
    out.Add("restore", restore);
  }
  // A failed encoding becomes an empty object, not an error.
  return json::Encode(out).value_or("{}");
}

}  // namespace trelm::leakserve
