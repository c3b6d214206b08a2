// Waiting on a non-blocking socket until it is ready, until a Context ends or until a
// deadline passes: the wait under the socket reads and writes here and in the SOCKS5
// client.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "hostnet/dialer.h"

namespace trelm::hostnet {

// How the Context ended, worded as a dial reports it: "i/o timeout" keeping
// base::ErrDeadlineExceeded, or "operation was canceled" keeping base::ErrCanceled.
base::Error ContextEnded(const base::Context& ctx);

// Waits until `fd` is ready for `events` (poll events). Fails with ContextEnded when the
// context (when given) ends first, with ErrIOTimeout when the deadline passes first. A
// shutdown of the socket from another task makes it ready.
base::Status WaitReady(int fd, short events, const base::Context* ctx, Conn::Deadline deadline);

}  // namespace trelm::hostnet
