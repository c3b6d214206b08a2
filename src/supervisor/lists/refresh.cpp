/*
 * Keeps a domain list and an IPv4 prefix list on disk up to date and installs a router built from
 * them. refreshLoop waits for health and then repeats the action made by newListRefreshAction.
 * That action downloads both lists through the SOCKS proxy, checks them, replaces the files,
 * rebuilds the router and installs it, in this order. When a later file or the rebuild fails, the
 * earlier files are put back, so that disk and running router keep matching.
 */
#include "supervisor/lists/refresh.h"

#include <filesystem>

#include "base/file.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "routerbuild/build.h"
#include "socks5/dialer.h"

namespace trelm::supervisor {

namespace {

constexpr std::chrono::seconds kHealthPoll{2};
constexpr std::chrono::seconds kSocksConnectTimeout{10};
constexpr std::chrono::seconds kListClientTimeout{60};

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Accepts one trailing dot, so "example.com." passes like "example.com". The limit of 253 applies
// without that dot, and a lone "." is left empty and fails.
bool IsDomain(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  // The `<=` gives an empty last label its turn: "a.." loses one dot above, and the remaining "a."
  // is read as "a" and then, at start 2 with size 2, as an empty label, which is refused.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsLabelChar(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

// Calls `check` on each entry (non-blank, not a "#" comment) with its line number; the
// first failure stops. An empty list fails too.
base::Status CheckEntries(std::string_view file, std::string_view text,
                          const std::function<base::Status(std::size_t, std::string_view)>& check) {
  std::size_t entries = 0;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    if (auto checked = check(number, line); !checked) {
      return base::Fail(base::Errorf("{} {}", file, checked.error()));
    }
    ++entries;
  }
  // Text with nothing but blanks and comments passes every check above, yet must not replace a
  // working list.
  if (entries == 0) return base::Fail(base::Errorf("{} is empty", file));
  return base::Ok();
}

std::string DataPath(const std::string& data_dir, std::string_view file) {
  return data_dir + "/" + std::string(file);
}

// `path` holds the source address the body is fetched from; the place on disk comes from `file`
// through DataPath.
struct Downloaded {
  std::string_view file;
  std::string path;
  std::string body;
};

}  // namespace

// Asks before it waits, so a healthy start returns at once. False means that the context's wait
// was cut short and the caller should stop.
bool waitHealthy(const base::Context& ctx, const std::function<bool()>& healthy) {
  while (!healthy()) {
    if (!ctx.Wait(kHealthPoll)) return false;
  }
  return true;
}

base::Status runRefresh(const base::Context& ctx, const RefreshAction& refresh) {
  base::Status done = refresh(ctx);
  if (!done) {
    base::Log("the list refresh failed (the old list is kept): {}", done.error());
  } else {
    base::Log("the china list was refreshed and hot-reloaded");
  }
  return done;
}

void refreshLoop(const base::Context& ctx, base::Duration interval,
                 const std::function<bool()>& healthy, const RefreshAction& refresh) {
  // The first refresh runs as soon as health is reached, without waiting an interval first.
  if (!waitHealthy(ctx, healthy)) return;
  (void)runRefresh(ctx, refresh);
  while (ctx.Wait(interval)) {
    // A turn that finds the tunnel unhealthy is skipped, not made up for: the next try comes one
    // interval later. A failed refresh is likewise tried again only then.
    if (healthy()) (void)runRefresh(ctx, refresh);
  }
}

base::Result<std::string> httpGet(const base::Context& ctx, const HTTPGetter& client,
                                  const std::string& address) {
  auto reply = client.Get(ctx, address);
  if (!reply) return base::Fail(reply.error());
  // Other success codes fail too: a 204 has no list and a 206 only a part of one.
  if (reply->status != 200) return base::Fail(base::Errorf("HTTP {}", reply->status));
  // A cut list could still pass the entry checks, for example when the cut falls at the end of a
  // line, so it has to be refused here.
  if (reply->truncated) {
    return base::Fail(base::Errorf("the list is larger than {} bytes", client.options().max_body));
  }
  return std::move(reply->body);
}

base::Status checkDomainList(std::string_view file, std::string_view text) {
  return CheckEntries(file, text, [](std::size_t number, std::string_view line) -> base::Status {
    if (!IsDomain(line)) {
      return base::Fail(base::Errorf("line {} is not a domain: {}", number, base::Quote(line)));
    }
    // An entry matches its name and every name below it: "com" would send all of ".com"
    // outside the tunnel.
    std::string_view name = line;
    // Without this, the dot in "com." would count as a separator and the whole top-level domain
    // would pass.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.find('.') == std::string_view::npos) {
      return base::Fail(base::Errorf("line {}: {} is a whole top-level domain and would send "
                                     "all of it direct",
                                     number, base::Quote(line)));
    }
    return base::Ok();
  });
}

base::Status checkCIDR4List(std::string_view file, std::string_view text) {
  return CheckEntries(file, text, [](std::size_t number, std::string_view line) -> base::Status {
    auto prefix = base::ParsePrefix(line);
    if (!prefix || !prefix->Addr().Is4()) {
      return base::Fail(base::Errorf("line {} is not an IPv4 prefix: {}", number, base::Quote(line)));
    }
    // Each bit less doubles the addresses covered: a /8 holds 16,777,216 and a /7 twice as many,
    // so one short entry could outweigh the rest of the list.
    if (prefix->Bits() < kShortestChinaPrefix) {
      return base::Fail(base::Errorf("line {}: {} is shorter than /{} and would send too much "
                                     "of the internet direct",
                                     number, line, kShortestChinaPrefix));
    }
    return base::Ok();
  });
}

base::Status atomicWriteFile(const std::string& path, std::string_view bytes) {
  return base::WriteFileAtomic(path, bytes, {.mode = 0644, .sync_file = false, .sync_dir = false});
}

// Best effort: errors are dropped, since the callers already have a failure to report. A file
// without previous bytes did not exist before and is removed again. With nothing replaced yet this
// does nothing.
void ReplacedLists::Restore() const {
  for (const Previous& file : previous) {
    if (file.bytes) {
      (void)atomicWriteFile(file.path, *file.bytes);
    } else {
      std::error_code ignored;
      std::filesystem::remove(file.path, ignored);
    }
  }
}

base::Result<ReplacedLists> fetchLists(const base::Context& ctx, const HTTPGetter& client,
                                       const std::string& data_dir, const ListSources& sources) {
  // The checks below use the positions, 0 for the domains and 1 for the prefixes, so the order
  // here must stay.
  Downloaded lists[] = {{kChinaDomainFile, sources.domain, {}}, {kChinaCIDR4File, sources.cidr4, {}}};
  // Both lists are fetched and checked before either file is touched, so a failed download or a
  // bad entry leaves the disk as it was.
  for (Downloaded& list : lists) {
    auto body = httpGet(ctx, client, list.path);
    if (!body) return base::Fail(base::Errorf("fetching {}: {}", list.file, body.error()));
    list.body = std::move(*body);
  }
  if (auto checked = checkDomainList(kChinaDomainFile, lists[0].body); !checked) {
    return base::Fail(checked.error());
  }
  if (auto checked = checkCIDR4List(kChinaCIDR4File, lists[1].body); !checked) {
    return base::Fail(checked.error());
  }

  ReplacedLists replaced;
  for (const Downloaded& list : lists) {
    const std::string path = DataPath(data_dir, list.file);
    auto old = base::ReadFile(path);
    std::error_code ignored;
    // A failed read has two meanings: a file that does not exist yet is fine and is recorded
    // without bytes, while one that exists but cannot be read stops the refresh.
    if (!old && std::filesystem::exists(path, ignored)) {
      // Bytes that cannot be read could not be put back either.
      replaced.Restore();
      return base::Fail(old.error());
    }
    if (auto written = atomicWriteFile(path, list.body); !written) {
      // Put back what was replaced, so the files on disk still match the running router.
      replaced.Restore();
      return base::Fail(written.error());
    }
    // Recorded only after its write succeeded. If the second write fails, Restore puts back the
    // first file and leaves the second alone.
    replaced.previous.push_back(
        {path, old ? std::optional<std::string>(std::move(*old)) : std::nullopt});
  }
  return replaced;
}

base::Status refreshLists(const base::Context& ctx, const HTTPGetter& client,
                          const std::string& data_dir, const ListSources& sources,
                          const std::function<base::Result<route::Router>()>& rebuild,
                          const std::function<void(std::shared_ptr<const route::Router>)>& install) {
  auto replaced = fetchLists(ctx, client, data_dir, sources);
  if (!replaced) return base::Fail(replaced.error());
  // rebuild is handed no lists, so the new files must be in place before it runs. If it fails, the
  // old files return and install is not called, which leaves the running router as it is.
  auto router = rebuild();
  if (!router) {
    replaced->Restore();
    return base::Fail(router.error());
  }
  install(std::make_shared<const route::Router>(std::move(*router)));
  return base::Ok();
}

// A file that cannot be read gives no lines, so a first start without lists still builds a router.
// Only the ends of the whole text are trimmed: "a\n\nb\n" gives "a", "" and "b", and comment lines
// are passed on as well.
std::vector<std::string> readListFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  std::string_view trimmed = base::TrimSpace(*text);
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(trimmed.substr(start));
      return lines;
    }
    lines.emplace_back(trimmed.substr(start, end - start));
    start = end + 1;
  }
}

base::Result<route::Router> rebuildRouterFromFiles(const config::Config& config,
                                                   const std::string& domain_path,
                                                   const std::string& cidr_path, bool global) {
  auto router = routerbuild::Build(config, readListFile(domain_path), readListFile(cidr_path));
  if (!router) return base::Fail(router.error());
  // Set from the argument after the build, while the router is still a plain value that can be
  // changed; refreshLists shares it as const.
  router->GlobalProxy = global;
  return router;
}

RefreshAction newListRefreshAction(ListRefreshSetup setup) {
  return [setup = std::move(setup)](const base::Context& ctx) -> base::Status {
    // The lists decide what leaves outside the tunnel: only an authenticated source counts.
    for (const std::string& source : {setup.sources.domain, setup.sources.cidr4}) {
      if (!base::ToLower(source).starts_with("https://")) {
        return base::Fail(base::Errorf("the list source {} is not an HTTPS address", base::Quote(source)));
      }
    }
    // The proxy's address and login are asked for on each run, so a change between two refreshes
    // is picked up. Without a socks_auth function no login is passed.
    auto socks = socks5::NewDialer(setup.socks_addr(), hostnet::DialOptions{.timeout = kSocksConnectTimeout},
                                   setup.socks_auth ? setup.socks_auth() : std::nullopt);
    if (!socks) return base::Fail(socks.error());
    // A body above max_body comes back marked as truncated, which httpGet turns into an error.
    HTTPGetter client(std::shared_ptr<const hostnet::ContextDialer>(std::move(*socks)),
                      HTTPGetOptions{.timeout = kListClientTimeout,
                                     .max_body = kMaxListBytes,
                                     .ca_file = setup.ca_file});
    return refreshLists(ctx, client, setup.data_dir, setup.sources, setup.rebuild, setup.install);
  };
}

}  // namespace trelm::supervisor
