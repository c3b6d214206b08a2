/*
 * Decides whether the deep test may be offered, turning a refusal into a reason code plus its
 * English text, which can later be put in another language from the code alone.
 */
#include "leakserve/deep_offer.h"

#include "base/json_writer.h"
#include "leakcheck/deep.h"

namespace trelm::leakserve {
namespace {

DeepOffer refused(std::string reason) {
  DeepOffer offer{.Reason = std::move(reason)};
  offer.Why = leakcheck::DeepOfferReason(offer.Reason, "en");
  return offer;
}

}  // namespace

DeepOffer OfferDeep(std::string_view os, leakcheck::TunnelOwner owner, const std::optional<base::Error>& trust_err) {
  using leakcheck::TunnelOwner;
  if (os != "darwin") return refused("unsupported_os");
  if (owner == TunnelOwner::OwnerNone) return refused("no_vpn");
  // Catches OwnerUnknown and any value outside the named owners.
  if (owner != TunnelOwner::OwnerTRELM && owner != TunnelOwner::OwnerOther) return refused("unknown_route");
  if (trust_err) return refused("untrusted_binary");
  return DeepOffer{.Available = true};
}

DeepOffer DeepOffer::Localized(const leakcheck::Lang& lang) const {
  DeepOffer copy = *this;
  // An available offer has no reason, so its Why stays empty.
  if (!Reason.empty()) copy.Why = leakcheck::DeepOfferReason(Reason, lang);
  return copy;
}

std::string DeepOfferJSON(const DeepOffer& offer) {
  base::json::Object out;
  out.Add("available", offer.Available);
  out.AddOmitEmpty("reason", offer.Reason).AddOmitEmpty("why", offer.Why);
  // A failed encoding yields an empty object, which carries no available flag.
  return base::json::Encode(out).value_or("{}");
}

}  // namespace trelm::leakserve
