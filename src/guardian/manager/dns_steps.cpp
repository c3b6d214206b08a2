/*
 * Takes the system DNS over, reads it back to verify, and restores it when it is to be given back.
 * Starting a Core and reconciling share one takeover routine and differ in what a failure does:
 * the first sees to a barrier and publishes a code, the second only returns the error. Each answer
 * of the DNS manager is kept in dnsStatus_, even from a failed call, so that the next publication
 * shows the last state seen.
 */
#include "base/quote.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {
namespace {

// "not_needed" passes in both directions, "unknown" in neither, so a state that could not be read
// counts neither as taken over nor as given back.
bool TakenOver(std::string_view state) { return state == "managed" || state == "not_needed"; }
bool GivenBack(std::string_view state) { return state == "unmanaged" || state == "not_needed"; }

// The takeover and its verification; the failure's code beside its error.
struct TakeoverFailure {
  std::string code;
  base::Error cause;
};

}  // namespace

void Manager::keepDNSStatus(const DNSStatus& status) {
  dnsStatus_ = DNSStatus{.State = NormalizedDNSState(status.State),
                         .Service = status.Service,
                         .Servers = status.Servers};
}

namespace {

template <typename Keep>
std::optional<TakeoverFailure> TakeOverDNS(const base::Context& ctx, DNSManager& dns, Keep keep) {
  DNSResult ensured = dns.EnsureManaged(ctx);
  keep(ensured.status);
  if (!ensured.result) {
    return TakeoverFailure{"dns_takeover_failed", base::Errorf("take over DNS: {}", ensured.result.error())};
  }
  // A successful takeover call is not enough: the state read back here decides.
  DNSResult inspected = dns.Inspect(ctx);
  keep(inspected.status);
  if (!inspected.result) {
    return TakeoverFailure{"dns_verification_failed",
                           base::Errorf("verify managed DNS: {}", inspected.result.error())};
  }
  std::string state = NormalizedDNSState(inspected.status.State);
  if (!TakenOver(state)) {
    return TakeoverFailure{"dns_verification_failed",
                           base::Errorf("verify managed DNS: state is {}", base::Quote(state))};
  }
  return std::nullopt;
}

}  // namespace

base::Status Manager::ensureDNSManaged(const base::Context& ctx, const coreapi::RuntimeState& state) {
  auto failure = TakeOverDNS(ctx, *dns_, [this](const DNSStatus& kept) { keepDNSStatus(kept); });
  if (!failure) return base::Ok();
  return failDNSActivation(ctx, failure->code, std::move(failure->cause), state);
}

base::Status Manager::reconcileManageDNS(const base::Context& ctx) {
  auto failure = TakeOverDNS(ctx, *dns_, [this](const DNSStatus& kept) { keepDNSStatus(kept); });
  if (!failure) return base::Ok();
  return base::Fail(std::move(failure->cause));
}

base::Status Manager::restoreDNS(const base::Context& ctx) {
  DNSResult restored = dns_->Restore(ctx);
  // Kept before the result is checked; the test below relies on the normalized state this stores.
  keepDNSStatus(restored.status);
  if (!restored.result) return restored.result;
  if (!GivenBack(dnsStatus_.State)) {
    return base::Fail(base::Errorf("DNS restore left state {}", base::Quote(dnsStatus_.State)));
  }
  return base::Ok();
}

base::Status Manager::failDNSActivation(const base::Context& ctx, std::string_view code, base::Error cause,
                                        const coreapi::RuntimeState& state) {
  base::Status barrier = base::Ok();
  // A barrier already proven in is left as it is; otherwise one is installed for recovery.
  if (barrierOwnership_.proof != barrierProofInstalled) {
    auto cleanup = cleanupContext(ctx);
    barrier = installBarrierForRecovery(cleanup.ctx, state);
    cleanup.cancel();
  }
  // Published after the barrier attempt, because the protection state shown depends on it:
  // "blocked" with a barrier in, "needs_attention" without.
  needsAttention("on", code);
  if (barrier) return base::Fail(std::move(cause));
  return base::Fail(base::Join({std::move(cause), barrier.error()}));
}

// Callers further out report their own, more general code after a DNS failure. The DNS code is
// kept, since it names the cause.
void Manager::needsAttentionUnlessDNSActivationFailure(std::string_view code) {
  std::string last = Status().LastError;
  if (last == "dns_takeover_failed" || last == "dns_verification_failed") return;
  needsAttention("on", code);
}

}  // namespace trelm::guardian
