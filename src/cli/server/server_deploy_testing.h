// Test helpers for the deploy command: the Guardian's server list and the ssh and scp runs as
// the command sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "cli/server/server_deploy.h"
#include "guardianapi/client.h"

namespace trelm::cli {

// The detail carries the status and code that a caller can test for, while the message is what a
// user would read. The default of 409 suits a name that is already taken.
inline base::Error Refused(const char* code, int status = 409) {
  return base::Error(fmt::format("Guardian refused: {}", code))
      .WithDetail(guardianapi::HTTPError{.Message = "refused", .Status = status, .Code = code});
}

// The Guardian's server list as the recording sees it.
class FakeLister : public deployLister {
 public:
  // The call is logged before it is judged, so refused attempts show in calls too. A taken name is
  // refused ahead of add_error, and a success puts the server in the list, where later calls meet
  // it.
  base::Status AddServer(const base::Context&, std::string_view name, std::string_view link,
                         std::string_view) override {
    calls.push_back(fmt::format("add {}", name));
    for (const auto& entry : list.Servers) {
      if (entry.Name == name) return base::Fail(Refused("servers_name_exists"));
    }
    if (add_error) return base::Fail(*add_error);
    list.Servers.push_back({.Name = std::string(name), .Host = std::string(*setup_host(link))});
    return base::Ok();
  }
  base::Result<guardianapi::ServerListResponse> ListServers(const base::Context&) override {
    calls.push_back("list");
    if (list_error) return base::Fail(*list_error);
    return list;
  }
  // Marks a copy, so the stored list gets no probe results and a later ListServers does not show
  // them.
  base::Result<guardianapi::ServerListResponse> ProbeServers(const base::Context&, std::size_t) override {
    calls.push_back("probe");
    guardianapi::ServerListResponse probed = list;
    for (auto& entry : probed.Servers) entry.Probe = guardianapi::ProbeReport{.Measured = true, .Reachable = true};
    return probed;
  }
  // Success leaves the list as it is, and a name that is not in it is accepted, so a test has to
  // judge a replacement by calls.
  base::Status ReplaceServer(const base::Context&, std::string_view name, std::string_view, std::string_view) override {
    calls.push_back(fmt::format("replace {}", name));
    if (replace_error) return base::Fail(*replace_error);
    return base::Ok();
  }

  static std::optional<std::string> setup_host(std::string_view link) {
    const auto at = link.find("@");
    const auto colon = link.rfind(':');
    return std::string(link.substr(at + 1, colon - at - 1));
  }

  guardianapi::ServerListResponse list;
  std::optional<base::Error> list_error;
  std::optional<base::Error> add_error;
  std::optional<base::Error> replace_error;
  std::vector<std::string> calls;
};

// ssh and scp as the command would run them, answered by a script of replies.
struct FakeRemote {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  // Runs parallel to calls, one element for each; nullopt means the command got no input, which
  // differs from empty input.
  std::vector<std::optional<std::string>> inputs;
  std::string install_output = "sudo trelm setup --udp 'trelm://u@203.0.113.9:443' 'trelm://m@203.0.113.9:443'\n";
  base::Status install_status = base::Ok();
  // Of the host's own download of the release.
  base::Status fetch_status = base::Ok();
  base::Status start_status = base::Ok();

  // The reply depends on the remote script, which is the last ssh argument, and the first match
  // wins: a script with both server install and server start gets the install reply. Other
  // scripts, and scp, succeed with no output.
  deploy::RemoteOutput Answer(const std::string& program, const std::vector<std::string>& args,
                              std::optional<std::string> input) {
    calls.emplace_back(program, args);
    inputs.push_back(std::move(input));
    if (program != "ssh") return {"", base::Ok()};
    const std::string& script = args.back();
    if (script == "id -u; uname -m") return {"0\nx86_64\n", base::Ok()};
    if (script.starts_with("mktemp")) return {"/tmp/trelm.deploy.Zz9\n", base::Ok()};
    if (script.find("server install") != std::string::npos) return {install_output, install_status};
    if (script.find("curl -fsSL") != std::string::npos) return {"", fetch_status};
    if (script.find("server start") != std::string::npos) return {"", start_status};
    return {"", base::Ok()};
  }

  deployDeps Deps() {
    deployDeps deps;
    deps.run = [this](const std::string& p, const std::vector<std::string>& a) { return Answer(p, a, std::nullopt); };
    deps.runInput = [this](const std::string& in, const std::string& p, const std::vector<std::string>& a) {
      return Answer(p, a, in);
    };
    deps.out = [](std::string_view) {};
    // A test that needs the upload path has to replace this.
    deps.fetchBinary = [](const std::string&) -> base::Result<std::string> {
      return base::Fail(base::Error("no local binary in this test"));
    };
    return deps;
  }
};

}  // namespace trelm::cli
