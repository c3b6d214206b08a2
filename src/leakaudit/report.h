// The leak audit's report: one capture window on one physical interface, what left on it,
// the Guardian's state over the window and the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "base/json_value.h"
#include "leakcheck/out_packet.h"

namespace trelm::leakaudit {

// The Guardian's state as one sample saw it; Protection is "unavailable" when it did not
// answer.
struct auditStatus {
  std::string Phase;
  std::string Protection;
  std::string Version;

  bool operator==(const auditStatus&) const = default;
};

struct auditObservation {
  base::TimePoint At;
  auditStatus Status;
};

// Set by the wrapper: the maintenance command's timing and whether the capture covered it.
struct auditMaintenance {
  base::TimePoint Started;
  base::TimePoint Finished;
  int ExitCode = -1;  // -1: killed by a signal or never started
  bool FullyCovered = false;
};

// What the user's source-address receiver answered: "expected", "unexpected", "unreachable"
// or "invalid_response"; empty when no probe was taken.
struct probeCounts {
  std::int64_t Expected = 0;
  std::int64_t Unexpected = 0;
  std::int64_t Unreachable = 0;
  std::int64_t InvalidResponse = 0;
};

struct auditProbeEvidence {
  std::string Before;
  probeCounts During;
  std::string After;
};

struct upgradeLeakAuditReport {
  std::string Operation;
  std::string Interface;
  base::TimePoint Started;
  base::TimePoint Finished;
  std::string StopReason;  // "time_limit", "interrupted" or "operation_finished"
  bool Complete = false;
  std::int64_t Targets = 0;
  std::int64_t Packets = 0;
  std::int64_t TargetDirect = 0;
  std::int64_t PlainDNS = 0;
  std::int64_t PublicIPv6 = 0;
  std::int64_t OtherPublic = 0;
  std::string Verdict;
  std::vector<auditObservation> Status;
  std::optional<auditMaintenance> Maintenance;
  std::optional<auditProbeEvidence> Probe;

  // Records the sample at `now` when `always` is set or when it differs from the last one.
  void addStatus(const auditStatus& status, bool always, base::TimePoint now);
  // Fills the counters and the verdict from the captured packets; targets are unmapped.
  void summarize(const std::vector<leakcheck::OutPacket>& packets, bool complete,
                 const std::vector<base::IPAddr>& targets);
  // Replaces the verdict from the probe evidence; a target packet or no evidence keeps it.
  void applyProbeVerdict();
};

base::json::Object ToJson(const upgradeLeakAuditReport& report);
// The capture's own keys back from ToJson's text; the wrapper's sections are not read.
base::Result<upgradeLeakAuditReport> ReportFromJson(std::string_view text);

// The text summary of a direct capture.
std::string ReportText(const upgradeLeakAuditReport& report);

}  // namespace trelm::leakaudit
