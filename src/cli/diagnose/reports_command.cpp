/*
 * Lists the stored problem reports and prints a single one. The two actions open a store on the
 * fixed folder and pass it on with the output stream, so listReports and showReport can work on
 * any folder and stream, as the tests do. Both turn a permission error into a hint to use sudo and
 * hand other store errors back unchanged. On an error nothing has been written to the stream.
 */
#include "cli/diagnose/reports_command.h"

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/system_error.h"
#include "base/time_text.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kReportsDir = "/var/lib/trelm/reports";

bool IsPermission(const base::Error& err) { return base::IsErrno(err, EACCES) || base::IsErrno(err, EPERM); }

// "2006-01-02 15:04:05" in UTC; empty for a report without a stamp.
std::string WhenText(base::TimePoint at) {
  // Leaves the time column blank instead of showing a made-up date.
  if (base::IsZero(at)) return {};
  std::string rfc = base::FormatRFC3339UTC(at);
  // From "2026-12-13T23:44:06Z" this takes the 10 characters of the date and the 8 of the time,
  // dropping the T and whatever follows the seconds.
  return rfc.substr(0, 10) + " " + rfc.substr(11, 8);
}

}  // namespace

base::Status listReports(std::ostream& out, const report::Store& store) {
  auto entries = store.List();
  if (!entries) {
    if (IsPermission(entries.error())) {
      return base::Fail(base::Errorf("reading {} needs administrator rights: sudo trelm reports", store.Dir()));
    }
    return base::Fail(entries.error());
  }
  // A folder that does not exist also ends up here, as an empty list and not as an error.
  if (entries->empty()) {
    out << "No problem reports. trelm writes one only when something fails; the folder is " << store.Dir() << ".\n";
    return base::Ok();
  }
  out << fmt::format("{:<10} {:<22} {}\n", "STATE", "WHEN (UTC)", "NAME");
  // The widths must match those of the header line above, or the columns drift apart.
  for (const report::Entry& e : *entries) out << fmt::format("{:<10} {:<22} {}\n", e.State, WhenText(e.At), e.Name);
  out << "\ntrelm reports show <name> prints one. sent = the maintainer has it; pending = waiting for the tunnel; "
         "rejected = the collector refused it.\n";
  return base::Ok();
}

base::Status showReport(std::ostream& out, const report::Store& store, const std::vector<std::string>& args) {
  // Trimming makes a blank argument count as missing and lets " b.json " find b.json. Which names
  // are allowed is for the store to decide.
  std::string name = args.empty() ? std::string() : std::string(base::TrimSpace(args[0]));
  if (name.empty()) return base::Fail(base::Error("usage: trelm reports show <name> (see trelm reports)"));
  auto bytes = store.Read(name);
  if (!bytes) {
    if (IsPermission(bytes.error())) {
      return base::Fail(
          base::Errorf("reading {} needs administrator rights: sudo trelm reports show {}", store.Dir(), name));
    }
    return base::Fail(bytes.error());
  }
  out << *bytes;
  // Ends the output with a line break if the report lacks one; an empty report prints nothing at
  // all.
  if (!bytes->empty() && !bytes->ends_with('\n')) out << '\n';
  return base::Ok();
}

base::Status reportsListAction(Invocation& inv) {
  return listReports(inv.out(), report::Store(std::string(kReportsDir), report::kKeepReports));
}

base::Status reportsShowAction(Invocation& inv) {
  return showReport(inv.out(), report::Store(std::string(kReportsDir), report::kKeepReports), inv.Args());
}

}  // namespace trelm::cli
