// One problem report as the Guardian stores and uploads it: who and what the machine is, what
// failed, the recent protection transitions, the doctor's checks and the log lines of a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::report {

// What failed: a snake_case code, the state or stage it failed in, a more specific error code.
struct Failure {
  std::string Code;
  std::string Stage;
  std::string ErrorCode;
  bool operator==(const Failure&) const = default;
};

// A protection state entered; the times are RFC 3339 texts in UTC with whole seconds.
struct Transition {
  std::string At;
  std::string State;
  std::string Code;
  bool operator==(const Transition&) const = default;
};

// The rendered texts of one doctor check; phrases stay on the machine.
struct Check {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Hint;
  bool operator==(const Check&) const = default;
};

struct Window {
  std::string From;
  std::string To;
  bool operator==(const Window&) const = default;
};

struct Bundle {
  int Schema = 1;
  std::string InstallID;
  std::string TRELMVersion;
  std::string OS;
  std::string Arch;
  std::string MacOSVersion;
  std::string OccurredAt;
  std::string Signature;
  report::Failure Failure;
  std::vector<Transition> Protection;
  std::vector<Check> Doctor;
  std::vector<std::string> LogTail;
  std::optional<report::Window> Window;
  std::string ProtectionAfter;
  std::vector<Check> DoctorAfter;
  bool operator==(const Bundle&) const = default;
};

// The report file's bytes: two-space indentation, keys in field order, empty optional fields
// left out, "<", ">" and "&" escaped, no line break at the end.
base::Result<std::string> EncodeBundle(const Bundle& bundle);

}  // namespace trelm::report
