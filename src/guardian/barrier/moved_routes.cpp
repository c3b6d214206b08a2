/*
 * Remembers which host routes were redirected, so that they can be put back, and mirrors that
 * record to a file. The constructor loads the file once; Remember and Take then change the map
 * under the mutex and update the file before they return. Reading is strict: a line enters the map
 * only if it has the exact shape of a restore command, since what Take hands out is meant to be
 * run.
 */
#include "guardian/barrier/moved_routes.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "guardian/barrier/barrier.h"

namespace trelm::guardian {

namespace {

// A few routes at most; anything larger is not a record this barrier wrote.
constexpr std::size_t kMaxMovedRoutesBytes = 64 * 1024;

// "en0" passes, while "en0;reboot" fails on the semicolon.
bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Nine digits at most keep the number within a 32-bit integer. "7" passes, while "-1" fails on the
// sign and "1234567890" on its length.
bool IsHopcount(std::string_view text) {
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Only the two changes the barrier itself makes are taken back from the file, each with the
// route's hop count or without, so the record can never make the Guardian run any other route
// command.
bool IsRestoreChange(std::vector<std::string> a) {
  if (a.size() >= 2 && a[a.size() - 2] == "-hopcount") {
    if (!IsHopcount(a.back())) return false;
    a.resize(a.size() - 2);
  }
  if (a.size() < 5 || a[0] != "-n" || a[1] != "change" || a[2] != "-net") return false;
  auto prefix = base::ParsePrefix(a[3]);
  if (!prefix || !prefix->IsSingleIP()) return false;
  if (a.size() == 5) return static_cast<bool>(base::ParseAddr(a[4]));
  return a.size() == 6 && a[4] == "-interface" && IsInterfaceName(a[5]);
}

base::Status RemoveRecord(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return base::Ok();
}

}  // namespace

std::string FormatMovedRoutes(const std::map<std::string, Command>& routes) {
  std::string text;
  for (const auto& [prefix, restore] : routes) {
    // The map key is not written: ParseMovedRoutes takes it back from the fourth argument.
    text += base::JoinStrings(restore.Args, " ");
    text += '\n';
  }
  return text;
}

std::map<std::string, Command> ParseMovedRoutes(std::string_view text) {
  std::map<std::string, Command> routes;
  for (std::string_view line : base::Split(text, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    std::vector<std::string> args;
    for (std::string_view field : base::Fields(line)) args.emplace_back(field);
    if (!IsRestoreChange(args)) {
      base::Log("guardian_barrier_moved_route_ignored line={}", base::Quote(base::CutForMessage(line)));
      continue;
    }
    // The prefix is copied out before args is moved into the command. If a prefix appears on two
    // lines, emplace keeps the first.
    std::string prefix = args[3];
    routes.emplace(std::move(prefix),
                   Command{.Name = std::string(kRouteExecutable), .Args = std::move(args)});
  }
  return routes;
}

MovedRoutes::MovedRoutes(std::string path) : path_(std::move(path)) { Load(); }

void MovedRoutes::Load() {
  if (path_.empty()) return;
  auto text = base::ReadFileLimited(path_, kMaxMovedRoutesBytes);
  if (!text) {
    // A missing file is the normal state when nothing is moved, as SaveLocked removes an empty
    // record.
    if (!base::IsErrno(text.error(), ENOENT)) {
      base::Log("guardian_barrier_moved_routes_unreadable path={} err={}", path_,
                text.error().message());
    }
    return;
  }
  // No lock is taken, because Load runs only from the constructor, before another thread can hold
  // the object.
  restore_ = ParseMovedRoutes(*text);
}

bool MovedRoutes::Contains(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  return restore_.contains(prefix);
}

void MovedRoutes::Remember(const std::string& prefix, Command restore) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry untouched, so a repeat neither replaces the first restore nor
  // rewrites the file.
  if (!restore_.emplace(prefix, std::move(restore)).second) return;
  SaveLocked();
}

std::optional<Command> MovedRoutes::Take(const std::string& prefix) {
  std::lock_guard lock(mu_);
  auto found = restore_.find(prefix);
  if (found == restore_.end()) return std::nullopt;
  // The command is moved out first, since erase destroys the entry. A second Take of the same
  // prefix returns nothing.
  Command restore = std::move(found->second);
  restore_.erase(found);
  SaveLocked();
  return restore;
}

// A failed write is logged, not fatal: the barrier must still go up, and the record in memory
// still serves this Guardian.
void MovedRoutes::SaveLocked() const {
  if (path_.empty()) return;
  base::Status saved = restore_.empty() ? RemoveRecord(path_)
                                        : base::WriteFileAtomic(path_, FormatMovedRoutes(restore_));
  if (!saved) {
    base::Log("guardian_barrier_moved_routes_write_failed path={} err={}", path_,
              saved.error().message());
  }
}

}  // namespace trelm::guardian
