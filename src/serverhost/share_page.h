// The loopback share page of `server ui`: one link per person, shown again or revoked through
// the same share operations as the user commands. Every route answers only requests whose
// Host is a loopback listen address, so a page of another site that a browser was made to
// reach under a rebound name can neither list nor change the shares; the routes that reveal
// or change a credential also want the page's own Origin.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"
#include "serverhost/share_ops.h"
#include "serverhost/shares.h"

namespace trelm::serverhost {

inline constexpr std::size_t kSharePageMaxBody = 64 << 10;

struct sharePage {
  std::string host;  // put into brook links
  std::string shares_dir;
  std::string config_path = std::string(kServerConfigPath);
  shareDeps deps;
  serviceStateQuery state;
};

// "host:port" with localhost or a loopback address as its host.
bool isLoopbackListen(std::string_view listen);

struct pageData {
  std::string Host;
  bool NeedsHost = false;
  bool CanCreate = false;
  bool NeedsReplayHost = false;
};
std::string sharePageHTML(const pageData& data);

base::http::Response handleSharePage(const sharePage& page, const base::http::Request& request);

}  // namespace trelm::serverhost
