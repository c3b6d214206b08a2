// `trelm dns`: the macOS system DNS of a network service, and the clean-up that gives back
// the servers saved before a takeover once trelm no longer runs. While the Guardian runs it
// manages DNS itself, so the clean-up refuses to touch it.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/dns_takeover.h"

namespace trelm::cli {

inline constexpr std::string_view kDNSOnRetired =
    "trelm dns on is retired: trelm takes over system DNS itself while protection is on. Turn "
    "protection on with trelm up";

// `state_hidden`: the saved original's folder may not be searched by this user, so whether it
// exists is not known.
std::string printDNSStatus(const install::DNSStatus& status, bool state_hidden = false);
// Whether this user cannot see whether the saved original exists.
bool dnsStateHidden(const install::DNSStatus& status);

// Whether anything answers on the Guardian's socket: only a failed connect counts as not
// running, an error reply is a running Guardian.
bool guardianAnswersForDNS(const base::Context& ctx, const std::string& socket);

// Restores the saved servers of `service` over `runner` from `state_path`, unless the
// Guardian answers on `socket`.
base::Status dnsOff(const base::Context& ctx, const std::string& socket,
                    install::DNSCommandRunner& runner, const std::string& state_path,
                    std::string_view service, std::ostream& out);

}  // namespace trelm::cli
