// The text of `trelm explain`: the machine half, then the Core's decision for TCP and UDP.
#include "cli/diagnose/explain_render.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/diagnose/explain_failure_words.h"
#include "dialfail/dialfail.h"
#include "explainwords/labels.h"

namespace trelm::cli {
namespace {

// The headings spelled out below, such as "Target    " and the {:<9} plus one blank of the path
// header, are aligned to this width by hand. Changing it means changing them too.
constexpr std::size_t kLabelColumns = 10;

// A map entry copied out so that explainFailureKinds can order by count instead of by key.
struct kv {
  std::string kind;
  std::int64_t count = 0;
};

// Expects UTF-8. ASCII bytes count one, lead bytes two and continuation bytes nothing, so "路由",
// six bytes long, has width 4. Each non-ASCII character counts two, even one that a terminal draws
// narrow.
std::size_t columns(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++width;
    } else if ((byte & 0xC0) != 0x80) {
      width += 2;  // the lead byte of a multi-byte character
    }
  }
  return width;
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte characters pass
// through untouched.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Whatever is not one of the two known words, the empty string included, reads as unknown.
std::string healthLabel(std::string_view health) {
  if (health == "healthy" || health == "unhealthy") return std::string(health);
  return "unknown (no health probe; the kill-switch treats it as unhealthy)";
}

std::string findingText(const rulereview::Finding& finding) {
  if (finding.CoveredBy.empty()) return finding.Summary;
  return finding.Summary + " ← " + finding.CoveredBy;
}

// Translates a decision source into the Kind that review findings use, folding the "_ip" variants
// into the same kind. The empty result for other sources tells explainRuleFindings that no user
// rule decided.
std::string ruleKind(std::string_view source) {
  if (source == "user_proxy" || source == "user_proxy_ip") return "proxy";
  if (source == "user_direct" || source == "user_direct_ip") return "direct";
  return {};
}

std::string machineView(const pathview::View& view) {
  std::string out = padLabel("Verdict") + view.Conclusion + "\n";
  for (const pathview::Line& line : view.Lines) out += padLabel(line.Label) + line.Text + "\n";
  return out;
}

std::string unreachableNote() {
  return padLabel("Note") +
         "packets to this target never enter trelm (see \"Route\" above), so the two lines below say\n" +
         padLabel("") + "what trelm *would* decide if they did — not what actually happens.\n";
}

// Explains why Effective can differ from Decision. The texts start with a blank because they
// follow the effective word directly, as in "BLOCK (routing says proxy, ...". Other reasons, or
// none, add nothing.
std::string blockNote(const coreapi::ExplainPath& path) {
  if (path.BlockedBy == "killswitch") {
    return fmt::format(" (routing says {}, but the tunnel is unhealthy → the kill-switch blocked it)",
                       path.Decision);
  }
  if (path.BlockedBy == "udp_mode_block") return " (udp.mode=block: all UDP is dropped)";
  return {};
}

// Builds one protocol's block in a fixed order: header, reason, counts, blame, review findings,
// egress. It starts with a newline, which leaves a blank line before each block.
std::string writeExplainPath(std::string_view label, const coreapi::ExplainPath& path,
                             const std::optional<rulereview::Report>& review) {
  std::string out = fmt::format("\n{:<9} {}{}\n", label, upper(path.Effective), blockNote(path));
  const std::string source = explainwords::SourceLabel(path.Source);
  out += path.Rule.empty() ? fmt::format("  Because  {}\n", source)
                           : fmt::format("  Because  {}: {}\n", source, path.Rule);
  std::string run = explainCountLine("  This run ", path.Run);
  const std::string total = explainCountLine("  Total    ", path.History);
  // An address rule is named by its prefix, but its counts are its rule set's, as are those
  // of a path without a rule.
  const bool counted_by_set = path.Rule.empty() || path.Source.ends_with("_ip");
  // An empty run line means no outcome or zero attempts. Only a rule with counts of its own may
  // claim that no connection took it; for a set-wide count the line is simply left out.
  if (!counted_by_set && run.empty()) {
    run = "  This run 0 decisions — trelm has not seen a connection take this rule since it "
          "started. If something is clearly connecting to it, those connections probably never "
          "entered trelm (a socket bound to the physical NIC, or a destination sitting in a "
          "bypass route)\n";
  }
  out += run + total;
  // The note speaks of the numbers above it, so it needs at least one count line to refer to.
  if (counted_by_set && (!run.empty() || !total.empty())) {
    out += fmt::format(
        "  Note     these two numbers cover all traffic taking the \"{}\" path, not this target "
        "(there is no specific rule to name at this level)\n",
        source);
  }
  // The verdict reads the outcomes themselves, so it can follow even when the run text was
  // replaced above.
  out += explainFailureVerdict(path.Run, path.History);
  for (const rulereview::Finding& finding : explainRuleFindings(review, path.Source, path.Rule)) {
    out += "  Review   " + findingText(finding) + "\n";
  }
  if (!path.Egress.empty()) out += "  Egress   " + path.Egress + "\n";
  return out;
}

std::string renderExplainWithReview(const std::optional<rulereview::Report>& review,
                                    const coreapi::ExplainResponse& response) {
  std::string out = fmt::format("Target    {}\n", response.Target);
  // The domain is shown only when it adds something to the target.
  if (!response.Domain.empty() && response.Domain != response.Target) {
    out += response.FakeIPResolved ? fmt::format("          fake IP maps back to {}\n", response.Domain)
                                   : fmt::format("          domain {}\n", response.Domain);
  }
  // Without a routing table there is no decision to show, so the path blocks, the totals and the
  // tunnel line are all skipped.
  if (response.RouterMissing) {
    return out + "\nThere is no routing table to ask yet — trelm is making no routing decisions right now.\n";
  }
  out += writeExplainPath("TCP", response.TCP, review);
  out += writeExplainPath("UDP", response.UDP, review);
  if (const std::string note = explainHistoryNote(response); !note.empty()) out += "\n" + note;
  out += "\nTunnel    " + healthLabel(response.TunnelHealth);
  // Only the exact word "unknown" drops this part. An empty health still prints, in healthLabel's
  // longer wording.
  if (response.UDPTransportHealth != "unknown") {
    out += "  ·  dedicated UDP transport " + healthLabel(response.UDPTransportHealth);
  }
  return out + "\n";
}

}  // namespace

std::string padLabel(std::string_view label) {
  const std::size_t width = columns(label);
  // The comparison comes first because the subtraction is unsigned: a label of 11 columns would
  // wrap 10 - 11 to a huge count.
  const std::size_t blanks = width >= kLabelColumns ? 1 : kLabelColumns - width;
  return std::string(label) + std::string(blanks, ' ');
}

std::string explainCountLine(std::string_view prefix, const std::optional<stats::RuleOutcome>& outcome) {
  // Zero attempts return here, which also keeps the percentage below from dividing by zero.
  if (!outcome || outcome->Attempts == 0) return {};
  if (outcome->Failures == 0) return fmt::format("{}{} decisions, no failures\n", prefix, outcome->Attempts);
  // The casts keep the fraction: 1 failure in 3 attempts prints 33.3%, where integer division
  // would print 33.
  std::string line = fmt::format("{}{} decisions / {} failures ({:.1f}%)", prefix, outcome->Attempts,
                                 outcome->Failures,
                                 static_cast<double>(outcome->Failures) * 100 / static_cast<double>(outcome->Attempts));
  if (const std::string kinds = explainFailureKinds(outcome->FailureKinds); !kinds.empty()) {
    line += "  " + kinds;
  }
  return line + "\n";
}

std::string explainFailureKinds(const decltype(stats::RuleOutcome::FailureKinds)& kinds) {
  if (kinds.empty()) return {};
  std::vector<kv> sorted;
  for (const auto& [kind, count] : kinds) sorted.push_back({kind, count});
  // Ties are ordered by the raw kind, not by the printed label: with three each, "refused"
  // precedes "timeout", although "peer did not answer" would sort before "peer refused".
  std::stable_sort(sorted.begin(), sorted.end(), [](const kv& a, const kv& b) {
    return a.count != b.count ? a.count > b.count : a.kind < b.kind;
  });
  std::vector<std::string> parts;
  for (const kv& entry : sorted) parts.push_back(fmt::format("{}×{}", explainFailureKindLabel(entry.kind), entry.count));
  return "[" + base::JoinStrings(parts, " ") + "]";
}

std::string explainFailureVerdict(const std::optional<stats::RuleOutcome>& run,
                                  const std::optional<stats::RuleOutcome>& total) {
  // Totals win when they have both failures and kinds. Totals that count failures without naming
  // kinds could not be judged, so this run is used instead.
  const bool use_totals = total && total->Failures > 0 && !total->FailureKinds.empty();
  // Both branches are lvalues of the same type, so the reference binds to the parameter and copies
  // nothing.
  const std::optional<stats::RuleOutcome>& chosen = use_totals ? total : run;
  if (!chosen || chosen->Failures <= 0) return {};
  const std::map<std::string, std::int64_t> kinds(chosen->FailureKinds.begin(), chosen->FailureKinds.end());
  const dialfail::DominantKind dominant = dialfail::Dominant(kinds);
  // The share must be strictly above half. Three of six gives 6 <= 6 and no line; two of three
  // gives 4 > 3 and a verdict.
  if (dominant.total <= 0 || dominant.count * 2 <= dominant.total) return {};
  return fmt::format("  Blame    by {}: {}\n", use_totals ? "the totals" : "this run",
                     explainVerdictText(dominant.kind));
}

std::string explainHistoryNote(const coreapi::ExplainResponse& response) {
  // Without a window the whole note is dropped, the version list and the overflow remark included.
  if (response.HistoryWindowSeconds <= 0) return {};
  // 86400 seconds make a day, so a window of 129600 prints as 1.5 days.
  std::string note = fmt::format("Totals    cover {:.1f} days of cumulative Core uptime",
                                 static_cast<double>(response.HistoryWindowSeconds) / 86400);
  // The versions are named only when the totals mix at least two of them.
  if (response.HistoryVersions.size() >= 2) {
    note += fmt::format(", spanning {} versions ({})", response.HistoryVersions.size(),
                        base::JoinStrings(response.HistoryVersions, "、"));
  }
  if (response.HistoryOverflowed) note += "; the tracking table overflowed — no entry does not mean no match";
  return note + "\n";
}

std::vector<rulereview::Finding> explainRuleFindings(const std::optional<rulereview::Report>& review,
                                                     std::string_view source, std::string_view rule) {
  // Both sides are trimmed and lowercased before comparing, so " Example.COM " in the review
  // matches "example.com" from the Core.
  const std::string wanted = base::ToLower(base::TrimSpace(rule));
  const std::string kind = ruleKind(source);
  std::vector<rulereview::Finding> found;
  // A blank rule must stop here, or it would match findings whose own rule is blank.
  if (!review || wanted.empty() || kind.empty()) return found;
  for (const rulereview::Finding& finding : review->Findings) {
    if (finding.Kind == kind && base::ToLower(base::TrimSpace(finding.Rule)) == wanted) found.push_back(finding);
  }
  return found;
}

std::string explainTextOutput(const pathview::View& view, const coreapi::ExplainResponse& response,
                        const std::optional<base::Error>& core_error,
                        const std::optional<rulereview::Report>& review) {
  std::string out = machineView(view);
  // On an error the response is not read, so callers may pass a default one.
  if (core_error) {
    return out +
           "\ntrelm is not running (its control socket is unreachable), so the above is what "
           "things look like without trelm. To see trelm's verdict, first sudo trelm up。\n";
  }
  out += "\n";
  // Only a definite False gets the note; an undecided view prints none. The extra newline leaves a
  // blank line before the target.
  if (view.EntersTrelm == tristate::Tristate::False) out += unreachableNote() + "\n";
  return out + renderExplainWithReview(review, response);
}

}  // namespace trelm::cli
