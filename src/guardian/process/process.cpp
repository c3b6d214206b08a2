/*
 * Builds the two errors that callers recognise by sentinel rather than by text, and reads back the
 * process that an ownership-uncertain one carries.
 */
#include "guardian/process/process.h"

namespace trelm::guardian {

base::Error OwnershipUncertain(Process process, std::optional<base::Error> cause) {
  // Set before the process is moved into the detail, so the one callers read back carries the
  // flag.
  process.Uncertain = true;
  base::Error err = cause ? base::Errorf("{}: {}", ErrProcessOwnershipUncertain.text(), *cause)
                          : base::Error(ErrProcessOwnershipUncertain);
  err.WithSentinel(ErrProcessOwnershipUncertain);
  err.WithDetail(OwnershipUncertainDetail{std::move(process)});
  return err;
}

const Process* UncertainProcess(const base::Error& err) {
  const auto* detail = base::As<OwnershipUncertainDetail>(err);
  return detail ? &detail->process : nullptr;
}

base::Error NotRunning(std::string_view detail) {
  base::Error err(fmt::format("{}: {}", ErrProcessNotRunning.text(), detail));
  err.WithSentinel(ErrProcessNotRunning);
  return err;
}

}  // namespace trelm::guardian
