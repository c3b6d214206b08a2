/*
 * Holds the recorded bypass routes against the routing table in use. The record is read and parsed
 * first; a missing or empty one yields only today's gateway, and netstat runs just when there are
 * entries to match. Failing to read the record or the table fills Err and returns at once.
 */
#include "doctorfacts/bypass_routes_fact.h"

#include <cerrno>

#include "base/file.h"
#include "base/system_error.h"
#include "doctor/bypass_table.h"
#include "doctorfacts/bounded.h"
#include "doctorfacts/bypass_record.h"
#include "hostnet/route_lookup.h"
#include "platform/system_command.h"

namespace trelm::doctorfacts {
namespace {

// The record is a short list written by the Core; anything longer is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// A failed lookup gives an empty gateway and drops the error.
std::string TodaysGateway(const base::Context& ctx, base::Duration bound) {
  auto route = Bounded(ctx, bound, [](const base::Context& c) { return hostnet::DarwinDefaultRoute(c); });
  return route ? route->gateway : std::string();
}

}  // namespace

doctor::BypassRoutesFact DoctorBypassRoutesFact(const base::Context& ctx, const std::string& record_path,
                                                base::Duration command_bound) {
  doctor::BypassRoutesFact fact;
  std::vector<std::string> entries;
  auto bytes = base::ReadFileLimited(record_path, kMaxRecordBytes);
  // Must precede the general failure below, or the user would see a bare system error instead of
  // the advice to use sudo.
  if (!bytes && PermissionRefused(bytes.error())) {
    fact.Err = "reading them needs sudo trelm doctor";
    return fact;
  }
  // A missing file passes through and counts as no recorded routes.
  if (!bytes && !base::IsErrno(bytes.error(), ENOENT)) {
    fact.Err = bytes.error().message();
    return fact;
  }
  if (bytes) {
    auto list = ParseBypassRecord(*bytes);
    if (!list) {
      fact.Err = "trelm's record of its bypass routes is unreadable";
      return fact;
    }
    entries = std::move(*list);
  }
  if (entries.empty()) {
    fact.Gateway = TodaysGateway(ctx, command_bound);
    return fact;
  }
  auto table = Bounded(ctx, command_bound, [](const base::Context& c) {
    return platform::RunSystemCommand(c, "netstat", {"-rn", "-f", "inet"}, platform::CommandStreams::kStdoutOnly);
  });
  // The message comes from the exit status if the command ran, otherwise from the failure to run
  // it.
  if (!table || !table->Success()) {
    fact.Err = "the routing table could not be read: " +
               (table ? table->Exit().error().message() : table.error().message());
    return fact;
  }
  return doctor::BypassRoutesFromTable(table->output, entries, TodaysGateway(ctx, command_bound));
}

}  // namespace trelm::doctorfacts
