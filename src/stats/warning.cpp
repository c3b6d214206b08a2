#include "stats/warning.h"

namespace trelm::stats {

base::json::Object ToJson(const Warning& warning) {
  base::json::Object object;
  object.Add("name", warning.Name);
  object.Add("severity", warning.Severity);
  object.Add("detail", warning.Detail);
  object.AddOmitEmpty("hint", warning.Hint);
  return object;
}

}  // namespace trelm::stats
