// How an everyday command asks the Guardian: a status read first, within seconds (a Guardian
// that cannot report its status would not answer a longer request either, so a hung one is
// named at once instead of after the request's own bound), then the request under its bound
// with the still-waiting notice. A failure to answer is the one line of guardianCallError; the
// Guardian's own answers come back unchanged for the command to word (guardianAnswerError).
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/guardian/guardian_call.h"
#include "guardianapi/client.h"

namespace trelm::cli {

// How long the first status read may take.
inline constexpr base::Duration kGuardianAliveBound = std::chrono::seconds(5);

struct guardianAsk {
  std::string socket;
  // What the request asks, as a verb phrase: "switch servers", "list the egresses".
  std::string what;
  base::Duration bound;
  // Where the still-waiting lines go; none: the call is quiet.
  std::ostream* progress = nullptr;
  base::Duration progress_every = std::chrono::seconds(10);
};

// Whether the Guardian answers a status read within kGuardianAliveBound; the failure is the
// call's one line.
base::Status guardianAnswers(const base::Context& ctx, const std::string& socket);

template <typename T>
base::Result<T> askGuardian(
    const base::Context& ctx, const guardianAsk& ask,
    const std::function<base::Result<T>(const base::Context&, const guardianapi::Client&)>& request) {
  if (ask.bound > kGuardianAliveBound) {
    if (auto alive = guardianAnswers(ctx, ask.socket); !alive) return base::Fail(alive.error());
  }
  const guardianapi::Client client(ask.socket, ask.bound);
  return callGuardian<T>(ctx,
                         guardianCall{.socket = ask.socket,
                                      .what = ask.what,
                                      .bound = ask.bound,
                                      .progress = ask.progress,
                                      .progress_every = ask.progress_every},
                         [&](const base::Context& bounded) { return request(bounded, client); });
}

}  // namespace trelm::cli
