// The root side of the helper protocol: one session over the connection the helper opened,
// proven by the nonce, with at most one capture, one block and one Wi-Fi cycle at a time,
// ended by "quit", its life, the end of its input or of its context, and always followed by
// the clean-up.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "hostnet/dialer.h"
#include "leakhelper/ops.h"
#include "leakhelper/protocol.h"
#include "leakhelper/validate.h"

namespace trelm::leakhelper {

struct Limits {
  base::Duration MaxLife{};     // counted from the accepted nonce
  base::Duration CaptureCap{};  // counted from a capture's start
  // The source of the session's one-shot timers; the real clock when null.
  base::Clock* Timers = nullptr;
};

inline constexpr base::Duration kSessionLife = std::chrono::minutes(10);
inline constexpr base::Duration kCaptureCap = std::chrono::minutes(2);
// The clean-up's own limit, independent of the context the session was given.
inline constexpr base::Duration kRestoreLimit = std::chrono::seconds(30);

// ServeWith with the session life and capture cap above, the real timers, the system's
// interfaces as the interface check and the machine's Wi-Fi device as the device check.
RestoreReport Serve(const base::Context& ctx, hostnet::Socket conn, std::string_view nonce, Ops& ops);

// Serves one session to its end and returns the final clean-up's report. A first line other
// than the nonce closes the connection without a word and reports OK with nothing done.
RestoreReport ServeWith(const base::Context& ctx, hostnet::Socket conn, std::string_view nonce, Ops& ops,
                        const Limits& limits, NameCheck interface_exists, NameCheck is_wifi_device);

// Whether the system has a network interface of that name.
bool InterfaceExists(std::string_view name);

}  // namespace trelm::leakhelper
