#include "supervisor/capture/route_record.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/route_change.h"

namespace trelm::supervisor::detail {
namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Only deletes ever become commands: "-n" "delete" and then the destination's arguments.
bool IsDelete(const routeDeleteArgs& args) {
  return args.size() >= 3 && args.size() <= 6 && args[0] == "-n" && args[1] == "delete";
}

std::vector<routeDeleteArgs> Decode(const std::string& data) {
  try {
    const auto doc = nlohmann::json::parse(data);
    if (!doc.is_array()) return {};
    std::vector<routeDeleteArgs> out;
    for (const auto& entry : doc) {
      if (!entry.is_array()) return {};
      routeDeleteArgs args;
      for (const auto& arg : entry) {
        if (!arg.is_string()) return {};
        args.push_back(arg.get<std::string>());
      }
      if (!IsDelete(args)) return {};
      out.push_back(std::move(args));
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::string Encode(const std::vector<routeDeleteArgs>& routes) {
  if (routes.empty()) return "null";
  return nlohmann::json(routes).dump();
}

}  // namespace

captureRouteRecord::captureRouteRecord(std::string path) : path_(std::move(path)) {
  if (auto data = base::ReadFileLimited(path_, kMaxRecordBytes)) routes_ = Decode(*data);
}

bool captureRouteRecord::has(const routeDeleteArgs& del) const {
  std::lock_guard lock(mu_);
  return std::find(routes_.begin(), routes_.end(), del) != routes_.end();
}

void captureRouteRecord::add(const routeDeleteArgs& del) {
  std::lock_guard lock(mu_);
  if (std::find(routes_.begin(), routes_.end(), del) != routes_.end()) return;
  routes_.push_back(del);
  saveLocked();
}

void captureRouteRecord::remove(const routeDeleteArgs& del) {
  std::lock_guard lock(mu_);
  const auto kept = std::remove(routes_.begin(), routes_.end(), del);
  if (kept == routes_.end()) return;
  routes_.erase(kept, routes_.end());
  saveLocked();
}

std::vector<routeDeleteArgs> captureRouteRecord::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

void captureRouteRecord::saveLocked() const {
  // The routes die with the machine, so the record needs no flush: only a whole file.
  base::WriteOptions options;
  options.sync_file = false;
  options.sync_dir = false;
  options.temp_prefix = std::filesystem::path(path_).filename().string() + ".";
  if (auto written = base::WriteFileAtomic(path_, Encode(routes_), options); !written) {
    base::Log("could not record the capture routes trelm installed ({}): {}",
              std::filesystem::path(path_).filename().string(), written.error());
  }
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
  record.remove(del);
  return deleted ? recordedRouteRemoval::deleted : recordedRouteRemoval::gone;
}

int removeRecordedRoutes(captureRouteRecord& record, const routeDeleteRunner& run,
                         std::string_view what) {
  const auto routes = record.routes();
  std::vector<std::string> removed;
  for (auto del = routes.rbegin(); del != routes.rend(); ++del) {
    if (removeRecordedRoute(record, run, *del) == recordedRouteRemoval::deleted) {
      removed.push_back(base::JoinStrings(*del, " "));
    }
  }
  if (!removed.empty() && !what.empty()) {
    base::Log("{}: {} route(s): {}", what, removed.size(), base::JoinStrings(removed, "; "));
  }
  return static_cast<int>(removed.size());
}

}  // namespace trelm::supervisor::detail
