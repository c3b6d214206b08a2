/*
 * Swaps the server's config file and restarts the server, going back to the old file when the
 * ports do not return. rewriteServerConfigSafely takes the listeners from the old config, runs the
 * refusing checks, writes, then restarts and polls; that one listener list serves every step, the
 * rollback included. Checks that can refuse come before the first write, which is what lets their
 * messages say nothing was changed. Restarts, port queries and waiting go through serverHost,
 * while the file is written directly.
 */
#include "serverhost/safe_rewrite.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"

namespace trelm::serverhost {
namespace {

// With a one-second sleep before each pass, a server that stays down is reported after 16 seconds
// plus the time of the queries. Three clean passes in a row can start no later than pass 14.
constexpr int kConfirmPasses = 16;
constexpr int kCleanPassesNeeded = 3;
constexpr std::chrono::seconds kPassInterval{1};

base::Status writeConfig(std::string_view path, std::string_view bytes) {
  return base::WriteFileAtomic(path, bytes, {.mode = 0600});
}

// The result points into holders, so the vector must outlive it. Null means no foreign holder,
// which includes an empty list; a holder with an empty Unit counts as foreign.
const portHolder* foreignHolder(const std::vector<portHolder>& holders) {
  for (const portHolder& holder : holders) {
    if (holder.Unit != kServerUnit) return &holder;
  }
  return nullptr;
}

base::Status restorePreviousServerConfig(std::string_view path, std::string_view previous,
                                         const std::vector<srvgen::Listener>& listeners,
                                         serverHost& host, const base::Error& cause) {
  // When this write fails there is no second restart, and the error carries both the original
  // cause and the write failure.
  if (auto written = writeConfig(path, previous); !written) {
    return base::Fail(base::Errorf("{}. Restoring the previous config at {} also failed: {}", cause,
                                   path, written.error()));
  }
  // The restored file takes effect only through another restart. The listeners were read from this
  // same file, so they are the right ports to wait for.
  if (auto again = restartAndConfirm(listeners, host); !again) {
    return base::Fail(base::Errorf(
        "{}. The previous config was restored, but the server is still not back ({}); check sudo "
        "systemctl status {}",
        cause, again.error(), kServerUnit));
  }
  // A rollback that works is still a failure to the caller, because the new config is not in
  // place.
  return base::Fail(base::Errorf(
      "{}. The previous config was restored and the server is running with it; nothing else changed",
      cause));
}

}  // namespace

std::string serverPortProblem(const std::vector<srvgen::Listener>& listeners, serverHost& host) {
  for (const srvgen::Listener& listener : listeners) {
    auto holders = host.Holders(listener);
    if (!holders) return fmt::format("could not check {}: {}", listener.Text(), holders.error());
    // An unheld port is a problem here but passes in checkBeforeServerRestart, where the server
    // may simply be down.
    if (holders->empty()) return fmt::format("nothing is listening on {}", listener.Text());
    if (const portHolder* foreign = foreignHolder(*holders)) {
      return fmt::format("{} is held by {}", listener.Text(), foreign->Text());
    }
  }
  return {};
}

base::Status checkBeforeServerRestart(const std::vector<srvgen::Listener>& listeners,
                                      serverHost& host) {
  // Asked before the ports, since a unit waiting between retries may hold no port yet and the
  // holder check would not see it.
  auto retrying = host.RetryingSingboxUnits();
  if (!retrying) {
    return base::Fail(base::Errorf(
        "could not check for other sing-box services before restarting (nothing was changed): {}",
        retrying.error()));
  }
  if (!retrying->empty()) {
    return base::Fail(base::Errorf(
        "another sing-box service on this machine is starting or retrying: {}. It can take "
        "trelm's ports while the trelm server restarts and leave it down. Stop it first (sudo "
        "systemctl disable --now {}) and run this again. Nothing was changed",
        base::JoinStrings(*retrying, ", "), base::JoinStrings(*retrying, " ")));
  }
  for (const srvgen::Listener& listener : listeners) {
    auto holders = host.Holders(listener);
    if (!holders) {
      return base::Fail(base::Errorf(
          "could not check who listens on {} before restarting (nothing was changed): {}",
          listener.Text(), holders.error()));
    }
    if (const portHolder* foreign = foreignHolder(*holders)) {
      return base::Fail(base::Errorf(
          "{} is held by {}, not by the trelm server. Stop it first and run this again. Nothing "
          "was changed",
          listener.Text(), foreign->Text()));
    }
  }
  return base::Ok();
}

std::string waitUntilServerListens(const std::vector<srvgen::Listener>& listeners,
                                   serverHost& host) {
  int clean = 0;
  std::string last_problem;
  for (int pass = 0; pass < kConfirmPasses; ++pass) {
    host.Sleep(kPassInterval);
    std::string problem = serverPortProblem(listeners, host);
    if (problem.empty()) {
      if (++clean == kCleanPassesNeeded) return {};
    } else {
      // Clean passes must be consecutive: ok, ok, bad, ok, ok, ok succeeds on the sixth pass, so a
      // server that binds briefly and crashes is not accepted.
      clean = 0;
      last_problem = std::move(problem);
    }
  }
  // Never empty here: without a single problem the third pass would have returned, so "" keeps
  // meaning success.
  return last_problem;
}

base::Status restartAndConfirm(const std::vector<srvgen::Listener>& listeners, serverHost& host) {
  if (auto restarted = host.Restart(); !restarted) {
    return base::Fail(base::Errorf("restarting the trelm server failed: {}", restarted.error()));
  }
  const std::string problem = waitUntilServerListens(listeners, host);
  if (problem.empty()) return base::Ok();
  return base::Fail(base::Errorf("the trelm server did not come back: {}", problem));
}

base::Status rewriteServerConfigSafely(std::string_view path, std::string_view previous,
                                       std::string_view next, serverHost& host) {
  // The ports come from previous, so next has to keep them. Moving from 443 to 8443 would leave
  // 443 unheld, fail the confirmation and be rolled back.
  auto listeners = srvgen::Listeners(previous);
  if (!listeners) return base::Fail(base::Errorf("reading {}: {}", path, listeners.error()));
  if (auto checked = checkBeforeServerRestart(*listeners, host); !checked) return checked;
  if (auto written = writeConfig(path, next); !written) return written;
  // A restart command that fails and a server that does not come back both lead to the rollback.
  if (auto confirmed = restartAndConfirm(*listeners, host); !confirmed) {
    return restorePreviousServerConfig(path, previous, *listeners, host, confirmed.error());
  }
  return base::Ok();
}

}  // namespace trelm::serverhost
