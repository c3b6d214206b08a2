// How the command line calls the Guardian: every call has a bound, a long call says every
// few seconds that it still waits, and a failure that is not the Guardian's own answer
// becomes one line naming the Guardian, what did not answer and what to run next, never the
// HTTP client's own wording.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace trelm::cli {

// What a person runs when the Guardian does not answer: look, then restart it.
inline constexpr std::string_view kGuardianDoctorCommand = "sudo trelm doctor";
inline constexpr std::string_view kGuardianRestartCommand =
    "sudo launchctl kickstart -k system/com.orvane.trelm.guard";

struct guardianCall {
  std::string socket;
  // What the request asks, as a verb phrase: "turn protection on", "report its status".
  std::string what;
  base::Duration bound;
  // Where the still-waiting lines go, once every `progress_every`; none: the call is quiet.
  std::ostream* progress = nullptr;
  base::Duration progress_every = std::chrono::seconds(10);
};

// The line for a call that failed. The Guardian's own refusals (it answered) pass unchanged;
// `parent` tells a person's interruption from the call's own bound.
base::Error guardianCallError(const base::Error& err, const guardianCall& call,
                              const base::Context& parent);

// Prints "… still waiting for the trelm Guardian to <what> (<n> so far)" every interval
// until destroyed. One thread, ended and joined by the destructor.
class waitingNotice {
 public:
  waitingNotice(const base::Context& ctx, std::ostream* out, std::string what,
                base::Duration every);
  ~waitingNotice();
  waitingNotice(const waitingNotice&) = delete;
  waitingNotice& operator=(const waitingNotice&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs one request under the call's bound, with the notice while it waits.
template <typename T>
base::Result<T> callGuardian(const base::Context& ctx, const guardianCall& call,
                             const std::function<base::Result<T>(const base::Context&)>& request) {
  auto [bounded, cancel] = base::WithTimeout(ctx, call.bound);
  base::Result<T> result = [&] {
    waitingNotice notice(bounded, call.progress, call.what, call.progress_every);
    return request(bounded);
  }();
  cancel();
  if (!result) return base::Fail(guardianCallError(result.error(), call, ctx));
  return result;
}

}  // namespace trelm::cli
