// What the local API drives protection through. The Guardian's protection manager implements
// Controller and, as it grows, the optional capabilities below; the API asks for each at run
// time (dynamic_cast) and answers 501 where one is missing.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/peer_credentials.h"
#include "guardianapi/requests.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

// Who asked for a change, and how: the peer of the request's connection and the mark of a
// maintenance stop (a stop for an upgrade keeps the desired state and the hold).
struct ChangeOrigin {
  std::optional<base::PeerCredentials> peer;
  bool maintenance_stop = false;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual base::Status Down(const base::Context& ctx, const ChangeOrigin& origin) = 0;
  virtual guardianapi::Status Status() = 0;
  virtual base::Status Up(const base::Context& ctx, const ChangeOrigin& origin) = 0;
};

class MigrationController {
 public:
  virtual ~MigrationController() = default;
  virtual base::Status Migrate(const base::Context& ctx,
                               const guardianapi::MigrationRequest& request) = 0;
};

class UpdateController {
 public:
  virtual ~UpdateController() = default;
  virtual base::Result<guardianapi::UpdateResult> Update(
      const base::Context& ctx, const guardianapi::UpdateRequest& request) = 0;
};

class PathRecoveryController {
 public:
  virtual ~PathRecoveryController() = default;
  virtual guardianapi::RecoverySnapshot CurrentPathRecovery() = 0;
  virtual base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const guardianapi::RecoveryRequest& request) = 0;
};

// The desired state and maintenance hold as the store holds them now.
struct PublishedIntentRecord {
  std::string Desired;
  std::optional<guardianapi::MaintenanceHoldStatus> Hold;
};

class PublishedIntentReporter {
 public:
  virtual ~PublishedIntentReporter() = default;
  // Nothing when the intent could not be read.
  virtual std::optional<PublishedIntentRecord> PublishedIntent() = 0;
};

struct PathRecoveryStatus {
  guardianapi::RecoverySnapshot Snapshot;
  std::string NetworkGeneration;
};

class PathRecoveryStatusController {
 public:
  virtual ~PathRecoveryStatusController() = default;
  virtual PathRecoveryStatus CurrentPathRecoveryStatus() = 0;
};

class PathRecoveryRetirer {
 public:
  virtual ~PathRecoveryRetirer() = default;
  virtual bool RetireSupersededPathRecovery() = 0;
};

class RecoveryLifecycle {
 public:
  virtual ~RecoveryLifecycle() = default;
  virtual void BeginRecoveryShutdown() = 0;
  virtual base::Status WaitForRecoveries(const base::Context& ctx) = 0;
};

class PathRecoveryLifecycle {
 public:
  virtual ~PathRecoveryLifecycle() = default;
  virtual void BeginPathRecoveryShutdown() = 0;
  virtual base::Status WaitForPathRecoveries(const base::Context& ctx) = 0;
};

// The tunnel watch as the status sees it: it copies its tunnel-down record and last automatic
// switch into a document.
class TunnelWatchFacts {
 public:
  virtual ~TunnelWatchFacts() = default;
  virtual void Attach(guardianapi::Status& status) = 0;
};

}  // namespace trelm::guardian
