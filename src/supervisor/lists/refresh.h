// The background refresh of the two China lists: download fresh copies through the
// tunnel, accept them only when they read as lists, replace both files, rebuild the
// router from them and hand it to the dialer, so new connections follow the new lists.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "route/router.h"
#include "socks5/credentials.h"
#include "supervisor/dns/http_get.h"

namespace trelm::supervisor {

inline constexpr std::string_view kChinaDomainFile = "china_domain.txt";
inline constexpr std::string_view kChinaCIDR4File = "china_cidr4.txt";

// Where the two lists are downloaded from.
struct ListSources {
  std::string domain =
      "https://raw.githubusercontent.com/Loyalsoldier/v2ray-rules-dat/release/china-list.txt";
  std::string cidr4 = "https://raw.githubusercontent.com/17mon/china_ip_list/master/"
                      "china_ip_list.txt";
};

// A downloaded list larger than this is refused.
inline constexpr std::size_t kMaxListBytes = std::size_t{32} << 20;
// A prefix shorter than this would send a large part of the internet direct.
inline constexpr int kShortestChinaPrefix = 8;

using RefreshAction = std::function<base::Status(const base::Context&)>;

// The worker: waits until `healthy`, refreshes once, then refreshes on every tick of
// `interval` while healthy (skipping unhealthy ticks). Ends with the context. Waits run
// on the context's clock.
void refreshLoop(const base::Context& ctx, base::Duration interval,
                 const std::function<bool()>& healthy, const RefreshAction& refresh);

// Asks every 2 s until healthy (true) or the context ends (false).
bool waitHealthy(const base::Context& ctx, const std::function<bool()>& healthy);

// One refresh, logged as "the china list was refreshed and hot-reloaded" or "the list
// refresh failed (the old list is kept): %v"; the outcome is returned too.
base::Status runRefresh(const base::Context& ctx, const RefreshAction& refresh);

// GET of one list: a transport error unchanged, "HTTP %d" for another status than 200,
// the body otherwise (refused above kMaxListBytes).
base::Result<std::string> httpGet(const base::Context& ctx, const HTTPGetter& client,
                                  const std::string& address);

// Why a downloaded list is not one: empty (no entry), a line that is not a domain (resp.
// an IPv4 prefix), a domain of a single label (a whole top-level domain), a prefix shorter
// than /8. Blank lines and "#" comments are skipped.
base::Status checkDomainList(std::string_view file, std::string_view text);
base::Status checkCIDR4List(std::string_view file, std::string_view text);

// What list files held before they were replaced, so that a step failing afterwards can
// put them back: Restore rewrites the old bytes and removes a file that did not exist.
struct ReplacedLists {
  struct Previous {
    std::string path;
    std::optional<std::string> bytes;
  };
  std::vector<Previous> previous;
  void Restore() const;
};

// Downloads both lists into memory ("fetching %s: %w" with the file name), checks both,
// and only then replaces "china_domain.txt" and "china_cidr4.txt" in data_dir; when the
// second replacement fails the first file gets its old bytes back.
base::Result<ReplacedLists> fetchLists(const base::Context& ctx, const HTTPGetter& client,
                                       const std::string& data_dir,
                                       const ListSources& sources = {});

// fetchLists, then `rebuild` of the router from the new files and `install` of it. When
// the rebuild fails, the files get their old bytes back, so that the files always match
// the router that runs.
base::Status refreshLists(const base::Context& ctx, const HTTPGetter& client,
                          const std::string& data_dir, const ListSources& sources,
                          const std::function<base::Result<route::Router>()>& rebuild,
                          const std::function<void(std::shared_ptr<const route::Router>)>& install);

// Replaces path (0644) through a temporary file beside it and a rename; no flush.
base::Status atomicWriteFile(const std::string& path, std::string_view bytes);

// The file trimmed and split at newlines; unreadable gives none.
std::vector<std::string> readListFile(const std::string& path);

// The router of the configuration and the two list files, GlobalProxy set to `global`.
base::Result<route::Router> rebuildRouterFromFiles(const config::Config& config,
                                                   const std::string& domain_path,
                                                   const std::string& cidr_path, bool global);

// The refresh action of a running Core, each run: both sources must be "https://"
// addresses ("the list source %q is not an HTTPS address"); a SOCKS5 client (10 s to connect) to
// the current main tunnel's SOCKS address, an HTTP client through it (60 s), fetchLists
// into data_dir, then `rebuild` and `install` of the new router.
struct ListRefreshSetup {
  std::function<std::string()> socks_addr;
  std::function<std::optional<socks5::Credentials>()> socks_auth;  // none when empty
  std::string data_dir;
  ListSources sources;
  std::function<base::Result<route::Router>()> rebuild;
  std::function<void(std::shared_ptr<const route::Router>)> install;
  // Certificate authorities for the list sources; empty trusts the system's store.
  std::string ca_file;
};
RefreshAction newListRefreshAction(ListRefreshSetup setup);

}  // namespace trelm::supervisor
