// `trelm egress`: named local SOCKS5 servers and the private prefixes handed to them, kept
// in the Guardian's settings. The listing says which of them answer right now.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardianapi/requests.h"

namespace trelm::cli {

// A plain TCP connection to a loopback SOCKS5 address within `limit`, closed at once. An
// address that is not loopback is refused without a packet sent.
base::Status dialLoopback(const std::string& address, base::Duration limit);

// Whether each address accepts a connection, all probed at the same time, so the whole
// listing takes one limit however many egresses there are.
std::vector<bool> probeListening(const std::vector<std::string>& addresses, base::Duration limit);

std::string renderEgressList(const std::vector<guardianapi::Egress>& egresses,
                             const std::map<std::string, bool, std::less<>>& alive);

base::Status listEgresses(const base::Context& ctx, const std::string& socket, std::ostream& out);

// The settings changes of egress add, route and rm; a usage error for a missing argument.
base::Status egressAdd(const base::Context& ctx, const std::string& socket,
                       const std::vector<std::string>& args, std::ostream& out);
base::Status egressRoute(const base::Context& ctx, const std::string& socket,
                         const std::vector<std::string>& args, std::ostream& out);
base::Status egressRemove(const base::Context& ctx, const std::string& socket,
                          const std::vector<std::string>& args, std::ostream& out);

}  // namespace trelm::cli
