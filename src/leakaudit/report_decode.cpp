// The capture child's JSON report read back by the wrapper: the keys ToJson writes.
#include <nlohmann/json.hpp>

#include "leakaudit/report.h"

namespace trelm::leakaudit {
namespace {

using nlohmann::json;

// 16 shifted left by 20 bits is 16,777,216 bytes, or 16 MiB. A text of exactly that size is still
// accepted.
constexpr std::size_t kMaxReportBytes = std::size_t{16} << 20;

// A missing key or a value that is not a string throws inside the JSON library; a time that does
// not parse is thrown here with its key in the message. All of them reach the one catch in
// ReportFromJson.
base::TimePoint timeAt(const json& object, const char* key) {
  auto parsed = base::ParseRFC3339(object.at(key).get<std::string>());
  if (!parsed) throw std::invalid_argument(std::string(key) + ": " + parsed.error().message());
  return parsed->time;
}

// Only absence becomes an empty string; a key that is present with another type still throws.
std::string textOr(const json& object, const char* key) {
  return object.contains(key) ? object.at(key).get<std::string>() : std::string();
}

auditObservation observationFrom(const json& item) {
  return {.At = timeAt(item, "at"),
          .Status = {.Phase = textOr(item, "phase"), .Protection = textOr(item, "protection"),
                     .Version = textOr(item, "version")}};
}

// Each key read with at() is required, so one missing key rejects the whole report. Counters and
// verdict are taken as written, not computed again.
upgradeLeakAuditReport reportFrom(const json& doc) {
  upgradeLeakAuditReport report;
  report.Operation = doc.at("operation").get<std::string>();
  report.Interface = doc.at("interface").get<std::string>();
  report.Started = timeAt(doc, "started");
  report.Finished = timeAt(doc, "finished");
  report.StopReason = doc.at("stop_reason").get<std::string>();
  report.Complete = doc.at("capture_complete").get<bool>();
  report.Targets = doc.at("target_count").get<std::int64_t>();
  report.Packets = doc.at("outbound_ip_packets").get<std::int64_t>();
  report.TargetDirect = doc.at("target_direct_packets").get<std::int64_t>();
  report.PlainDNS = doc.at("plain_dns_packets").get<std::int64_t>();
  report.PublicIPv6 = doc.at("public_ipv6_packets").get<std::int64_t>();
  report.OtherPublic = doc.at("other_public_packets").get<std::int64_t>();
  report.Verdict = doc.at("verdict").get<std::string>();
  for (const json& item : doc.at("trelm_status")) report.Status.push_back(observationFrom(item));
  return report;
}

}  // namespace

base::Result<upgradeLeakAuditReport> ReportFromJson(std::string_view text) {
  if (text.size() > kMaxReportBytes) {
    return base::Fail(base::Errorf("decoding the capture report: more than {} bytes", kMaxReportBytes));
  }
  // No exception leaves this function: parse errors, wrong types and bad times all become one
  // failed Result, and a half-filled report is discarded.
  try {
    return reportFrom(json::parse(text));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decoding the capture report: {}", e.what()));
  }
}

}  // namespace trelm::leakaudit
