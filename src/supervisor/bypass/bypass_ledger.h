// The route record: the bypass destinations the Core has routed around the tunnel, kept in a
// file so that a later run, a re-install or the teardown removes exactly what was added, even
// after a crash. The file is one compact JSON array of strings, sorted and without
// duplicates, replaced atomically on every write and removed when it lists none (a reader
// takes `null` for none too).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::supervisor {

inline constexpr std::string_view kBypassRoutesPath = "/var/run/trelm/bypass-routes.json";

namespace detail {

class bypassLedger {
 public:
  explicit bypassLedger(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The recorded entries; a missing, unreadable or malformed file reads as none.
  std::vector<std::string> load() const;
  // Writes the entries sorted, duplicates dropped, or removes the file for none; a failure is
  // logged.
  void save(std::vector<std::string> cidrs) const;
  // Appends the entries to the record (nothing for an empty list).
  void add(const std::vector<std::string>& cidrs) const;
  // Keeps every recorded entry not in the list.
  void remove(const std::vector<std::string>& cidrs) const;

 private:
  std::string path_;
};

// The entries a record's bytes list; anything but an array of texts reads as none.
std::vector<std::string> decodeBypassRecord(std::string_view data);

// The record at kBypassRoutesPath.
bypassLedger darwinBypassLedger();

// Deletes ("-n delete -net <entry>", with the IPv6 form for IPv6 entries) every recorded
// entry not in `keep`; an entry whose delete succeeds or finds no such route leaves the
// record, any other failure keeps it for the next attempt. The deletes run several at a time
// (`run` is called from several threads at once). Returns the entries deleted, in record
// order.
std::vector<std::string> dropBypassRoutesNotIn(
    const bypassLedger& record, const std::vector<std::string>& keep,
    const std::function<base::Status(const std::vector<std::string>&)>& run);

// The arguments that delete one bypass destination.
std::vector<std::string> bypassDeleteArgs(const std::string& cidr);

}  // namespace detail
}  // namespace trelm::supervisor
