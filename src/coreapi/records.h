// The wire records of the Core's control socket, shared by the Core that writes them and the
// client that reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time_text.h"
#include "socks5/credentials.h"

namespace trelm::coreapi {

// The reply of the change routes and of every failure on the socket.
struct ControlResponse {
  std::string Status;
  std::string Error;
  std::string State;
  // With the state "reverted": why the change was undone ("deadman", "rollback" or
  // "apply_failed"); empty otherwise, and from a Core that does not say.
  std::string RevertedBy;

  bool operator==(const ControlResponse&) const = default;
};

// The Core's runtime facts, read by every process that must prove which Core it talks to.
struct RuntimeState {
  std::string Version;
  std::int64_t PID = 0;
  std::string TunName;
  std::string SocksAddr;
  std::string ServerHost;
  std::string TransportDigest;
  std::string ConfigPath;
  std::vector<std::string> ServerBypass;
  bool TunnelHealthy = false;
  bool DNSListening = false;
  bool RoutesInstalled = false;
  bool UDPRequired = false;
  bool UDPReady = false;
  std::string FakeIPCIDR;
  std::string DNSUpstream;
  // The user the SOCKS5 inbound requires; told to root alone, which dials through it for the
  // Guardian's probe and fleet transport.
  std::string SocksUsername;
  std::string SocksPassword;

  bool operator==(const RuntimeState&) const = default;
};

// One path recovery as the socket reports it.
struct PathRecoverySnapshot {
  std::string RecoveryID;
  std::string State;
  std::string Stage;
  std::string Reason;
  std::string Generation;
  std::int64_t Attempt = 0;
  std::string LastErrorCode;
  std::string Detail;
  base::TimePoint StartedAt = base::ZeroTime();
  base::TimePoint UpdatedAt = base::ZeroTime();

  bool operator==(const PathRecoverySnapshot&) const = default;
};

// The reachability of one server, dialled directly by the Core.
struct ProbeResult {
  std::string Host;
  std::int64_t Port = 0;
  bool Reachable = false;
  std::int64_t RTTMS = 0;
  std::string Error;
  std::string ErrorCode;

  bool operator==(const ProbeResult&) const = default;
};

// The user the state names for the proxy core's SOCKS inbound; none when it names none.
std::optional<socks5::Credentials> SocksAuthOf(const RuntimeState& state);

base::json::Object ToJson(const ControlResponse& response);
base::json::Object ToJson(const RuntimeState& state);

// Lenient readers: unknown keys are ignored, missing keys keep the zero value.
base::Result<ControlResponse> ParseControlResponse(std::string_view json_text);
base::Result<RuntimeState> ParseRuntimeState(std::string_view json_text);
base::Result<PathRecoverySnapshot> ParsePathRecoverySnapshot(std::string_view json_text);
base::Result<ProbeResult> ParseProbeResult(std::string_view json_text);

}  // namespace trelm::coreapi
