/*
 * Connects a Pairing to the LAN API. AttachPairing builds it with callbacks that write to the
 * API's trust store, then registers the handlers for start, finish and confirm. A new manager
 * normally goes through ReplacePairingManagers, other phones through the store's own Add.
 * PairingSlot holds the shared pointer for users on other threads.
 */
#include "guardian/pairing/lan_routes.h"

#include <algorithm>

#include "guardian/routerhook/runner.h"

namespace trelm::guardian {
namespace {

lan::LanTrustEntry EntryOf(const PairedPhone& phone) {
  return {.KeyID = phone.KeyID,
          .Key = phone.Key,
          .Role = phone.Role,
          .Source = phone.Source,
          .Name = phone.Name,
          .AddedAt = phone.AddedAt};
}

}  // namespace

void PairingSlot::Set(std::shared_ptr<Pairing> pairing) {
  std::lock_guard lock(mu_);
  pairing_ = std::move(pairing);
}

// Returns a copy of the pointer, so a caller keeps its pairing alive after the lock is released,
// even if Set swaps in another.
std::shared_ptr<Pairing> PairingSlot::Get() const {
  std::lock_guard lock(mu_);
  return pairing_;
}

void PairingSlot::AllowNextManagerToCoexist() const {
  if (auto pairing = Get()) pairing->AllowNextManagerToCoexist();
}

base::Status ReplacePairingManagers(lan::LanTrustStore& store, const lan::LanTrustEntry& entry) {
  // Held across load, edit and save, so a change made by another holder of the lock cannot be lost
  // in between.
  auto lock = store.Lock();
  auto entries = store.Load();
  if (!entries) return base::Fail(entries.error());
  std::erase_if(*entries, [&](const lan::LanTrustEntry& e) {
    return e.KeyID == entry.KeyID ||
           (e.Source == lan::kSourcePairing && e.Role == lan::kRoleManager);
  });
  entries->push_back(entry);
  return store.Save(*entries);
}

std::shared_ptr<Pairing> AttachPairing(lan::LanAPI& api, const std::string& config_path) {
  std::shared_ptr<lan::LanTrustStore> trust = api.parts().trust;
  if (!trust) return nullptr;
  auto pairing = std::make_shared<Pairing>(PairingOptions{
      .RouterID = api.RouterID(),
      .Clock = &api.clock(),
      .Display = RouterHookRunner(config_path),
      .Trust = {.Add = [trust](const PairedPhone& p) { return trust->Add(EntryOf(p)); },
                .ReplacePairingManagers =
                    [trust](const PairedPhone& p) { return ReplacePairingManagers(*trust, EntryOf(p)); }}});
  const auto route = [pairing](base::http::Response (Pairing::*serve)(const base::http::Request&)) {
    // Each handler owns a share of the pairing, so the pairing lives as long as the handler does,
    // whatever the caller does with the returned pointer.
    return [pairing, serve](const base::Context&, const base::http::Request& r) {
      return ((*pairing).*serve)(r);
    };
  };
  api.AddRoute({.path = "/lan/v1/pair/start", .method = "POST", .handler = route(&Pairing::ServeStart)});
  api.AddRoute({.path = "/lan/v1/pair/finish", .method = "POST", .handler = route(&Pairing::ServeFinish)});
  api.AddRoute({.path = "/lan/v1/pair/confirm", .method = "POST", .handler = route(&Pairing::ServeConfirm)});
  return pairing;
}

}  // namespace trelm::guardian
