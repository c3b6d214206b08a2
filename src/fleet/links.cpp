/*
 * Rewrites the user part of a server link and leaves the rest to the URL type: parse, check the
 * scheme, set or clear the user, print again. MemberLinks finishes with the main link before it
 * looks at the UDP one, so the first fault in that order is the one reported.
 */
#include "fleet/links.h"

#include "base/url.h"

namespace trelm::fleet {
namespace {

// Only the two kinds a fleet server shares; the scheme arrives in lower case.
base::Result<base::URL> parseKnown(std::string_view link) {
  auto url = base::ParseURL(link);
  if (!url) return base::Fail(base::Error("unparseable link"));
  if (url->scheme != "vless" && url->scheme != "hysteria2") {
    return base::Fail(base::Error("unsupported link scheme"));
  }
  return url;
}

std::string WithUser(base::URL url, const std::string& user) {
  // A whole new Userinfo takes the place of the old one, so a password already in the link does
  // not survive beside the new user name.
  url.user = base::Userinfo{.username = user};
  return url.String();
}

}  // namespace

base::Result<MemberLinkPair> MemberLinks(const Server& server, const Credential& credential) {
  auto main = parseKnown(server.link);
  if (!main) return base::Fail(main.error());
  if (main->scheme != "vless") return base::Fail(base::Error("server link is not vless://"));
  if (credential.uuid.empty()) return base::Fail(base::Error("member credential has no uuid"));
  MemberLinkPair links{.link = WithUser(std::move(*main), credential.uuid)};
  // Returning before the password check lets a member without one use a server that has no UDP
  // link.
  if (server.udp.empty()) return links;
  auto udp = parseKnown(server.udp);
  if (!udp) return base::Fail(udp.error());
  if (udp->scheme != "hysteria2") return base::Fail(base::Error("server udp link is not hysteria2://"));
  if (credential.hy2_password.empty()) {
    return base::Fail(base::Error("member credential has no hysteria2 password"));
  }
  links.udp = WithUser(std::move(*udp), credential.hy2_password);
  return links;
}

base::Result<std::string> StripCredential(std::string_view link) {
  auto url = parseKnown(link);
  if (!url) return base::Fail(url.error());
  url->user.reset();
  return url->String();
}

}  // namespace trelm::fleet
