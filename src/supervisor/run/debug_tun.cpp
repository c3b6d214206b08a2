/*
 * Opens a TUN device by itself, waits until the context is done, then closes it, with no engine or
 * routes involved. A failed open returns at once, as there is nothing to close.
 */
#include "base/log.h"
#include "base/quote.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/run/run.h"
#include "tun/event_loop.h"

namespace trelm::supervisor {

base::Status DebugTUN(const base::Context& ctx, const std::string& name,
                      const std::string& address, std::uint32_t mtu) {
  const DarwinPlatform platform;
  // Declared before the opened device so that it is destroyed after it.
  tun::EventLoop loop;
  auto opened = platform.OpenTUN(loop, name, address, mtu);
  if (!opened) return base::Fail(opened.error());
  base::Log(
      "debug-tun: created TUN {} (mtu={}); no tunnel is started and routes, DNS and WFP are "
      "untouched. Waiting for a quit signal (Ctrl+C)…",
      base::Quote(opened->handle.Name), mtu);
  ctx.WaitDone();
  base::Log("debug-tun: got the quit signal, removing the TUN…");
  opened->close();
  return base::Ok();
}

}  // namespace trelm::supervisor
