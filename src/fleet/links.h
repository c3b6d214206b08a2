// A member's credential placed into a fleet server's links, and an administrator's own
// credential taken out of one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "fleet/records.h"

namespace trelm::fleet {

struct MemberLinkPair {
  std::string link;
  std::string udp;  // empty when the server has no UDP link
};

// The server's vless:// link with the member's UUID as its user, and its hysteria2:// link
// (when it has one) with the member's Hysteria2 password; everything else as written.
// Errors: "unparseable link", "unsupported link scheme", "server link is not vless://",
// "member credential has no uuid", "server udp link is not hysteria2://", "member
// credential has no hysteria2 password".
base::Result<MemberLinkPair> MemberLinks(const Server& server, const Credential& credential);

// The link without its user information ("unparseable link", "unsupported link scheme").
base::Result<std::string> StripCredential(std::string_view link);

}  // namespace trelm::fleet
