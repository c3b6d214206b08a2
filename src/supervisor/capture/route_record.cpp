/*
 * Keeps the installed routes as delete argument lists in memory, mirrors them to a JSON file, and
 * deletes them again through a runner the caller passes in. A route's identity is its JSON text:
 * lookups and changes encode first, then use containers that must change together under one mutex.
 * Each change takes a number and waits until a write covers it. The removal functions at the end
 * work on a copy of the list and drop an entry only after its delete succeeded or found nothing.
 */
#include "supervisor/capture/route_record.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/route_change.h"
#include "supervisor/capture/capture_halves.h"
#include "supervisor/bypass/route_batch.h"

namespace trelm::supervisor::detail {
namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

std::string EncodeRoute(const routeDeleteArgs& del) { return nlohmann::json(del).dump(); }

// The compact JSON array of the routes' texts, as encoding the whole list writes it.
std::string Encode(const std::vector<std::string>& encoded) {
  std::size_t size = 2 + encoded.size();
  for (const auto& text : encoded) size += text.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0) out += ',';
    out += encoded[i];
  }
  out += ']';
  return out;
}

}  // namespace

captureRouteRecord::captureRouteRecord(std::string path) : path_(std::move(path)) {
  auto data = base::ReadFileLimited(path_, kMaxRecordBytes);
  if (!data) return;
  for (auto& del : decodeRouteRecord(*data)) {
    // Encoding again, rather than keeping the file's own text, gives the same key that add, has
    // and remove compute, whatever spacing the file used.
    std::string text = EncodeRoute(del);
    // A duplicate entry keeps its first position.
    if (!present_.insert(text).second) continue;
    routes_.push_back(std::move(del));
    encoded_.push_back(std::move(text));
  }
}

bool captureRouteRecord::has(const routeDeleteArgs& del) const {
  const std::string text = EncodeRoute(del);
  std::lock_guard lock(mu_);
  return present_.contains(text);
}

void captureRouteRecord::add(const routeDeleteArgs& del) {
  std::string text = EncodeRoute(del);
  std::unique_lock lock(mu_);
  if (!present_.insert(text).second) return;
  routes_.push_back(del);
  encoded_.push_back(std::move(text));
  saveThrough(lock, ++changes_);
}

void captureRouteRecord::remove(const routeDeleteArgs& del) {
  const std::string text = EncodeRoute(del);
  std::unique_lock lock(mu_);
  if (present_.erase(text) == 0) return;
  // The last installed goes first at a stop: search from the end.
  const auto at = std::find(encoded_.rbegin(), encoded_.rend(), text);
  // A reverse iterator's distance to rend() is one more than the forward index: a match on the
  // last of three texts gives 3 - 1 = 2. The same index serves both vectors because they grow and
  // shrink in step.
  const auto index = static_cast<std::ptrdiff_t>(encoded_.rend() - at) - 1;
  encoded_.erase(encoded_.begin() + index);
  routes_.erase(routes_.begin() + index);
  saveThrough(lock, ++changes_);
}

std::vector<routeDeleteArgs> captureRouteRecord::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

void captureRouteRecord::saveThrough(std::unique_lock<std::mutex>& lock, std::uint64_t change) {
  while (saved_ < change) {
    if (saving_) {
      // After waking, the loop tests again: the write that just ended may have started before this
      // change and not cover it.
      saved_cv_.wait(lock);
      continue;
    }
    saving_ = true;
    // Number and text are taken under the same lock hold, so they describe the same state. If
    // change 5 arrives while a write covering 4 runs, saved_ becomes 4 and the caller of 5 can
    // write next, taking along any 6 and 7 made by then.
    const std::uint64_t covers = changes_;
    const std::optional<std::string> text =
        encoded_.empty() ? std::nullopt : std::optional<std::string>(Encode(encoded_));
    lock.unlock();
    write(text);
    lock.lock();
    saving_ = false;
    saved_ = covers;
    saved_cv_.notify_all();
  }
}

void captureRouteRecord::write(const std::optional<std::string>& text) const {
  const std::string name = std::filesystem::path(path_).filename().string();
  if (!text) {
    // No routes, no record: a missing file is what every reader takes for none.
    std::error_code failed;
    // With an error_code, remove does not throw for a file system error, and a file that is
    // already absent is no error.
    std::filesystem::remove(path_, failed);
    if (failed) base::Log("could not record the capture routes trelm installed ({}): {}", name, failed.message());
    return;
  }
  // The routes die with the machine, so the record needs no flush: only a whole file.
  base::WriteOptions options;
  options.sync_file = false;
  options.sync_dir = false;
  options.temp_prefix = name + ".";
  if (auto written = base::WriteFileAtomic(path_, *text, options); !written) {
    base::Log("could not record the capture routes trelm installed ({}): {}", name, written.error());
  }
}

bool isCaptureHalf(const routeDeleteArgs& del) {
  // back() on an empty list is undefined, hence the test. A half is recognised only when its
  // destination is the last argument.
  if (del.empty()) return false;
  const std::string& destination = del.back();
  const auto is = [&](const char* half) { return destination == half; };
  return std::ranges::any_of(kIPv4CaptureHalves, is) || std::ranges::any_of(kIPv6CaptureHalves, is);
}

recordedRouteRemoval removeRecordedRoute(captureRouteRecord& record,
                                         const routeDeleteRunner& run,
                                         const routeDeleteArgs& del) {
  auto deleted = run(del);
  if (!deleted && !base::Is(deleted.error(), hostnet::ErrDarwinRouteNotInTable)) {
    base::Log("a route trelm installed could not be removed (will retry): route {}: {}",
              base::JoinStrings(del, " "), deleted.error());
    return recordedRouteRemoval::kept;
  }
  // Forgetting comes after the delete: if the process dies in between, the file still lists the
  // route, and the next attempt can find it not in the table, which counts as gone.
  record.remove(del);
  return deleted ? recordedRouteRemoval::deleted : recordedRouteRemoval::gone;
}

std::vector<recordedRouteOutcome> removeEveryRecordedRoute(captureRouteRecord& record,
                                                           const routeDeleteRunner& run) {
  auto routes = record.routes();
  std::reverse(routes.begin(), routes.end());
  std::vector<recordedRouteOutcome> outcomes;
  outcomes.reserve(routes.size());
  std::vector<std::size_t> others;
  for (auto& del : routes) {
    outcomes.push_back({std::move(del), recordedRouteRemoval::kept});
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!isCaptureHalf(outcomes[i].del)) {
      others.push_back(i);
      continue;
    }
    outcomes[i].removal = removeRecordedRoute(record, run, outcomes[i].del);
  }
  // The calls write to different elements of outcomes, which no longer grows, so they need no lock
  // of their own; the record locks itself.
  forEachRouteConcurrently(others.size(), [&](std::size_t i) {
    auto& outcome = outcomes[others[i]];
    outcome.removal = removeRecordedRoute(record, run, outcome.del);
  });
  return outcomes;
}

int removeRecordedRoutes(captureRouteRecord& record, const routeDeleteRunner& run,
                         std::string_view what) {
  std::vector<std::string> removed;
  for (const auto& outcome : removeEveryRecordedRoute(record, run)) {
    // Routes that were already gone are left out of both the log and the count.
    if (outcome.removal == recordedRouteRemoval::deleted) {
      removed.push_back(base::JoinStrings(outcome.del, " "));
    }
  }
  if (!removed.empty() && !what.empty()) {
    base::Log("{}: {} route(s): {}", what, removed.size(), base::JoinStrings(removed, "; "));
  }
  return static_cast<int>(removed.size());
}

}  // namespace trelm::supervisor::detail
