/*
 * Turns command-line text into checked settings, or into the one message that explains the
 * refusal. The operation, window and targets are checked independently of each other. The probe
 * has two layers: auditProbeConfig decides whether a probe is wanted and allowed at all, then
 * newMaintenanceProbe checks the URL, the receiver, the expected address and the port in that
 * order, so the first problem found is the one reported. Addresses are stored unmapped, which lets
 * later comparisons work on a single form.
 */
#include "leakaudit/settings.h"

#include <array>
#include <charconv>

#include "base/host_port.h"
#include "base/url.h"

namespace trelm::leakaudit {
namespace {

bool unicastOrLoopback(const base::IPAddr& addr) {
  return addr.Zone().empty() && (addr.IsGlobalUnicast() || addr.IsLoopback());
}

// Empty for text that is not an address, which for a URL's host simply means that it is a name.
std::optional<base::IPAddr> parsed(std::string_view text) {
  auto addr = base::ParseAddr(text);
  if (!addr) return std::nullopt;
  return addr->Unmap();
}

base::Status fail(std::string_view message) { return base::Fail(base::Error(std::string(message))); }

}  // namespace

base::Status checkOperation(std::string_view operation) {
  for (std::string_view known : {"test", "install", "upgrade", "reset"}) {
    if (operation == known) return base::Ok();
  }
  return fail("--operation must be test, install, upgrade, or reset");
}

base::Status checkWindow(std::chrono::nanoseconds window) {
  // Both ends are exact: one nanosecond passes, and so do ten minutes, but nothing longer.
  if (window <= std::chrono::nanoseconds::zero() || window > kMaxWindow) {
    return fail("--duration must be positive and at most 10 minutes");
  }
  return base::Ok();
}

base::Result<std::vector<base::IPAddr>> parseTargets(const std::vector<std::string>& targets) {
  std::vector<base::IPAddr> out;
  for (const auto& text : targets) {
    auto addr = base::ParseAddr(text);
    if (!addr || !addr->Zone().empty() || !addr->Unmap().IsGlobalUnicast()) {
      return base::Fail(base::Error("--target requires a unicast IP address without a zone"));
    }
    out.push_back(addr->Unmap());
  }
  return out;
}

bool auditLabAddress(const base::IPAddr& addr) {
  static const std::array<base::IPPrefix, 4> lab = {
      *base::ParsePrefix("192.0.2.0/24"), *base::ParsePrefix("198.51.100.0/24"),
      *base::ParsePrefix("203.0.113.0/24"), *base::ParsePrefix("2001:db8::/32")};
  const base::IPAddr plain = addr.Unmap();
  if (plain.IsLoopback()) return true;
  for (const auto& prefix : lab) {
    if (prefix.Contains(plain)) return true;
  }
  return false;
}

base::Result<maintenanceProbeConfig> newMaintenanceProbe(std::string_view url,
                                                         std::string_view probeIP,
                                                         std::string_view expectedIP) {
  auto u = base::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty() || u->user ||
      !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return base::Fail(
        base::Error("--probe-url requires an HTTP(S) URL without credentials, query, or fragment"));
  }
  // Has a value only when the URL names a literal address; a host name needs probeIP, as nothing
  // here looks names up.
  std::optional<base::IPAddr> receiver = parsed(u->Hostname());
  if (!probeIP.empty()) {
    const std::optional<base::IPAddr> given = parsed(probeIP);
    // Compares optionals, so beside a literal host an unparsable probeIP ends here too. Beside a
    // host name it leaves receiver empty and fails the next check.
    if (receiver && given != receiver) {
      return base::Fail(base::Error("--probe-ip must match the literal address in --probe-url"));
    }
    receiver = given;
  }
  if (!receiver || !unicastOrLoopback(*receiver)) {
    return base::Fail(
        base::Error("use a literal receiver IP in --probe-url or provide it with --probe-ip"));
  }
  if (u->scheme == "http" && !auditLabAddress(*receiver)) {
    return base::Fail(
        base::Error("use HTTPS for receivers outside the loopback or isolated test ranges"));
  }
  auto expected = base::ParseAddr(expectedIP);
  if (!expected || !unicastOrLoopback(*expected)) {
    return base::Fail(base::Error("--expected-ip requires the unicast source IP the receiver should see"));
  }
  std::string port = u->Port();
  // The dial address needs an explicit port, so the scheme's default is filled in.
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  int number = 0;
  // The whole text must be a number: end falls short of the text's end when other characters
  // follow the digits, and ec reports a number too large for int.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
    return base::Fail(base::Error("--probe-url has an invalid port"));
  }
  return maintenanceProbeConfig{.URL = std::string(url),
                                .Receiver = *receiver,
                                .Expected = expected->Unmap(),
                                .DialAddress = base::JoinHostPort(receiver->String(), port)};
}

base::Result<std::optional<maintenanceProbeConfig>> auditProbeConfig(std::string_view url,
                                                                     std::string_view probeIP,
                                                                     std::string_view expectedIP,
                                                                     bool wrapped) {
  if (url.empty() && probeIP.empty() && expectedIP.empty()) return std::nullopt;
  // Reached when at least one of the three is set, so a lone probeIP is refused here instead of
  // being ignored.
  if (!wrapped || url.empty() || expectedIP.empty()) {
    return base::Fail(base::Error(
        "an active probe needs --probe-url, --expected-ip, and a wrapped maintenance command"));
  }
  auto probe = newMaintenanceProbe(url, probeIP, expectedIP);
  if (!probe) return base::Fail(probe.error());
  // Checked here because newMaintenanceProbe itself accepts loopback receivers.
  if (probe->Receiver.IsLoopback()) {
    return base::Fail(base::Error("a loopback receiver cannot observe traffic leaving this Mac"));
  }
  return std::optional(*probe);
}

}  // namespace trelm::leakaudit
