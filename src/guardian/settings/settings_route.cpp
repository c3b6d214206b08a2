/*
 * Serves the settings: a GET reads them, a POST changes one of them and answers with the state
 * read afresh. A change goes either to the local settings file (the automatic update) or to the
 * configuration (UDP mode and egresses). Both paths edit under the shared edit lock and let go of
 * it before they reply. A configuration edit that altered the file then has the controller, when
 * there is one, restart the Core, and the controller's answer becomes the reply's `applied`.
 */
#include "guardian/settings/settings_route.h"

#include <chrono>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "guardian/api/peer.h"
#include "guardian/api/replies.h"
#include "guardianapi/requests.h"
#include "localsettings/localsettings.h"
#include "setup/egress.h"

namespace trelm::guardian {
namespace http = base::http;
namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// Limits the Core restart alone, not the edit before it.
constexpr auto kRestartBudget = 60s;

std::string SettingsFile(const SettingsRouteOptions& options) {
  return options.settings_path ? options.settings_path() : localsettings::Path();
}

// The first field that cannot be read fails the whole body. An absent field keeps its default,
// which is how a missing auto_update stays distinct from false.
base::Result<guardianapi::SettingsChange> ReadSettingsChange(std::string_view body) {
  nlohmann::json tree;
  auto f = json::ParseFields(body, "SettingsChange", tree);
  if (!f) return base::Fail(f.error());
  guardianapi::SettingsChange r;
  if (auto read = json::FirstFailure({f->Read("action", r.Action), f->Read("udp_mode", r.UDPMode),
                                      f->Read("name", r.Name), f->Read("socks5", r.SOCKS5), f->Read("cidr", r.CIDR),
                                      f->Read("auto_update", r.AutoUpdate)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

// An unreadable settings file shows the file's own default (on): the switch is read as
// absent, which is what the automatic update itself does with such a file.
bool AutoUpdateShown(const std::string& path) {
  auto loaded = localsettings::Load(path);
  if (!loaded) {
    base::Log("guardian_settings_local_read_failed err={}", loaded.error());
    return true;
  }
  return loaded->AutoUpdateOn();
}

// Reads the files again, also after a change, so the reply shows what is stored and not what was
// asked for. A plain reading passes no `changed`, and its reply then has no change keys.
http::Response ServeCurrent(const SettingsRouteOptions& options, std::optional<bool> changed,
                            std::string_view applied) {
  auto mode = setup::UDPMode(options.config_path);
  // A failed mode read is carried over into `egresses`, so the one check below covers both reads
  // and guards the use of *mode.
  auto egresses = mode ? setup::ListEgresses(options.config_path) : base::Fail(mode.error());
  if (!egresses) {
    base::Log("guardian_settings_read_failed path={} err={}", options.config_path, egresses.error());
    return CodeReply(500, "settings_read_failed");
  }
  guardianapi::Settings settings{.UDPMode = *mode, .Egresses = {}, .AutoUpdate = AutoUpdateShown(SettingsFile(options)),
                                 .Changed = changed, .Applied = std::string(applied)};
  for (setup::EgressEntry& entry : *egresses) {
    settings.Egresses.push_back({.Name = entry.Name, .SOCKS5 = entry.Socks5, .Routes = std::move(entry.CIDR)});
  }
  json::Object reply = guardianapi::ToJson(settings);
  // A client reads the egresses as a list, also when there are none.
  if (settings.Egresses.empty()) reply.Add("egresses", json::Array{});
  return GuardianJSON(200, reply);
}

http::Response SetAutoUpdate(const SettingsRouteOptions& options, const http::Request& request,
                             const guardianapi::SettingsChange& change) {
  // A request without a peer uid also compares unequal to 0 and is refused.
  if (PeerUID(request) != 0u) return ErrorReply(403, "auto update requires root peer");
  if (!change.AutoUpdate) return CodeReply(400, "settings_bad_request");
  const std::string path = SettingsFile(options);
  const bool wanted = *change.AutoUpdate;
  bool changed = false;
  {
    // The servers route rewrites the same file (its automatic switch).
    auto held = options.edit_lock.Hold();
    auto before = localsettings::Load(path);
    // An unreadable file counts as on, as it does in a reading: turning the switch off then
    // reports a change, turning it on does not.
    const bool old_value = before ? before->AutoUpdateOn() : true;
    if (auto updated = localsettings::Update(path, [&](localsettings::Settings& s) { s.auto_update = wanted; });
        !updated) {
      base::Log("guardian_settings_change_failed action={} err={}", change.Action, updated.error());
      return CodeReply(500, "settings_change_failed");
    }
    changed = old_value != wanted;
  }
  base::Log("guardian_settings_change_ok action={} auto_update={} changed={}", change.Action, wanted, changed);
  return ServeCurrent(options, changed, "saved");
}

// Hands back the edit without running it, so that an unknown action (no value) stays distinct from
// an edit that was refused. Names match exactly: "Set_udp_mode" is unknown. The caller runs the
// edit while it holds the edit lock.
std::optional<std::function<base::Status()>> ConfigEdit(const std::string& path,
                                                        const guardianapi::SettingsChange& change) {
  if (change.Action == "egress_add") return [=] { return setup::AddEgress(path, change.Name, change.SOCKS5); };
  if (change.Action == "egress_route") return [=] { return setup::RouteViaEgress(path, change.Name, change.CIDR); };
  if (change.Action == "egress_remove") return [=] { return setup::RemoveEgress(path, change.Name); };
  if (change.Action == "set_udp_mode") {
    return [=]() -> base::Status {
      if (auto set = setup::SetUDPMode(path, change.UDPMode); !set) return base::Fail(set.error());
      return base::Ok();
    };
  }
  return std::nullopt;
}

http::Response ChangeConfig(const SettingsRouteOptions& options, const base::Context& ctx,
                            const guardianapi::SettingsChange& change) {
  std::string before;
  bool changed = false;
  {
    // Held over both reads and the edit between them, so the comparison at the end cannot pick up
    // the edit of another holder.
    auto held = options.edit_lock.Hold();
    auto read = config::ReadFile(options.config_path);
    if (!read) {
      base::Log("guardian_settings_change_failed action={} err={}", change.Action, read.error());
      return CodeReply(500, "settings_change_failed");
    }
    before = std::move(*read);
    auto edit = ConfigEdit(options.config_path, change);
    if (!edit) return CodeReply(400, "settings_unknown_action");
    if (auto edited = (*edit)(); !edited) {
      base::Log("guardian_settings_change_refused action={} err={}", change.Action, edited.error());
      return GuardianJSON(
          400, json::Object().Add("code", "settings_invalid").Add("error", edited.error().message()));
    }
    // The file's whole text decides. Setting the mode to "proxy" when it is "proxy" already
    // succeeds but leaves the same text, so `changed` is false and the Core is not restarted.
    changed = config::ReadFile(options.config_path).value_or("") != before;
  }
  // The edit lock is free again by now, so a restart that takes up to 60 seconds does not hold up
  // other writers.
  std::string applied = "next_start";
  if (changed && options.controller != nullptr) {
    // The file is already changed, so a client that hangs up must not stop the restart halfway.
    // WithoutCancel cuts that tie, and the budget gives the detached work an end of its own.
    auto [restart_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kRestartBudget);
    auto restarted = options.controller->RestartCoreForSettings(restart_ctx);
    cancel();
    if (!restarted) {
      // The edit is not undone: the configuration keeps the new value although the reply is a 500.
      base::Log("guardian_settings_restart_failed action={} err={}", change.Action, restarted.error());
      return CodeReply(500, "settings_restart_failed");
    }
    applied = *restarted;
  }
  base::Log("guardian_settings_change_ok action={} changed={} applied={}", change.Action, changed, applied);
  return ServeCurrent(options, changed, applied);
}

http::Response ApplySettingsChange(const SettingsRouteOptions& options, const base::Context& ctx,
                                   const http::Request& request) {
  auto change = ReadSettingsChange(request.body);
  if (!change) return CodeReply(400, "settings_bad_request");
  base::Log("guardian_settings_change_requested action={} udp_mode={} name={} socks5={} cidr={} uid={}",
            change->Action, base::Quote(change->UDPMode), base::Quote(change->Name), base::Quote(change->SOCKS5),
            base::Quote(change->CIDR), PeerUID(request).value_or(0));
  // All other actions, unknown ones included, go to ChangeConfig. It reads the configuration
  // before it looks at the action, so an unknown action on an unreadable file gets 500 and not
  // 400.
  if (change->Action == "set_auto_update") return SetAutoUpdate(options, request, *change);
  return ChangeConfig(options, ctx, *change);
}

}  // namespace

http::Response ServeSettings(const SettingsRouteOptions& options, const base::Context& ctx,
                             const http::Request& request) {
  // Checked before the method, so without a path even a DELETE gets 501 rather than the method
  // refusal.
  if (base::TrimSpace(options.config_path).empty()) return ErrorReply(501, "settings unavailable: no config path");
  if (request.method == "GET") return ServeCurrent(options, std::nullopt, "");
  if (request.method == "POST") return ApplySettingsChange(options, ctx, request);
  return MethodNotAllowed();
}

}  // namespace trelm::guardian
