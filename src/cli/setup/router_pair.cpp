/*
 * Asks for a pairing through a caller-supplied function and prints the instructions for the phone,
 * or turns the failure into one sentence for the terminal. runRouterPair picks the role, calls the
 * function once and writes to the stream only after success. Failures go through routerPairError,
 * which looks at the details attached to the error and not at its text.
 */
#include "cli/setup/router_pair.h"

#include <fmt/format.h>

#include <ostream>

#include "guardianapi/client.h"

namespace trelm::cli {

std::string spacedPairingCode(std::string_view code) {
  // Six characters are split in the middle, "ab12cd" to "ab1 2cd"; the length check also keeps
  // substr(3) within range.
  if (code.size() != 6) return std::string(code);
  return fmt::format("{} {}", code.substr(0, 3), code.substr(3));
}

base::Error routerPairError(const base::Error& err) {
  if (const auto* http = base::As<guardianapi::HTTPError>(err)) {
    // A code that matches none of these falls through to the general message at the end, which
    // keeps the original error text.
    if (http->Code == "pair_busy") {
      return base::Error("another pairing is in progress; wait two minutes and try again");
    }
    if (http->Code == "pair_locked") {
      return base::Error("too many wrong codes were tried; pairing is locked for 10 minutes");
    }
    if (http->Code == "router_pair_unavailable") {
      return base::Error(
          "this machine is not running trelm in router mode, so there is nothing to pair with");
    }
    if (http->Code == "router_pair_requires_root") {
      return base::Error(
          "pairing gives an iPhone control of this router, so it needs root: run trelm router "
          "pair as root");
    }
  }
  // Told apart by the attached detail type, since no HTTP reply exists in this case.
  if (base::As<guardianapi::UnavailableError>(err) != nullptr) {
    return base::Error(
        "trelm's Guardian is not running on this machine (start it with the trelm service)");
  }
  // A Guardian that did not answer is already one line naming it and the next step.
  if (base::As<guardianapi::HTTPError>(err) == nullptr) return err;
  // Reached only by an HTTP error with a code not listed above.
  return base::Errorf("could not start pairing: {}", err);
}

base::Status runRouterPair(const base::Context& ctx, const routerPairer& pair, bool viewer,
                           std::ostream& out) {
  const std::string_view role = viewer ? "viewer" : "manager";
  auto paired = pair(ctx, role);
  // Returns before anything is written, so a failed pairing leaves the output empty.
  if (!paired) return base::Fail(routerPairError(paired.error()));
  // The whole-number division drops the remainder: 600 seconds print as 10 minutes and 119 as 1.
  out << fmt::format("Pairing code: {}  (valid for {} minutes, this one pairing only)\n",
                     spacedPairingCode(paired->Code), paired->ExpiresIn / 60)
      << "On your iPhone, join this router's Wi-Fi, open trelm, tap Pair This Router, and enter "
         "the code.\n"
      << fmt::format("The iPhone should show router ID {}.\n", paired->RouterID);
  // A viewer replaces nobody, so the warning about the previous manager is left out.
  if (!viewer) {
    out << "Pairing makes that iPhone this router's manager and replaces the manager paired "
           "before it.\n";
  }
  return base::Ok();
}

}  // namespace trelm::cli
