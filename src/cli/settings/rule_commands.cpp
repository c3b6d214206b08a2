/*
 * Lists and edits the direct and proxy rules and applies presets, which are named sets of direct
 * patterns. Edits and presets both build a RuleChange, send it through sendRuleChange, and then
 * turn the reply into text or the refusal into a message. Nothing is stored here: the Guardian
 * decides what changed, and its reply selects the wording. The text builders are separate from the
 * calls that send, so they can be used without a socket.
 */
#include "cli/settings/rule_commands.h"

#include <fmt/format.h>

#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/guardian/guardian_ask.h"
#include "cli/guardian/settings_request_error.h"
#include "guardianapi/client.h"
#include "policy/hazard.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kListDeadline = 10s;
constexpr base::Duration kChangeDeadline = 30s;

// The Guardian's error is returned untouched, because ruleChangeError needs the HTTPError inside
// it to read the code and the blocking rule.
base::Result<guardianapi::RuleList> sendRuleChange(const base::Context& ctx,
                                                   const std::string& socket,
                                                   const guardianapi::RuleChange& change) {
  return askGuardian<guardianapi::RuleList>(
      ctx, guardianAsk{.socket = socket, .what = "change the rules", .bound = kChangeDeadline},
      [&](const base::Context& bounded, const guardianapi::Client& client) {
        return client.ChangeRules(bounded, change);
      });
}

std::string withoutEmphasis(std::string text) {
  // The search resumes at the same position, since erasing moves the rest of the text left. "a
  // **b** c" loses the pair at 2, then the one now at 3, giving "a b c". Markers need not be
  // balanced.
  for (auto at = text.find("**"); at != std::string::npos; at = text.find("**", at)) {
    text.erase(at, 2);
  }
  return text;
}

}  // namespace

// Any kind other than "proxy" is worded as direct, which matches how listRules picks the list.
std::string_view ruleListWord(std::string_view kind) {
  return kind == "proxy" ? "forced-tunnel list" : "direct allowlist";
}

base::Status listRules(const base::Context& ctx, const std::string& socket, std::string_view kind,
                       std::ostream& out) {
  auto rules = askGuardian<guardianapi::RuleList>(
      ctx, guardianAsk{.socket = socket, .what = "list the rules", .bound = kListDeadline},
      [](const base::Context& bounded, const guardianapi::Client& client) {
        return client.Rules(bounded);
      });
  if (!rules) return base::Fail(settingsRequestError(rules.error()));
  // One reply carries both lists, so the kind is applied here and is not part of the request.
  const auto& patterns = kind == "proxy" ? rules->Proxy : rules->Direct;
  if (patterns.empty()) {
    out << fmt::format("The {} is empty.\n", ruleListWord(kind));
    return base::Ok();
  }
  out << fmt::format("{} ({}):\n", ruleListWord(kind), patterns.size());
  for (const auto& pattern : patterns) out << "  " << pattern << "\n";
  return base::Ok();
}

std::string appliedLine(const guardianapi::RuleList& reply) {
  if (reply.RequiresRestart) {
    return "  Saved. trelm is not running right now, so it takes effect the next time protection "
           "is turned on.\n";
  }
  return "  Applied without a reconnect (the tunnel was not interrupted).\n";
}

std::string ruleChangeText(const guardianapi::RuleChange& change,
                           const guardianapi::RuleList& reply) {
  const bool adding = change.Action == "add";
  const std::string patterns = base::JoinStrings(change.Patterns, " ");
  // A reply that leaves Changed out counts as a change; the "Nothing changed" text needs an
  // explicit false. The same reading is used in applyPreset, and the two should stay alike.
  if (reply.Changed.value_or(true)) {
    return fmt::format("✅ {} the {}: {}\n", adding ? "added to" : "removed from",
                       ruleListWord(change.Kind), patterns) +
           appliedLine(reply);
  }
  return fmt::format("• Nothing changed: {} {} {} {}.\n", patterns,
                     change.Patterns.size() == 1 ? "is" : "are",
                     adding ? "already in the" : "not in the", ruleListWord(change.Kind));
}

std::string directRuleRisk(std::string_view pattern) {
  const policy::DirectHazard hazard = policy::DirectRuleHazard(pattern);
  // The empty string means no hazard, and ruleChangeError relies on it to skip patterns.
  if (!hazard.Hazard) return "";
  return "⚠ " + hazard.Reason + " " + hazard.Suggestion;
}

base::Error ruleChangeError(const base::Error& err, std::ostream& out,
                            const guardianapi::RuleChange& change) {
  // An error without an HTTPError, such as a failed connection, leaves the code empty and falls
  // through to the general message at the end. A matching code therefore implies that http is not
  // null, which the BlockedBy access below depends on.
  const auto* http = base::As<guardianapi::HTTPError>(err);
  const std::string code = http != nullptr ? http->Code : "";
  if (code == "rules_invalid_pattern") {
    return base::Error(
        "nothing was changed: a rule must be a domain, *.domain, IP or CIDR (no spaces, quotes or "
        "URLs)");
  }
  if (code == "rules_covered_by_proxy") {
    return base::Errorf(
        "nothing was added: the proxy rule {0} already covers it, and trelm checks proxy rules "
        "before direct ones, so the direct rule could never take effect. Remove or narrow that "
        "proxy rule first: trelm proxy rm {0}",
        http->BlockedBy);
  }
  if (code == "rules_risky_direct") {
    // The hazards are worked out again locally, as the refusal code alone does not say which
    // patterns caused it. For "example.com" and "x.github.io" just the second gets a line, with
    // the pattern in brackets after its warning.
    for (const auto& pattern : change.Patterns) {
      const std::string warning = directRuleRisk(pattern);
      if (!warning.empty()) out << fmt::format("{}  ({})\n", warning, pattern);
    }
    // The warnings belong before the error, which goes to the other stream.
    out << std::flush;
    return base::Error(
        "nothing was added: it matches the risk list; add --force if you really want it");
  }
  return settingsRequestError(err);
}

base::Status editRules(const base::Context& ctx, const std::string& socket, std::string_view kind,
                       bool adding, const std::vector<std::string>& patterns, bool force,
                       std::ostream& out) {
  // An empty list is rejected before any request. The example in the message follows the command
  // in use, such as "trelm proxy rm amazon.com".
  if (patterns.empty()) {
    return base::Fail(base::Errorf("at least one domain is required, for example: trelm {} {} {}",
                                   kind, adding ? "add" : "rm", "amazon.com"));
  }
  const guardianapi::RuleChange change{.Action = adding ? "add" : "remove",
                                       .Kind = std::string(kind),
                                       .Patterns = patterns,
                                       .Force = adding && force};
  auto reply = sendRuleChange(ctx, socket, change);
  if (!reply) return base::Fail(ruleChangeError(reply.error(), out, change));
  out << ruleChangeText(change, *reply);
  return base::Ok();
}

base::Result<preset::Preset> getPreset(std::string_view name) {
  // The trimmed, lower-cased key is also what the error quotes: " Nope " is reported as "nope".
  // The text is cut before quoting, so that long input does not flood the message.
  const std::string key = base::ToLower(base::TrimSpace(name));
  if (auto found = preset::Lookup(key)) return *found;
  std::vector<std::string> names;
  for (const auto& known : preset::All()) names.push_back(known.Name);
  return base::Fail(base::Errorf("unknown preset {}; available: {}",
                                 base::Quote(base::CutForMessage(key)),
                                 base::JoinStrings(names, ", ")));
}

std::string presetListText() {
  std::string out;
  for (const auto& known : preset::All()) {
    // Ten columns is a minimum width: a longer name is printed whole and pushes its summary to the
    // right.
    out += fmt::format("{:<10} {}\n", known.Name, withoutEmphasis(known.Summary));
  }
  return out;
}

std::string presetShowText(const preset::Preset& preset) {
  std::string out = fmt::format("trelm preset: {}\n  {}\n  Direct:\n", preset.Name,
                                withoutEmphasis(preset.Summary));
  for (const auto& pattern : preset.Direct) out += fmt::format("    {}\n", pattern);
  return out;
}

base::Status applyPreset(const base::Context& ctx, const std::string& socket, std::ostream& out,
                         const preset::Preset& preset) {
  // The whole preset goes out as one change, without Force, so a refusal is reported through
  // ruleChangeError just as for typed rules.
  const guardianapi::RuleChange change{
      .Action = "add", .Kind = "direct", .Patterns = preset.Direct};
  auto reply = sendRuleChange(ctx, socket, change);
  if (!reply) return base::Fail(ruleChangeError(reply.error(), out, change));
  // Applying a preset twice is not an error; the second time succeeds with a different line and no
  // note about when it takes effect.
  if (!reply->Changed.value_or(true)) {
    out << fmt::format("• preset {} is already in effect, nothing changed.\n", preset.Name);
    return base::Ok();
  }
  out << fmt::format("✅ preset {} applied.\n", preset.Name) << appliedLine(*reply);
  return base::Ok();
}

}  // namespace trelm::cli
