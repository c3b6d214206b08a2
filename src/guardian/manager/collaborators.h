// What the protection manager works with besides the runner, store, barrier and DNS manager:
// the incident reporter, a Core service left by an older layout, the default gateway, the
// Core scans, and the transport the configuration names.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "coreapi/records.h"
#include "guardian/process/process.h"
#include "guardian/watch/address_move.h"

namespace trelm::guardian {

// One failure as the incident reporter files it.
struct IncidentFailure {
  std::string Stage;
  std::string Code;
  std::string ErrorCode;
};

// Receives protection transitions and incidents.
class IncidentReporter {
 public:
  virtual ~IncidentReporter() = default;
  virtual void Transition(std::string_view state, std::string_view detail) = 0;
  virtual void Record(std::string_view signature, const IncidentFailure& failure) = 0;
};

// A Core service unit an older installed layout left behind.
class LegacyCoreLifecycle {
 public:
  virtual ~LegacyCoreLifecycle() = default;
  virtual base::Result<bool> Present(const base::Context& ctx) = 0;
  virtual base::Status Remove() = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

class GatewayProvider {
 public:
  virtual ~GatewayProvider() = default;
  virtual base::Result<std::string> DefaultGateway(const base::Context& ctx) = 0;
};

class GatewayProviderFunc final : public GatewayProvider {
 public:
  using Func = std::function<base::Result<std::string>(const base::Context&)>;
  explicit GatewayProviderFunc(Func func) : func_(std::move(func)) {}
  base::Result<std::string> DefaultGateway(const base::Context& ctx) override { return func_(ctx); }

 private:
  Func func_;
};

// The process-table scans for running Cores. A runner may offer them or not.
class CoreScanner {
 public:
  virtual ~CoreScanner() = default;
  virtual base::Result<std::vector<Process>> ScanRunning() = 0;
  virtual base::Result<std::vector<Process>> ScanRunningObserved() = 0;
};

// The transport the configuration names, as the Guardian compares a running Core with it.
struct ConfiguredTransport {
  std::string Host;
  std::string Digest;
  std::string PrimaryDigest;
  std::optional<ServerAddressMove> PendingMove;
};

}  // namespace trelm::guardian
