// The two rules methods: a plain object of just the members named, which the Guardian reads
// by name.
#include "uibridge/builders.h"

namespace trelm::uibridge {

base::Result<GuardianCall> guardianChangeRule(Params& p) {
  std::string action = p.str("action");
  std::string kind = p.str("kind");
  std::string pattern = p.str("pattern");
  // Required even though false is not written to the body: a page has to say it either way.
  const bool force = p.boolean("force");
  const auto app = p.optStrGiven("app");
  // One check serves all five reads, and the first to fail is the one named.
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  auto body = base::json::Map();
  body.Add("action", std::move(action)).Add("kind", std::move(kind)).Add("pattern", std::move(pattern));
  if (force) body.Add("force", true);
  // An empty app counts as none, so the member is left out and not sent as an empty text.
  if (app && !app->empty()) body.Add("app", *app);
  return post("/v1/rules", body, base::Duration{0}, true);
}

base::Result<GuardianCall> guardianChangeRuleGroup(Params& p) {
  std::string action = p.str("action");
  std::string group = p.str("group");
  // A force sent along is not read, so it cannot cause a refusal.
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  auto body = base::json::Map();
  body.Add("action", std::move(action)).Add("group", std::move(group));
  return post("/v1/rules", body, base::Duration{0}, true);
}

}  // namespace trelm::uibridge
