/*
 * Answers GET with the rule listing and POST with a rule change followed by the same listing. A
 * POST is decoded by ReadRulesRequest and turned into a plan by PlanChange, which only checks and
 * prepares; the configuration changes when the plan's apply function runs under options.edit_lock.
 * After a real change the optional reload runs, outside the lock, and its outcome decides whether
 * the answer asks for a restart. ServeRuleList reads the configuration again, so the answer shows
 * what is in the file and not what was requested.
 */
#include "guardian/rules/rules_route.h"

#include <set>
#include <tuple>
#include <variant>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "coreapi/client.h"
#include "guardian/api/peer.h"
#include "guardian/api/replies.h"
#include "guardian/rules/rule_origins.h"
#include "guardian/rules/rule_review.h"
#include "guardian/rules/shared_rules.h"
#include "policy/edit.h"
#include "preset/preset.h"
#include "setup/config_file.h"
#include "setup/rules.h"

namespace trelm::guardian {
namespace http = base::http;
namespace json = base::json;

namespace {

// One shape for all actions: "add" and "remove" use pattern and patterns, "edit" uses add and
// remove, the group switches use group. Those first three also need kind.
struct RulesRequest {
  std::string action;
  std::string kind;
  std::string pattern;
  std::vector<std::string> patterns;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::string group;
  bool force = false;
  std::string app;
};

base::Result<RulesRequest> ReadRulesRequest(std::string_view body) {
  nlohmann::json tree;
  auto f = json::ParseFields(body, "rulesRequest", tree);
  if (!f) return base::Fail(f.error());
  RulesRequest r;
  // The braced list runs every Read before FirstFailure looks at the results, so a failure does
  // not stop the later fields from being read.
  if (auto read = json::FirstFailure({f->Read("action", r.action), f->Read("kind", r.kind),
                                      f->Read("pattern", r.pattern), f->Read("patterns", r.patterns),
                                      f->Read("add", r.add), f->Read("remove", r.remove), f->Read("group", r.group),
                                      f->Read("force", r.force), f->Read("app", r.app)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

std::string QuotedList(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  for (const std::string& text : texts) quoted.push_back(base::Quote(text));
  return "[" + base::JoinStrings(quoted, " ") + "]";
}

json::Value Strings(const std::vector<std::string>& texts) {
  json::Array array;
  for (const std::string& text : texts) array.emplace_back(text);
  return json::Value(std::move(array));
}

// Applied to both sides of a comparison, so case and outer spaces make no difference.
std::string Folded(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

// Counts the group's rules that are still in preset.Direct (live) and those that are not (stale).
// With three patterns in Direct: three live give "on", two live "partial", none "off", and three
// live with one stale "partial" again. "installed" reports the live ones only, so it never
// includes a stale rule.
json::Object RuleGroup(const preset::Preset& preset, const std::vector<std::string>& classified) {
  std::set<std::string> current;
  for (const std::string& pattern : preset.Direct) current.insert(Folded(pattern));
  std::size_t live = 0;
  std::size_t stale = 0;
  for (const std::string& rule : classified) (current.contains(Folded(rule)) ? live : stale)++;
  std::string state = "on";
  // Tested first, so a group with only stale rules reads "partial" and not "off": something of it
  // is still installed.
  if (stale > 0) {
    state = "partial";
  } else if (preset.Direct.empty() || live == 0) {
    state = "off";
  } else if (live < preset.Direct.size()) {
    state = "partial";
  }
  json::Object group;
  group.Add("name", preset.Name);
  group.Add("title", preset.Title);
  group.AddOmitEmpty("summary", preset.Summary);
  group.Add("state", state);
  group.Add("installed", static_cast<std::int64_t>(live));
  group.Add("total", static_cast<std::int64_t>(preset.Direct.size()));
  group.AddOmitEmpty("domains", Strings(preset.AllDomains()));
  return group;
}

// changed is empty for a plain listing, which then has no such field; after a POST it is true or
// false.
http::Response ServeRuleList(const RulesRouteOptions& options, bool requires_restart, std::optional<bool> changed) {
  // One read serves the whole answer, so that a change landing meanwhile cannot mix two
  // versions of the file in it.
  auto bytes = setup::ReadConfig(options.config_path);
  auto rules = bytes ? setup::ListRulesIn(options.config_path, *bytes) : base::Fail(bytes.error());
  if (!rules) {
    base::Log("guardian_rules_read_failed path={} err={}", options.config_path, rules.error());
    return CodeReply(500, "rules_read_failed");
  }
  const preset::Classified classified = preset::Classify(rules->Direct);
  json::Array groups;
  for (const preset::Preset& preset : preset::All()) {
    // A preset without any rule in the file is listed too, with an empty list and hence the state
    // "off".
    auto found = classified.grouped.find(preset.Name);
    groups.emplace_back(RuleGroup(preset, found == classified.grouped.end() ? std::vector<std::string>{}
                                                                             : found->second));
  }
  const SharedRulesView shared = MemberSharedRules(options.config_path);

  json::Object reply;
  reply.AddOmitEmpty("direct", Strings(rules->Direct));
  reply.AddOmitEmpty("proxy", Strings(rules->Proxy));
  reply.AddOmitEmpty("groups", json::Value(std::move(groups)));
  reply.AddOmitEmpty("custom", Strings(classified.custom));
  reply.AddOmitEmpty("config_path", options.config_path);
  // When the file lists rules but does not parse as a full configuration, the answer is still 200,
  // without "global" and "review".
  if (auto parsed = config::Parse(*bytes, options.config_path)) {
    reply.Add("global", parsed->global);
    reply.Add("review", rulereview::ToJson(ReviewRules(*parsed, options.core_status)));
  }
  reply.Add("requires_restart", requires_restart);
  if (changed) reply.Add("changed", *changed);
  if (auto origins = PublishedRuleOrigins(options.origins_path, rules->Direct, rules->Proxy)) {
    json::Object map = json::Map();
    for (const auto& [key, app] : *origins) map.Add(key, app);
    reply.Add("origins", std::move(map));
  }
  reply.AddOmitEmpty("shared_direct", Strings(shared.direct));
  reply.AddOmitEmpty("shared_proxy", Strings(shared.proxy));
  reply.AddOmitEmpty("shared_from", shared.from);
  return GuardianJSON(200, reply);
}

// The code goes to the log, the status and body to the client.
struct Refusal {
  int status;
  std::string code;
  json::Object body;
};

// The refusal of a refused edit, or nothing for any other failure.
std::optional<Refusal> RuleRefusal(const base::Error& err) {
  // The only refusal that names rules: the one refused and the one covering it, so that the client
  // can show the conflict.
  if (const auto* covered = base::As<policy::CoveredError>(err)) {
    return Refusal{409, "rules_covered_by_proxy",
                   json::Object()
                       .Add("code", "rules_covered_by_proxy")
                       .Add("rule", covered->Rule)
                       .Add("blocked_by", covered->Covering)};
  }
  for (auto [sentinel, status, code] : {std::tuple{&policy::ErrRiskyDirect, 409, "rules_risky_direct"},
                                        std::tuple{&policy::ErrInvalidPattern, 400, "rules_invalid_pattern"}}) {
    if (base::Is(err, *sentinel)) return Refusal{status, code, json::Object().Add("code", code)};
  }
  return std::nullopt;
}

// What a change does to the file: an edit of patterns or a group switch.
struct ChangePlan {
  std::vector<std::string> patterns;  // for the log lines and the origins
  // Returns whether the file changed. The functions made by PlanChange capture copies, so they do
  // not depend on the request staying alive.
  std::function<base::Result<bool>()> apply;
};

// Gives either a plan or a finished 400 reply, and writes nothing, so it can run before the lock
// is taken.
std::variant<ChangePlan, http::Response> PlanChange(const RulesRouteOptions& options, const RulesRequest& r) {
  std::vector<std::string> patterns;
  // The single pattern and the list may come together: "a" with ["b", "c"] becomes a, b, c. A
  // blank single pattern counts as absent.
  if (!base::TrimSpace(r.pattern).empty()) patterns.push_back(r.pattern);
  patterns.insert(patterns.end(), r.patterns.begin(), r.patterns.end());
  const std::string& path = options.config_path;
  if (r.action == "enable_group" || r.action == "disable_group") {
    auto preset = preset::Lookup(r.group);
    if (!preset) return CodeReply(400, "rules_unknown_group");
    const bool on = r.action == "enable_group";
    // Enabling passes Direct, disabling passes AllDomains(), so the two are not mirror images
    // where these lists differ.
    std::vector<std::string> group = on ? preset->Direct : preset->AllDomains();
    return ChangePlan{.patterns = patterns, .apply = [path, group, on]() -> base::Result<bool> {
                        if (auto applied = setup::ApplyGroup(path, "direct", group, on); !applied) {
                          return base::Fail(applied.error());
                        }
                        // A group switch that succeeds always counts as a change, even if the
                        // rules were already so, and therefore leads to a reload.
                        return true;
                      }};
  }
  policy::Request edit{.Mode = r.kind, .Add = {}, .Remove = {}, .AllowRisk = r.force};
  if (r.action == "add") {
    edit.Add = patterns;
  } else if (r.action == "remove") {
    edit.Remove = patterns;
  } else if (r.action == "edit") {
    edit.Add = r.add;
    edit.Remove = r.remove;
    // An edit ignores pattern and patterns; additions come first, then removals. The mixed list is
    // not what gets applied, edit.Add and edit.Remove are.
    patterns = r.add;
    patterns.insert(patterns.end(), r.remove.begin(), r.remove.end());
  } else {
    return CodeReply(400, "rules_unknown_action");
  }
  // Stands after the group actions, which need neither kind nor patterns. An "add" with kind
  // "block" ends here, as does an "edit" with both lists empty.
  if (patterns.empty() || (r.kind != "direct" && r.kind != "proxy")) return CodeReply(400, "rules_bad_request");
  return ChangePlan{.patterns = patterns, .apply = [path, edit] { return setup::EditRules(path, edit); }};
}

// Used for the log only; a logged 0 can mean root as well as a peer whose uid is unknown.
std::uint32_t PeerUIDOrZero(const http::Request& request) { return PeerUID(request).value_or(0); }

http::Response ApplyRuleChange(const RulesRouteOptions& options, const http::Request& request) {
  auto decoded = ReadRulesRequest(request.body);
  if (!decoded) return CodeReply(400, "rules_bad_request");
  const RulesRequest& r = *decoded;
  // Built before planning so that requests PlanChange turns down are logged with their patterns
  // too.
  std::vector<std::string> logged = r.patterns;
  if (!base::TrimSpace(r.pattern).empty()) logged.insert(logged.begin(), r.pattern);
  if (r.action == "edit") {
    logged = r.add;
    logged.insert(logged.end(), r.remove.begin(), r.remove.end());
  }
  base::Log("guardian_rules_change_requested action={} kind={} patterns={} uid={}", r.action, r.kind,
            QuotedList(logged), PeerUIDOrZero(request));
  auto planned = PlanChange(options, r);
  if (auto* refused = std::get_if<http::Response>(&planned)) return std::move(*refused);
  ChangePlan& plan = std::get<ChangePlan>(planned);

  bool changed = false;
  {
    // Held through the client check, the edit and the origin records, and released at the end of
    // this block. RecordRuleOrigin reads and rewrites a whole file, so two changes running at once
    // could lose an entry without it.
    auto held = options.edit_lock.Hold();
    // Asked only once the lock is held, since the client may have given up during the wait.
    // Nothing has been written yet, so the change can still be dropped whole.
    if (options.client_gone && options.client_gone()) {
      base::Log("guardian_rules_change_dropped action={} kind={} reason=client_gone", r.action, r.kind);
      return CodeReply(503, "rules_client_gone");
    }
    auto applied = plan.apply();
    if (!applied) {
      // A refusal is caused by the requested rules and gets its own 400 or 409; any other error
      // becomes a 500.
      if (auto refusal = RuleRefusal(applied.error())) {
        base::Log("guardian_rule_change_refused code={} action={} kind={} patterns={} err={}",
                  refusal->code, r.action, r.kind, QuotedList(plan.patterns),
                  applied.error());
        return GuardianJSON(refusal->status, refusal->body);
      }
      base::Log("guardian_rules_change_failed action={} kind={} err={}", r.action, r.kind, applied.error());
      return CodeReply(500, "rules_change_failed");
    }
    changed = *applied;
    base::Log("guardian_rules_change_ok action={} kind={} patterns={} changed={}", r.action, r.kind,
              QuotedList(plan.patterns), changed);
    // Called with the edit lock still held.
    if (changed && options.fleet_issue_soon) options.fleet_issue_soon();
    // An edit's list mixes additions and removals, so it cannot be recorded under one action. Of
    // the others only "add" stores a name. Each call loads the file again, so three new patterns
    // mean three loads.
    if (changed && r.action != "edit") {
      for (const std::string& pattern : plan.patterns) {
        RecordRuleOrigin(options.origins_path, r.action, r.kind, pattern, r.app);
      }
    }
  }
  // Without a change there is nothing to reload; the restart flag then only says whether a reload
  // function is missing.
  if (!changed) return ServeRuleList(options, !options.reload, false);
  // Cleared by a successful reload alone. A failed one does not undo the edit: the client gets the
  // new listing with requires_restart set to true.
  bool requires_restart = true;
  if (options.reload) {
    if (auto reloaded = options.reload(); !reloaded) {
      base::Log("guardian_rules_reload_failed err={}", reloaded.error());
    } else {
      base::Log("guardian_rules_reloaded action={} kind={}", r.action, r.kind);
      requires_restart = false;
    }
  }
  return ServeRuleList(options, requires_restart, true);
}

}  // namespace

http::Response ServeRules(const RulesRouteOptions& options, const http::Request& request) {
  // Tested before the method, so without a configuration path an unsupported method also gets 501.
  if (base::TrimSpace(options.config_path).empty()) return ErrorReply(501, "rules unavailable: no config path");
  if (request.method == "GET") return ServeRuleList(options, !options.reload, std::nullopt);
  if (request.method == "POST") return ApplyRuleChange(options, request);
  return MethodNotAllowed();
}

// Passes on only the Result member of what the control call returns.
base::Status ReloadCoreRulesAt(const std::string& socket_path) { return coreapi::ReloadControl(socket_path).Result; }

}  // namespace trelm::guardian
