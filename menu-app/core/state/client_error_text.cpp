/*
 * Chooses one sentence for a failed request by the error's kind; for a status failure,
 * statusDescription lets a known code outrank the HTTP number. The English text is what localized
 * is given, so new wording here must be matched wherever its translation is kept.
 */
#include "core/state/client_error_text.h"

#include <string_view>

#include "core/texts/localization.h"

namespace trelm::menu {
namespace {

std::string statusDescription(int httpStatus, const std::optional<std::string>& code) {
  // An empty code counts as no code, so the message does not end in a bare "code=".
  if (!code || code->empty()) return localized("Guardian request failed ({0}).", {httpStatus});
  // These codes have a sentence of their own, whatever the HTTP status.
  if (*code == "requires_menu_or_root") {
    return localized(
        "This version of trelm only lets an administrator do this. Update trelm, or run the "
        "command in Terminal with sudo.");
  }
  if (*code == "rules_covered_by_proxy") {
    return localized(
        "A broader rule already sends this site through the tunnel, and trelm checks those "
        "rules first, so a direct rule here could never take effect. Remove or narrow that rule "
        "first.");
  }
  if (*code == "rules_invalid_pattern") {
    return localized(
        "A rule must be a domain, *.domain, IP address or IP range, without spaces or quotes.");
  }
  // An unknown code is shown as received, beside the status: 500 with guardian_busy gives "(500,
  // code=guardian_busy)".
  return localized("Guardian request failed ({0}, code={1}).", {httpStatus, *code});
}

}  // namespace

std::string errorDescription(const GuardianClientError& error) {
  switch (error.kind) {
    case GuardianClientErrorKind::socket:
      return localized("Guardian connection failed ({0}).", {error.errorNumber});
    case GuardianClientErrorKind::status:
      return statusDescription(error.httpStatus, error.code);
    case GuardianClientErrorKind::invalidResponse:
      return localized("Guardian returned an invalid response.");
    case GuardianClientErrorKind::responseTooLarge:
      return localized("Guardian response exceeded its safety limit.");
    case GuardianClientErrorKind::contentType:
      return localized("Guardian returned a non-JSON response.");
  }
  // Reached by a kind that has no case above; it reads the same as invalidResponse.
  return localized("Guardian returned an invalid response.");
}

}  // namespace trelm::menu
