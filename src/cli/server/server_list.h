// `trelm server list`: the servers as the Guardian sees them (which one the configuration
// selects, which one traffic really leaves through, latency when asked), or what the
// configuration alone says when the Guardian does not answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "guardianapi/requests.h"

namespace trelm::cli {

struct serverListView {
  std::vector<guardianapi::ServerEntry> entries;
  std::string current;    // selected in the configuration
  std::string running;    // what the running tunnel uses; empty when not known
  bool degraded = false;  // read from the configuration: the Guardian did not answer
  std::string unanswered;  // why the Guardian gave no list, as one line; empty when not known
  bool tested = false;    // latency was measured
  std::optional<guardianapi::ServerEntry> single;  // a configuration without a list
  std::string config_path;
};

// From the Guardian on `socket` (a measured list with `test`), else from the configuration.
serverListView gatherServerList(const base::Context& ctx, const std::string& socket,
                                const std::string& config_path, bool test);

// The one server of a configuration without a list, marked current; none when the file
// cannot be read or parsed or its link has no host.
std::optional<guardianapi::ServerEntry> singleServerFromConfig(const std::string& config_path);

std::string renderServerList(const serverListView& view);
std::string renderNoServerList(const serverListView& view);
// The latency and the peak rate of one entry, as its line ends.
std::string serverMetrics(const guardianapi::ServerEntry& entry);

// `text` followed by spaces up to `width` characters (UTF-8 code points, not bytes).
std::string padToWidth(std::string_view text, std::size_t width);

}  // namespace trelm::cli
