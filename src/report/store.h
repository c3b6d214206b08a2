// The folder of problem reports: each report one file whose name carries its incident's time
// and signature and whose suffix carries its delivery state, the newest `keep` kept, and a rate
// book that decides whether a new report may be made at all. Nothing is cached between calls.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"
#include "report/bundle.h"

namespace trelm::report {

inline const base::Sentinel ErrBadReportName{"bad report name"};

// A report of the folder; At is ZeroTime() when the name does not start with a valid stamp.
struct Entry {
  std::string Name;
  std::string Path;
  std::string State;
  base::TimePoint At = base::ZeroTime();
  bool operator==(const Entry&) const = default;
};

// A new report's name, and the pruning failure that may follow a successful write.
struct PutResult {
  std::string Name;
  base::Status Pruned;
};

inline constexpr int kKeepReports = 50;

class Store {
 public:
  Store(std::string dir, int keep);

  const std::string& Dir() const { return dir_; }

  // Writes a new pending report for an incident at `now`; a failure before the file exists
  // comes back as the error, a pruning failure beside the name.
  base::Result<PutResult> Put(const Bundle& bundle, base::TimePoint now) const;
  // Replaces a pending report; false when the file is gone (pruned) by now.
  base::Result<bool> Rewrite(std::string_view name, const Bundle& bundle) const;
  // Every report, ordered by name, which is oldest first. A missing folder lists as empty.
  base::Result<std::vector<Entry>> List() const;
  base::Result<std::vector<Entry>> Pending() const;
  // The raw bytes of one file of the folder, whatever its state.
  base::Result<std::string> Read(std::string_view name) const;
  base::Status MarkSent(std::string_view name) const;
  base::Status MarkRejected(std::string_view name) const;
  // Whether a report with this signature may be made now, booking it when it may: one per
  // signature in 6 hours and ten in all per UTC day.
  bool Allow(std::string_view signature, base::TimePoint now);

 private:
  base::Status Prune() const;
  base::Status Mark(std::string_view name, std::string_view suffix) const;
  std::string PathOf(std::string_view name) const;

  std::string dir_;
  int keep_;
  // The rate book's read-modify-write runs under it, so concurrent bookings are never lost.
  std::mutex rate_mu_;
};

// A report read back is at most this large; the reporter's reports are far smaller.
inline constexpr std::size_t kMaxReportBytes = 8 << 20;

}  // namespace trelm::report
