/*
 * Turns the text of an explain request into a flow the dialer can be asked about, and the dialer's
 * answers for TCP and UDP into the JSON reply. ExplainTarget trims the text, splits off a port and
 * settles whether the host is an address or a domain. explainReply takes the two outcomes with a
 * status report, finds the counts of the deciding rule by source and rule, and encodes the whole.
 * No state is kept between calls.
 */
#include "supervisor/rules/explain.h"

#include <algorithm>
#include <optional>
#include <vector>
#include <utility>

#include "base/ip_addr.h"
#include "base/strings.h"

namespace trelm::supervisor {

namespace json = base::json;

namespace {

constexpr std::uint16_t kDefaultExplainPort = 443;

// The length and digit checks come before std::stoi, which then sees one to five digits and can
// neither overflow nor throw. They also turn away the sign that stoi would accept, so "+80" is no
// port.
std::optional<std::uint16_t> PortOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int value = std::stoi(std::string(text));
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Once the bracket closes, the host counts as found whatever follows: in "[2001:db8::1]x:80" the
// rest does not start with a colon, so the port stays 443. Without a closing bracket nothing is
// found.
SplitTarget SplitBracketed(std::string_view text) {
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return {};
  SplitTarget out{.host = std::string(text.substr(1, close - 1)),
                  .port = kDefaultExplainPort,
                  .found = true};
  const std::string_view rest = text.substr(close + 1);
  if (rest.starts_with(':')) {
    if (auto port = PortOf(rest.substr(1))) out.port = *port;
  }
  return out;
}

// The first match is returned as a copy; without one the reply has no counts for the rule, which
// is not the same as counts of zero.
std::optional<stats::RuleOutcome> FindOutcome(const std::vector<stats::RuleOutcome>& outcomes,
                                              const std::string& source,
                                              const std::string& rule) {
  const auto found = std::find_if(outcomes.begin(), outcomes.end(), [&](const auto& outcome) {
    return outcome.Source == source && outcome.Rule == rule;
  });
  if (found == outcomes.end()) return std::nullopt;
  return *found;
}

}  // namespace

SplitTarget splitHostPort(std::string_view text) {
  if (text.starts_with('[')) return SplitBracketed(text);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  // More than one colon means a bare IPv6 address, whose last group must not be taken for a port:
  // "2001:db8::1" would otherwise lose its "1".
  if (text.find(':') != colon) return {};
  const auto port = PortOf(text.substr(colon + 1));
  if (!port) return {};
  return {.host = std::string(text.substr(0, colon)), .port = *port, .found = true};
}

base::Result<route::Meta> ExplainTarget(std::string_view target) {
  const std::string_view text = base::TrimUnicodeSpace(target);
  if (text.empty()) return base::Fail(errEmptyExplainTarget);
  SplitTarget split = splitHostPort(text);
  // Text that does not split is kept whole: "example.com:0" becomes a domain of just that text,
  // and a bare IPv6 address reaches ParseAddr intact.
  if (!split.found) split = {.host = std::string(text), .port = kDefaultExplainPort, .found = true};
  route::Meta meta{.Port = split.port};
  // Addresses are tried first, so either IP or Domain is set, not both.
  if (auto addr = base::ParseAddr(split.host)) {
    meta.IP = *addr;
    return meta;
  }
  std::string_view domain = split.host;
  if (domain.ends_with('.')) domain.remove_suffix(1);
  meta.Domain = base::ToLower(domain);
  return meta;
}

// The counts are looked up under Reason.Rule even when the path shows AddressRule as its rule.
ExplainPath explainPathOf(const dialer::Outcome& outcome, const stats::Report& report) {
  ExplainPath path{
      .Effective = std::string(dialer::String(outcome.Effective)),
      .Decision = std::string(route::String(outcome.Decision)),
      .Source = outcome.Source,
      .Rule = outcome.AddressRule.empty() ? outcome.Reason.Rule : outcome.AddressRule,
      .BlockedBy = outcome.BlockedBy,
      .Egress = outcome.Egress,
      .Run = FindOutcome(report.Rules, outcome.Source, outcome.Reason.Rule),
      .History = std::nullopt,
  };
  if (report.RuleHistory) {
    path.History = FindOutcome(report.RuleHistory->Rules, outcome.Source, outcome.Reason.Rule);
  }
  return path;
}

// Both outcomes must be for the same target: the domain, the address, the tunnel health and the
// router flag are taken from the TCP one alone. An invalid address becomes empty text, which
// ToJson leaves out.
ExplainResponse buildExplainResponse(std::string_view target, const dialer::Outcome& tcp,
                                     const dialer::Outcome& udp, const stats::Report& report) {
  ExplainResponse response{
      .Target = std::string(target),
      .Domain = tcp.Domain,
      .IP = tcp.IP.IsValid() ? tcp.IP.String() : std::string(),
      .FakeIPResolved = tcp.FakeIPResolved,
      .TCP = explainPathOf(tcp, report),
      .UDP = explainPathOf(udp, report),
      .TunnelHealth = std::string(dialer::String(tcp.TunnelHealth)),
      .UDPTransportHealth = std::string(dialer::String(udp.UDPTransportHealth)),
      .RouterMissing = tcp.RouterMissing,
  };
  if (report.RuleHistory) {
    response.HistoryWindowSeconds = report.RuleHistory->UptimeSeconds;
    response.HistoryVersions = report.RuleHistory->Versions;
    response.HistoryOverflowed = report.RuleHistory->Overflowed;
  }
  return response;
}

json::Object explainReply(std::string_view target, const dialer::Outcome& tcp,
                          const dialer::Outcome& udp, const stats::Report& report) {
  return ToJson(buildExplainResponse(target, tcp, udp, report));
}

}  // namespace trelm::supervisor
