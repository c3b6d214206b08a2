/*
 * Turns raw probe observations into a judged report, and both into JSON. assessNetworkProbe copies
 * the observations in and runs the IPv4, IPv6 and DNS judges in turn; each appends one check and
 * may also add evidence, next actions or a higher risk. Risk is the state they share: it starts at
 * "low", and OK is read from it, so that has to happen after the last judge.
 */
#include "cli/leak/network_probe.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "cli/shared/report_risk.h"
#include "cli/shared/version.h"

namespace trelm::cli {
namespace {

// The /15 spans 198.18 and 198.19 in full.
constexpr std::string_view kFallbackFakeIPPrefix = "198.18.0.0/15";

doctor::Check check(std::string name, std::string status, std::string detail,
                    std::string hint = {}) {
  return doctor::Check{.Name = std::move(name),
                       .Status = std::move(status),
                       .Detail = std::move(detail),
                       .Hint = std::move(hint),
                       .DetailPhrase = std::nullopt,
                       .HintPhrase = std::nullopt};
}

// Addresses in canonical text (mapped ones as IPv4), anything else as written.

void judgeIPv4(networkProbeReport& report, const std::set<std::string>& expected) {
  const auto& r = report.Result;
  // A comparison of texts, which works because stringSet has already brought the expected
  // addresses into canonical form. Entries that were all blank leave the set empty and count as no
  // expectation.
  if (!r.IPv4.empty() && !expected.empty() && expected.contains(r.IPv4)) {
    report.Checks.push_back(check("egress_ipv4", "ok", r.IPv4 + " matches expected proxy/VPS IP"));
    report.Evidence.push_back("egress_ipv4: " + r.IPv4);
  } else if (!r.IPv4.empty() && !expected.empty()) {
    report.Checks.push_back(
        check("egress_ipv4", "fail", r.IPv4 + " is not in expected proxy/VPS IPs",
              "check trelm status, upstream proxy, and active VPN/network extensions"));
    report.Risk = maxRisk(report.Risk, "high");
    appendUnique(report.NextActions, {"trelm status --json", "trelm logs"});
  } else if (!r.IPv4.empty()) {
    // Without an expected address nothing can be confirmed, so the risk becomes medium and such a
    // run does not end with OK set.
    report.Checks.push_back(check("egress_ipv4", "warn",
                                  r.IPv4 + " observed, but no expected proxy/VPS IP was provided",
                                  "pass --expected-ip <proxy-ip>"));
    report.Risk = maxRisk(report.Risk, "medium");
    appendUnique(report.NextActions, {"trelm leak-check --network --json --expected-ip <proxy-ip>"});
  } else if (!r.IPv4Err.empty()) {
    report.Checks.push_back(
        check("egress_ipv4", "warn", r.IPv4Err, "retry with network access, or inspect trelm logs"));
    report.Risk = maxRisk(report.Risk, "medium");
  } else {
    // Neither an address nor an error: noted, with the risk left alone.
    report.Checks.push_back(check("egress_ipv4", "info", "not observed"));
  }
}

void judgeIPv6(networkProbeReport& report) {
  // Only a genuine IPv6 address raises the risk here. A failed attempt changes the check's status,
  // "ok" if it never left the machine and "not_checked" otherwise, but not the risk.
  const auto& r = report.Result;
  if (!r.IPv6.empty()) {
    auto addr = base::ParseAddr(r.IPv6);
    // A mapped address parses as IPv6 but stands for an IPv4 one, so it is no sign of IPv6 egress.
    if (addr && addr->Is6() && !addr->Is4In6()) {
      report.Checks.push_back(check("egress_ipv6", "fail", r.IPv6 + " public IPv6 egress observed",
                                    "disable IPv6 bypass or verify trelm IPv6 capture"));
      report.Risk = maxRisk(report.Risk, "high");
      appendUnique(report.NextActions, {"trelm logs"});
      report.Evidence.push_back("egress_ipv6: " + r.IPv6);
    } else {
      report.Checks.push_back(check("egress_ipv6", "info",
                                    r.IPv6 + " is an IPv4 address returned by the IPv6 probe; no "
                                             "public IPv6 address observed"));
    }
  } else if (!r.IPv6Err.empty() && r.IPv6NeverLeft) {
    report.Checks.push_back(check("egress_ipv6", "ok", "no IPv6 egress observed: " + r.IPv6Err));
  } else if (!r.IPv6Err.empty()) {
    // A probe that failed after it left (a TLS or HTTP failure) says nothing about egress.
    report.Checks.push_back(check("egress_ipv6", "not_checked", "IPv6 egress not checked: " + r.IPv6Err));
  } else {
    report.Checks.push_back(check("egress_ipv6", "ok", "no IPv6 egress observed"));
  }
}

void judgeDNS(networkProbeReport& report, const base::IPPrefix& fakePrefix) {
  const auto& r = report.Result;
  const std::string joined = base::JoinStrings(r.DNSIPs, ", ");
  // One address inside the prefix is enough, so an answer mixing fake and real addresses is
  // reported as fake-IP.
  if (!r.DNSIPs.empty() && containsFakeIP(r.DNSIPs, fakePrefix)) {
    report.Checks.push_back(
        check("dns_resolution", "ok", "fake-IP DNS response observed: " + joined));
    report.Evidence.push_back("dns_resolution: fake-IP");
  } else if (!r.DNSIPs.empty()) {
    report.Checks.push_back(check("dns_resolution", "info", "resolver returned " + joined));
  } else if (!r.DNSErr.empty()) {
    report.Checks.push_back(check("dns_resolution", "warn", r.DNSErr, "trelm dns status"));
    // A resolver error is the only DNS outcome that raises the risk; real addresses are merely
    // noted.
    report.Risk = maxRisk(report.Risk, "medium");
  } else {
    report.Checks.push_back(check("dns_resolution", "info", "not observed"));
  }
}

base::json::Object checkJson(const doctor::Check& c) { return doctor::ToJson(c); }

}  // namespace

base::IPPrefix fakeIPPrefixOr(std::optional<std::string_view> fakeipCIDR) {
  if (fakeipCIDR) {
    if (auto prefix = base::ParsePrefix(base::TrimSpace(*fakeipCIDR))) return *prefix;
  }
  // Reached when the text is absent or does not parse. The result is dereferenced unchecked
  // because the constant is a well-formed prefix.
  return *base::ParsePrefix(kFallbackFakeIPPrefix);
}

bool containsFakeIP(const std::vector<std::string>& ips, const base::IPPrefix& prefix) {
  if (!prefix.IsValid()) return false;
  return std::ranges::any_of(ips, [&](const std::string& text) {
    auto addr = base::ParseAddr(base::TrimSpace(text));
    return addr && prefix.Contains(addr->Unmap());
  });
}

networkProbeReport assessNetworkProbe(const networkProbeResult& result,
                                      const std::vector<std::string>& expected,
                                      const base::IPPrefix& fakePrefix) {
  networkProbeReport report;
  report.Version = BuildVersion();
  report.Result = result;
  // The IPv4 judge gets the normalised set, not the caller's list.
  judgeIPv4(report, stringSet(expected));
  judgeIPv6(report);
  judgeDNS(report, fakePrefix);
  report.OK = report.Risk == "low";
  return report;
}

// IPv6NeverLeft has no key here; in the JSON it shows only through the status of the egress_ipv6
// check.
base::json::Object ToJson(const networkProbeResult& result) {
  base::json::Object out;
  out.AddOmitEmpty("ipv4", result.IPv4);
  out.AddOmitEmpty("ipv4_error", result.IPv4Err);
  out.AddOmitEmpty("ipv6", result.IPv6);
  out.AddOmitEmpty("ipv6_error", result.IPv6Err);
  out.AddOmitEmpty("dns_name", result.DNSName);
  if (!result.DNSIPs.empty()) out.Add("dns_ips", base::json::ArrayOf(result.DNSIPs));
  out.AddOmitEmpty("dns_error", result.DNSErr);
  return out;
}

std::set<std::string> stringSet(const std::vector<std::string>& expected) {
  std::set<std::string> out;
  // Duplicates collapse in the set, also when one address is written once as IPv4 and once in
  // mapped form.
  for (const auto& entry : expected) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (auto addr = base::ParseAddr(trimmed)) {
      out.insert(addr->Unmap().String());
    } else if (!trimmed.empty()) {
      // Text that is no address is kept, so a mistyped expectation leads to a mismatch instead of
      // being treated as none given.
      out.emplace(trimmed);
    }
  }
  return out;
}

base::json::Object ToJson(const networkProbeReport& report) {
  base::json::Object out;
  out.Add("ok", report.OK);
  out.Add("kind", report.Kind);
  out.Add("version", report.Version);
  out.Add("secrets_redacted", report.SecretsRedacted);
  out.Add("changes_system", report.ChangesSystem);
  out.Add("changes_network", report.ChangesNetwork);
  out.Add("requires_root", report.RequiresRoot);
  out.Add("risk", report.Risk);
  out.Add("result", ToJson(report.Result));
  out.Add("checks", base::json::ArrayOf(report.Checks, checkJson));
  // Left out when empty, unlike checks, which is written in any case; readers must allow for both
  // keys being absent.
  if (!report.Evidence.empty()) out.Add("evidence", base::json::ArrayOf(report.Evidence));
  if (!report.NextActions.empty()) {
    out.Add("next_actions", base::json::ArrayOf(report.NextActions));
  }
  return out;
}

}  // namespace trelm::cli
