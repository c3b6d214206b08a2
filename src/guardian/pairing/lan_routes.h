// Phone pairing plugged into the LAN API: its three routes, the router's screen through the
// router-mode hook, and the LAN API's trust store; and the slot through which the local API's
// console route reaches the same pairing.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "guardian/lan/lan_api.h"
#include "guardian/lan/trust_store.h"
#include "guardian/pairing/pairing.h"

namespace trelm::guardian {

// The Guardian's one pairing, once router mode built it; shared by the LAN worker that makes
// it and the local API that starts console pairings.
class PairingSlot {
 public:
  void Set(std::shared_ptr<Pairing> pairing);
  std::shared_ptr<Pairing> Get() const;
  // Forwards to the pairing; nothing before there is one.
  void AllowNextManagerToCoexist() const;

 private:
  mutable std::mutex mu_;  // guards pairing_
  std::shared_ptr<Pairing> pairing_;
};

// Trusts the phone and drops every other manager that pairing added, under the store's lock;
// no entry limit applies.
base::Status ReplacePairingManagers(lan::LanTrustStore& store, const lan::LanTrustEntry& entry);

// The pairing over the API's trust store and the hook beside config_path, with its routes
// added to the API. Null when the API has no trust store (it was built without a controller).
std::shared_ptr<Pairing> AttachPairing(lan::LanAPI& api, const std::string& config_path);

}  // namespace trelm::guardian
