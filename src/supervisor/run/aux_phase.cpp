/*
 * Puts the configured HTTP proxy in front of the main tunnel's HTTP address, so `main.tunnel` must
 * be set before the call.
 */
#include "supervisor/run/aux_phase.h"

#include "supervisor/auxproxy/aux_proxy.h"

namespace trelm::supervisor::detail {

base::Status openRunAuxiliaryProxy(const config::Config& config, runMainTransport& main,
                                   teardownLedger& ledger) {
  if (config.http_proxy.empty()) return base::Ok();
  auto proxy = startAuxiliaryProxy(config.http_proxy, main.tunnel->HTTPAddr());
  if (!proxy) {
    return base::Fail(base::Errorf("listening on the fixed HTTP proxy: {}", proxy.error()));
  }
  main.auxiliary = *proxy;
  // Registered only after a successful start, so a failed one leaves no step behind.
  ledger.push("close auxiliary proxy", [proxy = *proxy] { (void)proxy->Close(); });
  return base::Ok();
}

}  // namespace trelm::supervisor::detail
