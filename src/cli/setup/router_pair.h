// `trelm router pair`: a one-time code, asked of the Guardian of a machine in router mode,
// that a phone enters to pair as the router's manager or as a viewer.
#pragma once

#include <functional>
#include <iosfwd>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "guardianapi/requests.h"

namespace trelm::cli {

// (context, role) -> the pairing, as the Guardian client's RouterPair gives it.
using routerPairer = std::function<base::Result<guardianapi::RouterConsolePair>(
    const base::Context&, std::string_view)>;

base::Status runRouterPair(const base::Context& ctx, const routerPairer& pair, bool viewer,
                           std::ostream& out);

base::Error routerPairError(const base::Error& err);

// A six-character code as "abc def"; any other unchanged.
std::string spacedPairingCode(std::string_view code);

}  // namespace trelm::cli
