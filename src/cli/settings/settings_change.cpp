/*
 * Sends one settings change to the Guardian and puts the answer into words for the user.
 * changeSettings makes the request; a reply goes through settingsChangeText to the output stream,
 * an error through settingsChangeError back to the caller. The stream therefore gets the `done`
 * text only once the Guardian has replied.
 */
#include "cli/settings/settings_change.h"

#include <fmt/format.h>

#include <ostream>

#include "cli/guardian/settings_request_error.h"

namespace trelm::cli {

std::string settingsChangeText(const std::string& done, const guardianapi::Settings& reply) {
  // A reply without Changed counts as a change. An explicit false wins over Applied, so neither
  // `done` nor an applied line is printed.
  if (!reply.Changed.value_or(true)) return "• Nothing changed: that is already the setting.\n";
  // The applied line is appended straight after `done`, so `done` has to end with its own newline.
  // An Applied value that matches no branch leaves `done` alone.
  std::string out = done;
  if (reply.Applied == "now") {
    out +=
        "  Applied: trelm restarted its tunnel to pick it up (a second or two without internet; "
        "nothing went out unprotected).\n";
  } else if (reply.Applied == "deferred") {
    out +=
        "  Saved, but trelm could not restart its tunnel right now (it is busy or not fully "
        "protected), so the old setting is still in use. It takes effect the next time trelm "
        "restarts its tunnel, or now with: trelm down && trelm up\n";
  } else if (reply.Applied == "next_start") {
    out +=
        "  Saved. Protection is not on right now, so it takes effect the next time it is "
        "turned on.\n";
  }
  return out;
}

base::Error settingsChangeError(const base::Error& err) {
  const auto* http = base::As<guardianapi::HTTPError>(err);
  if (http != nullptr && http->Code == "settings_invalid") {
    // An empty Detail would leave nothing after the colon, so the whole error message stands in
    // for it.
    return base::Errorf("nothing was changed: {}",
                        http->Detail.empty() ? err.message() : http->Detail);
  }
  if (http != nullptr && http->Code == "settings_restart_failed") {
    return base::Error(
        "the change is saved, but trelm could not restart its tunnel to pick it up. trelm is "
        "holding traffic blocked (nothing goes out unprotected) and keeps retrying; see trelm "
        "status");
  }
  // Errors that are not an HTTPError end up here too, as do the codes not handled above.
  return settingsRequestError(err);
}

base::Status changeSettings(const base::Context& ctx, const guardianAsk& ask,
                            const std::string& done, std::ostream& out,
                            const guardianapi::SettingsChange& change) {
  auto reply = askGuardian<guardianapi::Settings>(
      ctx, ask, [&](const base::Context& bounded, const guardianapi::Client& client) {
        // The call takes `bounded`, the context askGuardian hands in, and not the outer `ctx`,
        // which would bypass the limits set for this request.
        return client.ChangeSettings(bounded, change);
      });
  if (!reply) return base::Fail(settingsChangeError(reply.error()));
  out << settingsChangeText(done, *reply);
  return base::Ok();
}

}  // namespace trelm::cli
