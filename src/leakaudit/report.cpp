/*
 * Turns captured packets into counters and a verdict, lets probe evidence replace that verdict,
 * and writes the report as JSON or text. summarize has to run before applyProbeVerdict: it sets
 * the verdict anew, and the second step reads both that verdict and the packet count, along with
 * the Maintenance and Probe sections filled in elsewhere. Status samples are collected
 * independently of both. The two writers only read the report; the text leaves out the maintenance
 * and probe sections.
 */
#include "leakaudit/report.h"

#include <fmt/format.h>

#include <unordered_set>

#include "leakcheck/classify.h"

namespace trelm::leakaudit {
namespace {

// Protection is written even when empty, while an empty phase or version leaves its key out; the
// decoder reads a missing key back as an empty string.
base::json::Object observationJson(const auditObservation& observation) {
  base::json::Object out;
  out.Add("at", base::FormatRFC3339NanoLocal(observation.At));
  out.AddOmitEmpty("phase", observation.Status.Phase);
  out.Add("protection", observation.Status.Protection);
  out.AddOmitEmpty("version", observation.Status.Version);
  return out;
}

base::json::Object countsJson(const probeCounts& counts) {
  base::json::Object out;
  out.Add("expected", counts.Expected);
  out.Add("unexpected", counts.Unexpected);
  out.Add("unreachable", counts.Unreachable);
  out.Add("invalid_response", counts.InvalidResponse);
  return out;
}

// The checks run from strongest evidence to weakest. A single unexpected address decides at once,
// even without coverage or packets, because a gap in the capture cannot undo what the receiver
// saw.
std::string probeVerdict(const upgradeLeakAuditReport& report, const auditProbeEvidence& probe) {
  const probeCounts& during = probe.During;
  if (probe.Before == "unexpected" || probe.After == "unexpected" || during.Unexpected > 0) {
    return "unexpected_exit_observed";
  }
  // A report without a maintenance section counts as not covered, so no finding about the expected
  // exit can come from it.
  const bool covered = report.Maintenance && report.Maintenance->FullyCovered;
  if (!covered || report.Packets == 0 || probe.Before != "expected" || probe.After != "expected" ||
      during.InvalidResponse > 0) {
    return "inconclusive";
  }
  // With 40 expected and 3 unreachable the exit held with interruptions; with 0 and 3 nothing got
  // through; with 0 and 0 no probe counted during the maintenance, which proves nothing.
  if (during.Expected > 0) {
    return during.Unreachable > 0 ? "expected_exit_with_interruptions" : "expected_exit_observed";
  }
  return during.Unreachable > 0 ? "blocked_or_unreachable" : "inconclusive";
}

}  // namespace

// A packet seen going straight to a target stands whatever the probes say: an expected exit at the
// receiver does not disprove it.
void upgradeLeakAuditReport::applyProbeVerdict() {
  if (!Probe || Verdict == "direct_target_observed") return;
  Verdict = probeVerdict(*this, *Probe);
}

// Only the last entry is compared, so a state that changes and returns, A then B then A, is kept
// three times. The empty check must come before back().
void upgradeLeakAuditReport::addStatus(const auditStatus& status, bool always,
                                       base::TimePoint now) {
  if (always || Status.empty() || Status.back().Status != status) {
    Status.push_back({.At = now, .Status = status});
  }
}

void upgradeLeakAuditReport::summarize(const std::vector<leakcheck::OutPacket>& packets,
                                       bool complete, const std::vector<base::IPAddr>& targets) {
  std::unordered_set<base::IPAddr> targetSet;
  for (const auto& target : targets) targetSet.insert(target.Unmap());
  Targets = static_cast<std::int64_t>(targetSet.size());
  Complete = complete;
  Packets = static_cast<std::int64_t>(packets.size());
  // Reset first, so a second call replaces the counts instead of adding to them.
  TargetDirect = PlainDNS = PublicIPv6 = OtherPublic = 0;
  const leakcheck::CanaryMarks noMarks;
  for (const auto& packet : packets) {
    if (!targetSet.empty()) {
      // The last colon separates the port, since an IPv6 address has colons of its own:
      // "[2001:db8::1]:443" becomes "[2001:db8::1]", then loses its brackets. Without any colon
      // the whole text is taken as the host.
      const auto port = packet.Dst.rfind(':');
      std::string_view host = std::string_view(packet.Dst).substr(0, port);
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
      auto addr = base::ParseAddr(host);
      if (addr && targetSet.contains(addr->Unmap())) {
        ++TargetDirect;
        // A target packet is counted once: one sent to port 53 of a target raises TargetDirect,
        // not PlainDNS. A destination that does not parse goes on to the classifier.
        continue;
      }
    }
    // Other classes, such as private destinations, appear only in Packets, so the four counters
    // may add up to less than the total.
    switch (leakcheck::ClassifyOutbound(packet, std::nullopt, noMarks)) {
      case leakcheck::PacketClass::ClassPlainDNS:
        ++PlainDNS;
        break;
      case leakcheck::PacketClass::ClassIPv6Public:
        ++PublicIPv6;
        break;
      case leakcheck::PacketClass::ClassOtherPublic:
        ++OtherPublic;
        break;
      default:
        break;
    }
  }
  // One target packet is proof even in an incomplete capture. Its absence means something only
  // when the capture is complete and saw at least one packet, and "no target packets" also
  // requires that targets were given.
  if (TargetDirect > 0) {
    Verdict = "direct_target_observed";
  } else if (Complete && Packets > 0) {
    Verdict = Targets > 0 ? "no_target_packets_observed" : "passive_only";
  } else {
    Verdict = "inconclusive";
  }
}

// The keys up to "trelm_status" are read back by ReportFromJson, so a renamed key has to change in
// both places.
base::json::Object ToJson(const upgradeLeakAuditReport& report) {
  base::json::Object out;
  out.Add("operation", report.Operation);
  out.Add("interface", report.Interface);
  out.Add("started", base::FormatRFC3339NanoLocal(report.Started));
  out.Add("finished", base::FormatRFC3339NanoLocal(report.Finished));
  out.Add("stop_reason", report.StopReason);
  out.Add("capture_complete", report.Complete);
  out.Add("target_count", report.Targets);
  out.Add("outbound_ip_packets", report.Packets);
  out.Add("target_direct_packets", report.TargetDirect);
  out.Add("plain_dns_packets", report.PlainDNS);
  out.Add("public_ipv6_packets", report.PublicIPv6);
  out.Add("other_public_packets", report.OtherPublic);
  out.Add("verdict", report.Verdict);
  out.Add("trelm_status", base::json::ArrayOf(report.Status, observationJson));
  // An unset section is left out altogether, not written as null.
  if (report.Maintenance) {
    base::json::Object maintenance;
    maintenance.Add("started", base::FormatRFC3339NanoLocal(report.Maintenance->Started));
    maintenance.Add("finished", base::FormatRFC3339NanoLocal(report.Maintenance->Finished));
    maintenance.Add("exit_code", report.Maintenance->ExitCode);
    maintenance.Add("fully_covered", report.Maintenance->FullyCovered);
    out.Add("maintenance", std::move(maintenance));
  }
  if (report.Probe) {
    base::json::Object probe;
    probe.Add("before", report.Probe->Before);
    probe.Add("during", countsJson(report.Probe->During));
    probe.Add("after", report.Probe->After);
    out.Add("probe", std::move(probe));
  }
  return out;
}

std::string ReportText(const upgradeLeakAuditReport& report) {
  std::string out = fmt::format("trelm leak-audit · {} · {}\n", report.Operation, report.Interface);
  out += fmt::format("  Window       {} – {} ({})\n", base::FormatRFC3339Local(report.Started),
                     base::FormatRFC3339Local(report.Finished), report.StopReason);
  out += fmt::format("  Capture      complete: {} · outbound IP packets: {}\n", report.Complete,
                     report.Packets);
  out += fmt::format("  Observed     target: {} · plain DNS: {} · public IPv6: {} · other public: {}\n",
                     report.TargetDirect, report.PlainDNS, report.PublicIPv6, report.OtherPublic);
  for (const auto& observation : report.Status) {
    // An unavailable sample has an empty phase and version, so its line ends in the two separating
    // spaces.
    out += fmt::format("  trelm state     {}   {} {} {}\n", base::FormatRFC3339Local(observation.At),
                       observation.Status.Protection, observation.Status.Phase,
                       observation.Status.Version);
  }
  out += fmt::format("  Finding      {}\n", report.Verdict);
  out +=
      "  Scope        One interface and one time window. Other public traffic is unclassified. "
      "Receiver logs establish the public source IP.\n";
  return out;
}

}  // namespace trelm::leakaudit
