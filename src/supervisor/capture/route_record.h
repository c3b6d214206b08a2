// The record of every route the capture installed and has not removed yet: the private
// ranges, the scoped default, the bypass routes, the IPv4 halves and the IPv6 reject halves,
// each as the `route` arguments that delete it, in install order. Every capture (the first
// and each re-capture) keeps it up to date, the stop removes what it lists, and since it is
// mirrored to a file, the next start (or the Guardian) removes what a killed Core left
// behind, exactly that and nothing of the user's own routes.
//
// The file is one compact JSON array of argument arrays, replaced atomically on every change
// and removed when it lists none (a reader takes `null` for none too). Its entries become
// arguments of root `route` commands, so an entry that is not a delete is refused when read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace trelm::supervisor {

inline constexpr std::string_view kCaptureRoutesPath = "/var/run/trelm/capture-routes.json";

namespace detail {

using routeDeleteArgs = std::vector<std::string>;

class captureRouteRecord {
 public:
  // Reads the file; a missing, unreadable or malformed file reads as no routes.
  explicit captureRouteRecord(std::string path);

  bool has(const routeDeleteArgs& del) const;
  // Appends the route unless it is recorded already; returns once the file holds it.
  void add(const routeDeleteArgs& del);
  // Returns once the file no longer holds the route.
  void remove(const routeDeleteArgs& del);
  // The recorded routes, in install order.
  std::vector<routeDeleteArgs> routes() const;

 private:
  // Writes the file until it holds change number `change`. One write at a time, outside the
  // lock: a write covers every change made before it starts, so routes changed several at a
  // time share their writes.
  void saveThrough(std::unique_lock<std::mutex>& lock, std::uint64_t change);
  // Replaces the file by `text`, or removes it when there is none.
  void write(const std::optional<std::string>& text) const;

  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable saved_cv_;
  std::uint64_t changes_ = 0;  // changes made so far
  std::uint64_t saved_ = 0;    // changes the file holds
  bool saving_ = false;
  std::vector<routeDeleteArgs> routes_;
  // Each route's JSON text, kept beside it: a capture of thousands of routes rewrites the
  // file once per route, which must not encode every route again each time.
  std::vector<std::string> encoded_;
  std::unordered_set<std::string> present_;  // the texts of encoded_
};

// The routes a record's bytes list; anything but an array of deletes reads as none.
std::vector<routeDeleteArgs> decodeRouteRecord(std::string_view data);

// Whether a recorded route is one of the capture halves (IPv4 or IPv6), which send traffic
// into the utun and so go before any other route.
bool isCaptureHalf(const routeDeleteArgs& del);

using routeDeleteRunner = std::function<base::Status(const std::vector<std::string>&)>;

enum class recordedRouteRemoval { deleted, gone, kept };

// Deletes one recorded route. Deleted, or gone already ("not in table"): the record forgets
// it. Any other failure is logged and keeps it for a later attempt. Safe to call for several
// routes of one record at once.
recordedRouteRemoval removeRecordedRoute(captureRouteRecord& record,
                                         const routeDeleteRunner& run,
                                         const routeDeleteArgs& del);

// What removing one recorded route did.
struct recordedRouteOutcome {
  routeDeleteArgs del;
  recordedRouteRemoval removal;
};

// Deletes every recorded route: the capture halves first, last installed first, then the
// others several at a time (`run` is called from several threads at once). A route that is
// gone already ("not in table") leaves the record silently; any other failure keeps it for a
// later attempt. Returns each route's outcome, last installed first.
std::vector<recordedRouteOutcome> removeEveryRecordedRoute(captureRouteRecord& record,
                                                           const routeDeleteRunner& run);

// removeEveryRecordedRoute; unless `what` is empty, logs it with the routes it deleted.
// Returns how many it deleted.
int removeRecordedRoutes(captureRouteRecord& record, const routeDeleteRunner& run,
                         std::string_view what);

}  // namespace detail
}  // namespace trelm::supervisor
