/*
 * Builds and reads update failures as base::Error values carrying an UpdateError detail, which
 * keeps the code readable apart from the message text. Both constructors leave the start-failure
 * code empty; withStartFailure fills it in later, on a copy of the failure found in the error or
 * among its causes.
 */
#include "guardian/update/update_error.h"

#include "guardian/contract/errors.h"

namespace trelm::guardian {
namespace {

bool CodeStart(char c) { return c >= 'a' && c <= 'z'; }
bool CodeRest(char c) { return CodeStart(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-'; }

// The update failure of `err` itself or of the first cause that is one, rebuilt with `detail`.
std::optional<base::Error> Rebuilt(const base::Error& err, const UpdateError& detail) {
  if (std::any_cast<UpdateError>(&err.detail()) != nullptr) {
    base::Error copy = err;
    copy.WithDetail(detail);
    return copy;
  }
  // Causes are searched depth first and the first match wins. The result is that cause itself, so
  // text wrapped around it is not carried over.
  for (const auto& cause : err.causes()) {
    if (auto found = Rebuilt(*cause, detail)) return found;
  }
  return std::nullopt;
}

}  // namespace

base::Error updateError(std::string_view code) {
  base::Error err{std::string(code)};
  err.WithDetail(UpdateError{.Code = std::string(code), .CoreStartFailure = ""});
  return err;
}

base::Error updateError(std::string_view code, const base::Error& cause) {
  base::Error err = base::Errorf("{}: {}", code, cause);
  err.WithDetail(UpdateError{.Code = std::string(code), .CoreStartFailure = ""});
  return err;
}

std::optional<std::string> updateErrorCode(const base::Error& err) {
  if (const auto* update = base::As<UpdateError>(err)) return update->Code;
  return std::nullopt;
}

std::string safeUpdateCode(std::string_view text) {
  if (text.empty()) return "";
  bool safe = text.size() <= 128 && CodeStart(text[0]);
  // The empty text has returned above, so text[0] and substr(1) are in range. "arm.failed-2"
  // passes; "Arm failed" fails at the capital.
  for (char c : text.substr(1)) safe = safe && CodeRest(c);
  return safe ? std::string(text) : "update_failed";
}

base::Error withStartFailure(base::Error err, std::string_view start_failure) {
  if (start_failure.empty()) return err;
  const auto* update = base::As<UpdateError>(err);
  if (update == nullptr) return err;
  auto rebuilt = Rebuilt(err, UpdateError{.Code = update->Code, .CoreStartFailure = std::string(start_failure)});
  return rebuilt ? *rebuilt : err;
}

}  // namespace trelm::guardian
