// The Core's control server: the "/v0/" routes, who may call each, and the armed changes
// that stay only when a commit follows.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/http_server.h"
#include "stats/report.h"
#include "supervisor/control/options.h"

namespace trelm::supervisor::detail {

inline constexpr std::size_t kProbeBodyLimit = 4096;
inline constexpr std::size_t kBlobViaBodyLimit = 4 << 20;
// A small JSON object: a reason, a PID.
inline constexpr std::size_t kSmallBodyLimit = 4096;
// A transport or server request: one or two share links, which carry whole JSON
// documents in some schemes.
inline constexpr std::size_t kLinkBodyLimit = 64 << 10;

// Fills the status report of one request (without its mutation state).
using statusReporter = std::function<stats::Report()>;

class controlServer final : public controlAccess {
 public:
  // `report` is always present on the real socket; `pid` is the Core's process ID.
  controlServer(controlServeOptions options, statusReporter report, int pid);

  // Answers one request of the socket.
  base::http::Response Handle(const base::Context& ctx, const base::http::Request& request);
  // Decides on a request from its head, before any byte of its body is read: the path,
  // the method and the gate refuse as Handle would, and the route's body limit applies.
  base::http::Admission Admit(const base::http::Request& head) const;

  // controlAccess, for the blob relay's bypass step.
  bool HasBypassRefresher() const override { return static_cast<bool>(options_.RefreshBypass); }
  std::mutex& ControlLock() override;
  bool ChangeArmed() const override;
  base::Result<bool> RefreshBypass(const std::vector<std::string>& links) override;
  base::Result<mutation> Rehijack() override;

 private:
  enum class Gate { kAnyone, kRootOrOwner, kRoot };
  using Action = base::http::Response (controlServer::*)(const base::Context&,
                                                          const base::http::Request&);
  // The reply to a body over the route's limit.
  using TooLarge = base::http::Response (controlServer::*)() const;
  struct Route {
    std::string_view path;
    std::string_view method;
    Gate gate;
    Action action;
    std::size_t body_limit = 0;  // zero: the route takes no body
    TooLarge too_large = &controlServer::BodyTooLarge;
    // A look at state in memory that never blocks: answered on the server's event loop.
    bool on_loop = false;
  };
  static const std::vector<Route>& Routes();
  // The route of a request, or the refusal of its path, method or gate.
  struct routeMatch {
    const Route* route = nullptr;
    std::optional<base::http::Response> refusal;
  };
  routeMatch Match(const base::http::Request& request) const;

  base::http::Response BodyTooLarge() const;
  base::http::Response ProbeTooLarge() const;
  base::http::Response BlobViaTooLarge() const;

  bool Passes(Gate gate, const base::http::Request& request) const;
  // Whether the Core's stop has begun, so requests that would change routes are refused.
  bool RouteChangesClosed() const;
  std::string EngineState() const;
  // Why the guard's last change was undone; empty unless its state is "reverted".
  std::string EngineRevertedBy() const;

  base::http::Response Status(const base::Context&, const base::http::Request&);
  base::http::Response Runtime(const base::Context&, const base::http::Request&);
  base::http::Response Capabilities(const base::Context&, const base::http::Request&);
  base::http::Response Commit(const base::Context&, const base::http::Request&);
  base::http::Response Rollback(const base::Context&, const base::http::Request&);
  base::http::Response Transport(const base::Context&, const base::http::Request&);
  base::http::Response Server(const base::Context&, const base::http::Request&);
  base::http::Response Rehijack(const base::Context&, const base::http::Request&);
  base::http::Response Reconnect(const base::Context&, const base::http::Request&);
  base::http::Response Reload(const base::Context&, const base::http::Request&);
  base::http::Response PathRecoveryGet(const base::Context&, const base::http::Request&);
  base::http::Response PathRecoveryPost(const base::Context&, const base::http::Request&);
  base::http::Response Apps(const base::Context&, const base::http::Request&);
  base::http::Response AppsFanout(const base::Context&, const base::http::Request&);
  base::http::Response Explain(const base::Context&, const base::http::Request&);
  base::http::Response Probe(const base::Context&, const base::http::Request&);
  base::http::Response BlobVia(const base::Context&, const base::http::Request&);
  base::http::Response Shutdown(const base::Context&, const base::http::Request&);

  // Whether the request's client has gone (logged as `what`), so its change must not be made.
  static bool ClientLeft(const base::Context& ctx, std::string_view what);
  // Commit or rollback under the control lock.
  base::http::Response Settle(const base::Context& ctx, bool commit);
  // Why a change could not be made: the reply's status and error text.
  struct refusal {
    int status = 400;
    std::string text;
  };
  using changeMaker = std::function<std::expected<mutation, refusal>()>;
  // Takes the control lock, refuses while armed, makes the change and arms it.
  base::http::Response ArmChange(const base::Context& ctx, const changeMaker& make);

  const controlServeOptions options_;
  const statusReporter report_;
  const int pid_;
  std::once_flag shutdown_once_;
  std::mutex own_lock_;  // the control lock when there is no engine (tests of reads only)
};

}  // namespace trelm::supervisor::detail
