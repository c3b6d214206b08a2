/*
 * Builds a diagnosis line from phrases and writes it as JSON. Line stores each phrase together
 * with its rendered text, so the two agree, and ToJson emits both.
 */
#include "doctor/check.h"

namespace trelm::doctor {

Check Line(std::string name, std::string_view status, const Phrase& detail, const Phrase& hint) {
  Check check{.Name = std::move(name), .Status = std::string(status), .Detail = {}, .Hint = {},
              .DetailPhrase = std::nullopt, .HintPhrase = std::nullopt};
  // An empty phrase leaves the text empty and the optional unset, so ToJson omits both keys.
  if (!detail.Empty()) {
    check.Detail = detail.String();
    check.DetailPhrase = detail;
  }
  if (!hint.Empty()) {
    check.Hint = hint.String();
    check.HintPhrase = hint;
  }
  return check;
}

base::json::Object ToJson(const Check& check) {
  base::json::Object object;
  object.Add("name", check.Name);
  object.Add("status", check.Status);
  object.AddOmitEmpty("detail", check.Detail);
  object.AddOmitEmpty("hint", check.Hint);
  if (check.DetailPhrase) object.Add("detail_phrase", ToJson(*check.DetailPhrase));
  if (check.HintPhrase) object.Add("hint_phrase", ToJson(*check.HintPhrase));
  return object;
}

}  // namespace trelm::doctor
