// The deep test's judgement: each capture window of outbound packets, taken on the physical
// uplink while the canary sent recognisable traffic, turned into one finding; the three summed
// up in a closing; the texts of the offer and of the running steps. Pure: it sends and reads
// nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "leakcheck/classify.h"
#include "leakcheck/out_packet.h"
#include "leakcheck/report.h"
#include "leakcheck/texts.h"
#include "leakcheck/tunnels.h"
#include "tristate/tristate.h"

namespace trelm::leakcheck {

// The windows of a deep run, in run order.
inline constexpr std::string_view kDeepBaseline = "deep_baseline";
inline constexpr std::string_view kDeepTunnelDrop = "deep_tunnel_drop";
inline constexpr std::string_view kDeepNetworkChange = "deep_network_change";

// The least a single address must carry to be taken for the tunnel's server.
inline constexpr std::int64_t kTunnelServerMinBytes = 32768;
inline constexpr std::size_t kDeepMaxDNSNames = 20;
inline constexpr std::size_t kDeepMaxOther = 10;

// The home page the closing links to; the page shows a link only for exactly this address.
inline constexpr std::string_view kHomePage = "https://trelm.dev";

// One capture window. Offsets count from the start of the window's capture, the same clock
// as the packets' At.
struct DeepWindow {
  std::string Test;
  std::vector<OutPacket> Packets;
  bool Complete = false;
  std::optional<base::IPAddr> Server;
  CanaryMarks Canary;
  TunnelOwner Carrier = TunnelOwner::OwnerUnknown;
  std::chrono::nanoseconds BlockFrom{0};
  std::chrono::nanoseconds BlockTo{0};
  std::string Skipped;  // "not_wifi", "no_server", "helper_failed", "stopped"; empty when run
  tristate::Tristate NetworkRestored = tristate::Tristate::Unknown;
  std::chrono::nanoseconds DisruptFrom{0};  // canary packets before this do not count
  bool BaselineLeaked = false;
  std::vector<std::chrono::nanoseconds> CanaryReached;  // completed TLS handshakes
};

struct DeepFinding {
  std::string ID;
  leakcheck::Verdict Verdict = Verdict::NotChecked;
  std::string Happened;
  std::string Meaning;
  std::string Fix;
  std::vector<std::string> DNSNames;
  std::vector<std::string> Other;  // "203.0.113.9:443 tcp × 12"
  // Kept to render the texts again in another language; not part of the JSON.
  std::vector<Sentence> happened;
  std::vector<Sentence> meaning;
  std::vector<Sentence> fix;
  bool operator==(const DeepFinding&) const = default;
};

struct DeepClosing {
  std::string Summary;
  std::string Recommend;
  std::string Link;
  std::vector<Sentence> summary;
  std::vector<Sentence> recommend;
  bool operator==(const DeepClosing&) const = default;
};

// The busiest public destination that is not the canary's, when it carried at least
// kTunnelServerMinBytes and at least half of all such bytes; equal sums go to the lower
// address.
std::optional<base::IPAddr> IdentifyTunnelServer(const std::vector<OutPacket>& packets, const CanaryMarks& canary);

// One window's finding, in English.
DeepFinding JudgeDeep(const DeepWindow& window);
// The counts of the findings and, unless trelm's own tunnel carried them, a recommendation
// and the home-page link; in English.
DeepClosing CloseDeep(const std::vector<DeepFinding>& findings, TunnelOwner carrier);

DeepFinding LocalizeDeep(DeepFinding finding, const Lang& lang);
// The link stays as it is.
DeepClosing LocalizeClosing(DeepClosing closing, const Lang& lang);

// Empty for an unknown code or step.
std::string DeepOfferReason(std::string_view reason, const Lang& lang);
std::string DeepStepText(std::string_view step, const Lang& lang);

// {"id":..,"verdict":..,"happened":..[,"meaning"][,"fix"][,"dns_names"][,"other_traffic"]}
base::json::Value DeepFindingValue(const DeepFinding& finding);
// {"summary":..[,"recommend"][,"link"]}
base::json::Value DeepClosingValue(const DeepClosing& closing);

}  // namespace trelm::leakcheck
