// The collector's test fixture: the administrator's record on the fleet fixture's
// configuration, in-memory sync stores per fleet server holding really sealed blobs, and a
// collector on the manual clock reading them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/keys.h"
#include "fleet/seal.h"
#include "guardian/fleet/fleet_collector.h"
#include "guardian/fleet/fleet_fixture.h"

namespace trelm::guardian {

// Every server's store in memory; each call is recorded.
class FakeStores final : public blobSource {
 public:
  // Ids come back sorted within a prefix match because the store is an ordered map. An id matching
  // two of the prefixes is listed twice: with "01" and "0123", an id starting 0123 appears two
  // times.
  base::Result<std::vector<std::string>> List(const base::Context&, const adminServer& server,
                                              const std::vector<std::string>& prefixes) override {
    std::lock_guard hold(mu);
    // Recorded before the failure is looked up, so a test can count failed calls as well.
    lists.push_back({server.id, prefixes});
    if (auto failure = list_failure.find(server.id); failure != list_failure.end()) {
      return base::Fail(failure->second);
    }
    std::vector<std::string> ids;
    for (const auto& [id, blob] : stores[server.id]) {
      for (const std::string& prefix : prefixes) {
        if (id.starts_with(prefix)) ids.push_back(id);
      }
    }
    return ids;
  }
  // Ids the store does not hold are simply left out of the result, with no error set. Reads have
  // no injected failure, unlike List and Delete.
  gotBlobs Get(const base::Context&, const adminServer& server, const std::vector<std::string>& ids) override {
    std::lock_guard hold(mu);
    gets.push_back({server.id, ids});
    gotBlobs got;
    for (const std::string& id : ids) {
      if (auto blob = stores[server.id].find(id); blob != stores[server.id].end()) got.blobs.emplace(id, blob->second);
    }
    return got;
  }
  erasedBlobs Delete(const base::Context&, const adminServer& server, const std::vector<std::string>& ids) override {
    std::lock_guard hold(mu);
    deletes.push_back({server.id, ids});
    erasedBlobs out;
    // An injected failure erases nothing and reports no id as erased.
    if (auto failure = delete_failure.find(server.id); failure != delete_failure.end()) {
      out.err = failure->second;
      return out;
    }
    for (const std::string& id : ids) {
      // Only ids that were really present are reported; asking for an absent one is not an error.
      if (stores[server.id].erase(id) > 0) out.erased.push_back(id);
    }
    return out;
  }

  // For a List call, ids holds the prefixes asked for; for Get and Delete it holds blob ids.
  struct call {
    std::string server;
    std::vector<std::string> ids;
  };
  // Held by the three calls above. PutStatus and PutReport write to stores without it, so plant
  // blobs while no collection is running.
  std::mutex mu;
  // Server id, then blob id, then the sealed bytes.
  std::map<std::string, std::map<std::string, std::string>> stores;
  std::map<std::string, base::Error> list_failure;
  std::map<std::string, base::Error> delete_failure;
  std::vector<call> lists;
  std::vector<call> gets;
  std::vector<call> deletes;
};

class CollectorFixture : public FleetFixture {
 protected:
  CollectorFixture() {
    std::tie(tokyo_, osaka_) = InitWithServers();
    // Built only after InitWithServers. The callbacks read protected_ and stores_ when they are
    // called, so a test can change either after construction.
    collector_ = std::make_shared<fleetCollector>(fleetCollectorOptions{
        .configPath = config_path_,
        .isProtected = [this] { return protected_; },
        .clock = &clock_,
        .source = [this](const base::Context&, const config::Config&) { return stores_; },
        .adminVersion = "0.5.21",
    });
  }

  std::int64_t Now() { return unixSeconds(clock_); }

  // Members with fresh keys, added to the record.
  std::vector<adminMember> AddMembers(const std::vector<std::string>& names) {
    adminState state = State();
    std::vector<adminMember> added;
    for (const std::string& name : names) {
      adminMember member = newAdminMember(name);
      member.ready = {tokyo_, osaka_};
      state.members.push_back(member);
      added.push_back(member);
    }
    // One save covers all the new members. The returned copies hold the same keys as the record,
    // so tests can seal blobs with them.
    Save(state);
    return added;
  }

  // The status blob id of a device: the member's status prefix, then the device.
  static std::string StatusID(const adminMember& member, std::string_view device) {
    return fleet::StatusPrefix(member.key) + std::string(device);
  }

  // A second call for the same device overwrites the first, since the id depends only on member
  // and device. Passing sealing_key plants a blob under the member's id that was sealed with a
  // different key.
  std::string PutStatus(const std::string& server, const adminMember& member, std::string_view device,
                        std::int64_t at, std::int64_t applied = 1, const std::string* sealing_key = nullptr) {
    const std::string id = StatusID(member, device);
    fleet::DeviceStatus status{.device = std::string(device), .member = member.name, .name = "mac",
                               .platform = "darwin", .version = "0.5.21", .healthy = true, .server = "tokyo",
                               .applied = applied, .at = at};
    // The id goes into the sealing and is also the key it is stored under, so the two must stay
    // the same.
    auto blob = fleet::SealReport(id, status, sealing_key ? *sealing_key : member.key);
    EXPECT_TRUE(blob);
    stores_->stores[server][id] = *blob;
    return id;
  }

  std::string PutReport(const std::string& server, const adminMember& member, std::string note = "n") {
    // A new id for each call, so one member can have several reports side by side.
    auto id = fleet::NewDiagBlobID(member.key);
    EXPECT_TRUE(id);
    fleet::Diagnostic report{.id = *id, .device = "0123456789abcdef", .member = member.name,
                             .device_name = "mac", .version = "0.5.21", .at = Now() - 10, .note = std::move(note)};
    auto blob = fleet::SealReport(*id, report, member.key);
    EXPECT_TRUE(blob);
    stores_->stores[server][*id] = *blob;
    return *id;
  }

  // collectLocked expects the caller to hold the collector's slot. The mutex makes concurrent
  // callers in a test wait for each other; without it the second would find the slot taken and
  // fail.
  fleetMembersCache Collect() {
    std::lock_guard held_slot(slot_guard_);
    EXPECT_TRUE(collector_->slot().tryTake());
    auto cache = collector_->collectLocked(base::Context::Background());
    // Given back before the result is checked, so a failed collection does not leave the slot
    // taken for the next one.
    collector_->slot().give();
    EXPECT_TRUE(cache) << cache.error().message();
    return cache ? *cache : fleetMembersCache{};
  }

  std::string tokyo_, osaka_;
  bool protected_ = true;
  std::shared_ptr<FakeStores> stores_ = std::make_shared<FakeStores>();
  std::shared_ptr<fleetCollector> collector_;
  std::mutex slot_guard_;
};

}  // namespace trelm::guardian
