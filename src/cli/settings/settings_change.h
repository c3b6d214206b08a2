// One change of the Guardian's settings and what it meant: applied at once with a restart of
// the tunnel, deferred, saved for the next start, or already so.
#pragma once

#include <iosfwd>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/guardian/guardian_ask.h"
#include "guardianapi/client.h"

namespace trelm::cli {

// Sends the change as `ask` says and prints `done` with the applied line, or the
// nothing-changed line.
base::Status changeSettings(const base::Context& ctx, const guardianAsk& ask,
                            const std::string& done, std::ostream& out,
                            const guardianapi::SettingsChange& change);

// The lines printed for a settings reply the Guardian sent.
std::string settingsChangeText(const std::string& done, const guardianapi::Settings& reply);

base::Error settingsChangeError(const base::Error& err);

}  // namespace trelm::cli
