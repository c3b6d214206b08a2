/*
 * Writes warnings in two forms: JSON objects for the status report, with the bypassing apps nested
 * inside, and one line of text for the terminal. Fields are added in a fixed order, and optional
 * ones are dropped when empty.
 */
#include "stats/warning.h"

#include "base/strings.h"

namespace trelm::stats {

namespace json = base::json;

namespace {

json::Array Texts(const std::vector<std::string>& texts) { return json::ArrayOf(texts); }

}  // namespace

json::Object ToJson(const BypassingApp& app) {
  json::Object object;
  object.Add("name", app.Name);
  object.AddOmitEmpty("bundle", app.Bundle);
  object.Add("connections", app.Connections);
  object.AddOmitEmpty("outside_since", app.OutsideSince);
  // Tested with has_value and added with plain Add, because UID 0 is a real owner and must still
  // be written.
  if (app.UID.has_value()) object.Add("uid", *app.UID);
  return object;
}

json::Object ToJson(const Warning& warning) {
  json::Object object;
  object.Add("name", warning.Name);
  object.Add("severity", warning.Severity);
  // Written even when empty, unlike the hint below.
  object.Add("detail", warning.Detail);
  object.AddOmitEmpty("hint", warning.Hint);
  object.AddOmitEmpty("apps", Texts(warning.Apps));
  object.AddOmitEmpty("count", warning.Count);
  json::Array details;
  for (const BypassingApp& app : warning.AppDetails) details.emplace_back(ToJson(app));
  object.AddOmitEmpty("app_details", std::move(details));
  object.AddOmitEmpty("workers", Texts(warning.Workers));
  return object;
}

std::string WarningText(const Warning& warning) {
  std::string text(base::TrimSpace(warning.Detail));
  // A detail of nothing but spaces counts as empty after trimming, so the name takes its place.
  if (text.empty()) text = warning.Name;
  if (!warning.Hint.empty()) text += " (" + warning.Hint + ")";
  return text;
}

}  // namespace trelm::stats
