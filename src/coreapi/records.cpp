/*
 * Converts the control socket's records between structs and JSON. The writers add keys in a fixed
 * order and leave out some that are empty; the readers parse the text into a tree, copy the fields
 * they know and return either a complete record or the first error. A key is spelled once in a
 * writer and once in its reader, so a new or renamed field of ControlResponse or RuntimeState has
 * to change in both.
 */
#include "coreapi/records.h"

#include <initializer_list>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace trelm::coreapi {
namespace json = base::json;

std::optional<socks5::Credentials> SocksAuthOf(const RuntimeState& state) {
  // One non-empty half is enough: a username "u" with an empty password still yields credentials.
  // Only when both are empty is there no user.
  if (state.SocksUsername.empty() && state.SocksPassword.empty()) return std::nullopt;
  return socks5::Credentials{.username = state.SocksUsername, .password = state.SocksPassword};
}

json::Object ToJson(const ControlResponse& response) {
  json::Object out;
  // Written even when empty, unlike the three keys after it.
  out.Add("status", response.Status);
  out.AddOmitEmpty("error", response.Error);
  out.AddOmitEmpty("state", response.State);
  out.AddOmitEmpty("reverted_by", response.RevertedBy);
  return out;
}

json::Object ToJson(const RuntimeState& s) {
  json::Object out;
  // Keys added with Add appear even when zero, false or empty, so "pid" is 0 rather than missing.
  // An empty bypass list is written as null, not [], and ParseRuntimeState reads null back as an
  // empty list.
  out.Add("version", s.Version)
      .Add("pid", s.PID)
      .Add("tun_name", s.TunName)
      .Add("socks_addr", s.SocksAddr)
      .AddOmitEmpty("server_host", s.ServerHost)
      .AddOmitEmpty("transport_digest", s.TransportDigest)
      .AddOmitEmpty("config_path", s.ConfigPath)
      .Add("server_bypass", json::NullIfEmpty(json::ArrayOf(s.ServerBypass)))
      .Add("tunnel_healthy", s.TunnelHealthy)
      .Add("dns_listening", s.DNSListening)
      .Add("routes_installed", s.RoutesInstalled)
      .Add("udp_required", s.UDPRequired)
      .Add("udp_ready", s.UDPReady)
      .AddOmitEmpty("fakeip_cidr", s.FakeIPCIDR)
      .AddOmitEmpty("dns_upstream", s.DNSUpstream)
      .AddOmitEmpty("socks_username", s.SocksUsername)
      .AddOmitEmpty("socks_password", s.SocksPassword);
  return out;
}

base::Result<ControlResponse> ParseControlResponse(std::string_view json_text) {
  nlohmann::json tree;
  // Declared here so that the parsed tree lives until the reads below are done.
  auto f = json::ParseFields(json_text, "ControlResponse", tree);
  if (!f) return base::Fail(f.error());
  ControlResponse r;
  // All the reads run, in the order listed, before FirstFailure looks at their results. A failure
  // can therefore leave `r` partly filled, which is why only the error is returned then.
  if (auto read = json::FirstFailure({f->Read("status", r.Status), f->Read("error", r.Error),
                                f->Read("state", r.State), f->Read("reverted_by", r.RevertedBy)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

base::Result<RuntimeState> ParseRuntimeState(std::string_view json_text) {
  nlohmann::json tree;
  auto f = json::ParseFields(json_text, "RuntimeState", tree);
  if (!f) return base::Fail(f.error());
  RuntimeState s;
  if (auto read = json::FirstFailure(
          {f->Read("version", s.Version), f->Read("pid", s.PID), f->Read("tun_name", s.TunName),
           f->Read("socks_addr", s.SocksAddr), f->Read("server_host", s.ServerHost),
           f->Read("transport_digest", s.TransportDigest), f->Read("config_path", s.ConfigPath),
           f->Read("server_bypass", s.ServerBypass), f->Read("tunnel_healthy", s.TunnelHealthy),
           f->Read("dns_listening", s.DNSListening),
           f->Read("routes_installed", s.RoutesInstalled),
           f->Read("udp_required", s.UDPRequired), f->Read("udp_ready", s.UDPReady),
           f->Read("fakeip_cidr", s.FakeIPCIDR), f->Read("dns_upstream", s.DNSUpstream),
           f->Read("socks_username", s.SocksUsername), f->Read("socks_password", s.SocksPassword)});
      !read) {
    return base::Fail(read.error());
  }
  return s;
}

base::Result<PathRecoverySnapshot> ParsePathRecoverySnapshot(std::string_view json_text) {
  nlohmann::json tree;
  auto f = json::ParseFields(json_text, "PathRecoverySnapshot", tree);
  if (!f) return base::Fail(f.error());
  PathRecoverySnapshot s;
  // The two times go through ReadTime because they travel as text such as "2026-01-01T00:00:00Z";
  // without their keys they stay at base::ZeroTime().
  if (auto read = json::FirstFailure(
          {f->Read("recovery_id", s.RecoveryID), f->Read("state", s.State),
           f->Read("stage", s.Stage), f->Read("reason", s.Reason),
           f->Read("generation", s.Generation), f->Read("attempt", s.Attempt),
           f->Read("last_error_code", s.LastErrorCode), f->Read("detail", s.Detail),
           f->ReadTime("started_at", s.StartedAt), f->ReadTime("updated_at", s.UpdatedAt)});
      !read) {
    return base::Fail(read.error());
  }
  return s;
}

base::Result<ProbeResult> ParseProbeResult(std::string_view json_text) {
  nlohmann::json tree;
  auto f = json::ParseFields(json_text, "ProbeResult", tree);
  if (!f) return base::Fail(f.error());
  ProbeResult r;
  // "error" and "error_code" are ordinary fields of the record here: a reply that carries them
  // still parses as a success, so callers must look at Reachable and Error themselves.
  if (auto read = json::FirstFailure({f->Read("host", r.Host), f->Read("port", r.Port),
                                f->Read("reachable", r.Reachable), f->Read("rtt_ms", r.RTTMS),
                                f->Read("error", r.Error), f->Read("error_code", r.ErrorCode)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

}  // namespace trelm::coreapi
