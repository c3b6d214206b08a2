// `native.deviceAdd`: who the device is for, its name, and the SSH target of each fleet
// server, every one of which ends up on a command line of the application.
#include <map>

#include "uibridge/bridge_error.h"
#include "uibridge/builders.h"
#include "uibridge/validators.h"

namespace trelm::uibridge {

namespace {

// The targets by server name, or nothing when one member breaks a rule.
std::optional<std::map<std::string, std::string>> SSHTargets(const RawMembers& members) {
  std::map<std::string, std::string> targets;
  for (const auto& [server, raw] : members) {
    if (!argumentOK(server) || server.find('=') != std::string::npos) return std::nullopt;
    auto target = DecodeString(raw);
    if (!target || !sshTargetOK(*target)) return std::nullopt;
    targets.emplace(server, std::move(*target));
  }
  return targets;
}

}  // namespace

base::Result<NativeCall> deviceAdd(Params& p) {
  NativeCall call;
  if (auto who = p.optStrGiven("for")) call.For = std::move(*who);
  if (auto name = p.optStrGiven("name")) call.Name = std::move(*name);
  const auto ssh = p.optObject("ssh");
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  if (!call.For.empty() && !argumentOK(call.For)) return base::Fail(BadParams("for"));
  if (call.Name.starts_with('-')) return base::Fail(BadParams("name"));
  if (ssh) {
    call.SSH = SSHTargets(*ssh);
    if (!call.SSH) return base::Fail(BadParams("ssh"));
  }
  return call;
}

}  // namespace trelm::uibridge
