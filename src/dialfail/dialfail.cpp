/*
 * Turns a dial error into a short failure class by asking for its errno, sentinel or lookup
 * detail, and finds the leading class among counts collected per kind.
 */
#include "dialfail/dialfail.h"

#include <cerrno>

#include "base/context.h"
#include "base/system_error.h"
#include "hostnet/dialer.h"

namespace trelm::dialfail {

std::string Classify(const base::Error& err) {
  if (base::IsErrno(err, ENETUNREACH) || base::IsErrno(err, EHOSTUNREACH)) return "unreachable";
  if (base::IsErrno(err, ECONNREFUSED)) return "refused";
  if (base::IsErrno(err, ECONNRESET) || base::IsErrno(err, EPIPE)) return "reset";
  if (base::Is(err, base::ErrCanceled)) return "canceled";
  // Tested before the timeouts, so a lookup that ran out of time is "dns" and not "timeout".
  if (const auto* lookup = base::As<hostnet::LookupError>(err)) {
    return lookup->not_found ? "dns_nxdomain" : "dns";
  }
  if (base::Is(err, hostnet::ErrIOTimeout) || base::Is(err, base::ErrDeadlineExceeded) ||
      base::IsErrno(err, ETIMEDOUT)) {
    return "timeout";
  }
  return "other";
}

std::string Classify(const base::Error* err) { return err == nullptr ? "" : Classify(*err); }

DominantKind Dominant(const std::map<std::string, std::int64_t>& kinds) {
  DominantKind out;
  // The map is ordered, so the first of equal counts is the one that sorts first.
  for (const auto& [kind, count] : kinds) {
    // Skipped entries leave the total alone too: {"": 4} gives an empty kind, count 0 and total 0.
    if (kind.empty() || count <= 0) continue;
    out.total += count;
    // The strict comparison keeps the earlier kind on a tie; >= would pick the last one instead.
    if (count > out.count) {
      out.kind = kind;
      out.count = count;
    }
  }
  return out;
}

}  // namespace trelm::dialfail
