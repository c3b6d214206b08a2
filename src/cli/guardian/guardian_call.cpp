/*
 * Words a failed Guardian call as one line for a person and runs the thread behind the
 * still-waiting notice. callGuardian joins the two: the notice lives only while the request runs,
 * and its thread has ended before guardianCallError looks at the failure. The first matching cause
 * decides the line, so the order of the tests there matters. The original error stays attached as
 * the cause of the new one.
 */
#include "cli/guardian/guardian_call.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "base/http_client.h"
#include "base/system_error.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

namespace http = base::http;

bool dialFailed(const base::Error& err) { return base::As<http::DialError>(err) != nullptr; }

// Covers both the HTTP client's own timeout and an expired context deadline, so that either one
// reads as a Guardian that did not answer.
bool timedOut(const base::Error& err) {
  return base::Is(err, http::ErrTimeout) || base::Is(err, base::ErrDeadlineExceeded);
}

// The innermost cause: the transport's own reason ("EOF", "connection reset by peer")
// without the request line the client puts in front of it.
const base::Error& innermost(const base::Error& err) {
  // Follows the first cause at each level; an error without causes is its own innermost. The
  // reference points into the chain of `err`, which must outlive it.
  const base::Error* at = &err;
  while (!at->causes().empty()) at = at->causes().front().get();
  return *at;
}

// `unless` is the condition for restarting: "if it stays silent" gives "Run sudo trelm doctor; if
// it stays silent, restart it: …".
std::string nextSteps(std::string_view unless) {
  return fmt::format("Run {}; {}, restart it: {}", kGuardianDoctorCommand, unless,
                     kGuardianRestartCommand);
}

}  // namespace

base::Error guardianCallError(const base::Error& err, const guardianCall& call,
                              const base::Context& parent) {
  // Comes first, so an answer the Guardian did give is kept even if the parent has ended
  // meanwhile.
  if (base::As<guardianapi::HTTPError>(err) != nullptr) return err;
  std::string line;
  // An ended parent also ends the bounded context, so this must precede the timeout test. With a
  // parent of 200 ms and a bound of 10 s, the line says "interrupted", not "did not answer within
  // 10s".
  if (parent.Done()) {
    line = fmt::format("interrupted while the trelm Guardian was asked to {}", call.what);
  } else if (dialFailed(err) &&
             (base::Is(err, http::ErrNoSocket) || base::Is(err, http::ErrConnectionRefused))) {
    line = fmt::format(
        "the trelm Guardian is not running: nothing answers on {}. Run {}, or start it: {}",
        call.socket, kGuardianDoctorCommand, kGuardianRestartCommand);
  } else if (dialFailed(err) && base::IsErrno(err, EACCES)) {
    line = fmt::format(
        "this user may not talk to the trelm Guardian ({}: permission denied); run the same "
        "command with sudo",
        call.socket);
  } else if (base::As<guardianapi::AmbiguousRecoveryError>(err) != nullptr) {
    // Tested before the timeout: a request that may have taken effect must not read as one that
    // merely got no answer.
    line = fmt::format(
        "the trelm Guardian (on {}) may have begun to {}, but its answer was lost ({}); trelm "
        "status shows whether it did",
        call.socket, call.what, innermost(err).message());
  } else if (timedOut(err)) {
    line = fmt::format("the trelm Guardian (on {}) did not answer when asked to {} within {}. {}",
                       call.socket, call.what, base::FormatDuration(call.bound),
                       nextSteps("if it stays silent"));
  } else {
    line = fmt::format("the trelm Guardian (on {}) broke off when asked to {} ({}). {}",
                       call.socket, call.what, innermost(err).message(),
                       nextSteps("if it keeps happening"));
  }
  base::Error out(std::move(line));
  // Keeping `err` as the cause lets callers still find its type with base::As.
  return out.WithCause(err);
}

struct waitingNotice::State {
  std::optional<base::CancelableContext> ticking;
  std::thread thread;
};

waitingNotice::waitingNotice(const base::Context& ctx, std::ostream* out, std::string what,
                             base::Duration every)
    : state_(std::make_unique<State>()) {
  // A quiet call starts no thread, and `ticking` stays empty.
  if (out == nullptr || every <= base::Duration(0)) return;
  state_->ticking = base::WithCancel(ctx);
  // The thread owns its copy of `what` but only borrows `out`, so the stream must outlive the
  // notice.
  state_->thread = std::thread([ticking = state_->ticking->ctx, out, what = std::move(what),
                                every] {
    base::Duration waited{};
    while (ticking.Wait(every)) {
      // Counts intervals rather than measuring time: at 10 s each, the third line reports 30 s.
      waited += every;
      *out << fmt::format("  … still waiting for the trelm Guardian to {} ({} so far)\n", what,
                          base::FormatDuration(waited))
           << std::flush;
    }
  });
}

waitingNotice::~waitingNotice() {
  if (!state_->thread.joinable()) return;
  // Cancel before joining; otherwise the join would last until the request's own context ended.
  state_->ticking->cancel();
  state_->thread.join();
}

}  // namespace trelm::cli
