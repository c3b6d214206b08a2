/*
 * Gives decisions and rule sources their printed names and sorts sources into user and shared
 * groups. The two String switches have no default label, which lets a compiler warn about an
 * enumerator without a name; the return after each covers numbers cast from outside the enum.
 */
#include "route/decision.h"

namespace trelm::route {

std::string_view String(Decision decision) {
  switch (decision) {
    case Decision::Direct: return "direct";
    case Decision::Proxy: return "proxy";
    case Decision::Block: return "block";
    case Decision::NeedResolve: return "need-resolve";
    case Decision::Via: return "via";
  }
  return "unknown";
}

std::string_view String(Source source) {
  switch (source) {
    case Source::Default: return "default";
    case Source::UserProxy: return "user_proxy";
    case Source::UserDirect: return "user_direct";
    case Source::ChinaDomain: return "china_domain";
    case Source::UserProxyIP: return "user_proxy_ip";
    case Source::UserDirectIP: return "user_direct_ip";
    case Source::Private: return "private";
    case Source::ChinaCIDR: return "china_cidr";
    case Source::SplitDNS: return "split_dns";
    case Source::UserEgress: return "user_egress";
    case Source::Server: return "server";
    case Source::SharedProxy: return "shared_proxy";
    case Source::SharedDirect: return "shared_direct";
    case Source::SharedProxyIP: return "shared_proxy_ip";
    case Source::SharedDirectIP: return "shared_direct_ip";
  }
  // Such a value prints like a real Default, so the text cannot tell them apart.
  return "default";
}

// Private, Server and the China sources belong to neither group. A new enumerator counts as false
// in both until it is listed.
bool IsUserRule(Source source) {
  switch (source) {
    case Source::UserProxy:
    case Source::UserDirect:
    case Source::UserProxyIP:
    case Source::UserDirectIP:
    case Source::UserEgress:
      return true;
    default:
      return false;
  }
}

bool IsSharedRule(Source source) {
  switch (source) {
    case Source::SharedProxy:
    case Source::SharedDirect:
    case Source::SharedProxyIP:
    case Source::SharedDirectIP:
      return true;
    default:
      return false;
  }
}

}  // namespace trelm::route
