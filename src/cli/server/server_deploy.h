// `trelm server deploy <user@host>`: installs a trelm server onto a Linux host over ssh, the
// password (when given) reaching ssh only through the askpass hand-off and sudo only on its
// standard input; the new server then joins this machine's list or its local configuration.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/release/update.h"
#include "cli/remote/ssh_runner.h"
#include "cli/shared/parser.h"
#include "deploy/run.h"
#include "guardianapi/requests.h"
#include "releasemanifest/releasemanifest.h"

namespace trelm::cli {

inline constexpr std::string_view kDeployUsage =
    "usage: trelm server deploy <user@host>   (host may also be an alias from your ssh_config)";

struct deployOptions {
  std::string Host;
  std::string Protocol;
  std::string SNI;
  int Port = 0;
  bool Force = false;
  std::string Name;
  std::vector<std::string> SSHOptions;
  std::string Password;
};

using runFunc = std::function<deploy::RemoteOutput(const std::string& program, const std::vector<std::string>& args)>;
using runInputFunc = std::function<deploy::RemoteOutput(const std::string& input, const std::string& program,
                                                        const std::vector<std::string>& args)>;

struct deployDeps {
  runFunc run;
  runInputFunc runInput;
  std::function<void(std::string_view step)> step;
  std::function<void(std::string_view line)> out;
  bool hasTTY = false;
  // A verified local executable for the architecture (the upload route).
  std::function<base::Result<std::string>(const std::string& arch)> fetchBinary;
  // The host downloads and checks the executable into its private folder itself.
  std::function<base::Status(const std::string& arch, const deploy::RemoteRunner& run, const std::string& dir)>
      remoteFetch;
  std::function<base::Status(const std::string& links)> writeLocalConfig;
  std::function<void(const deploy::Result&)> onResult;
};

// The first line, without its line ending; "the password is empty" for none.
base::Result<std::string> readPasswordLine(std::istream& in);

// The main link and the one after "--udp" of the combined text.
std::pair<std::string, std::string> splitDeployedLink(std::string_view links);

// The host part of an SSH target: the text after its last "@".
std::string deployAddress(std::string_view target);

base::Status runServerDeploy(const deployOptions& options, const deployDeps& deps);

// How the command-line form reaches this machine once the server runs.
struct localConfigDeps {
  bool root = false;
  // Adds the server to the Guardian's list and says so.
  std::function<base::Status(std::string_view name, std::string_view main, std::string_view udp)> addToList;
  std::function<base::Result<std::string>()> ownExecutable;
  // Runs this executable with `args` on this terminal.
  std::function<base::Status(const std::string& self, const std::vector<std::string>& args)> runSetup;
  // Names the one server of the configuration `setup` just wrote.
  std::function<base::Status(std::string_view name)> nameServer;
  std::ostream* out = nullptr;
};

// The links joined to the Guardian's list under `name`, or else written into this machine's
// configuration by `setup` (as root), or else the setup line to run.
base::Status applyDeployedLink(std::string_view links, std::string_view name, const localConfigDeps& deps);

// The release route of a deployment: the host's own download, or a verified local copy.
base::Result<releasemanifest::Asset> linuxAssetFor(const releasemanifest::Manifest& manifest, std::string_view arch);
base::Status verifyAssetBytes(std::string_view data, const releasemanifest::Asset& asset);
// The asset of `arch` downloaded from `site`, checked, and its executable written as "trelm"
// (0755) in a fresh folder; the path of that file.
base::Result<std::string> buildLinuxBinary(
    const releaseSite& site, const releasemanifest::Manifest& manifest, std::string_view arch, std::string_view tag,
    const std::function<base::Result<std::string>(const std::string& url)>& download);

struct verifiedRelease {
  std::string tag;
  releasemanifest::Manifest manifest;
};

// The latest tag and its manifest, verified, from `site`.
base::Result<verifiedRelease> lookupVerifiedRelease(const base::Context& ctx, const releaseSite& site);

// A deployment's release as this machine looks it up: once, whichever route asks first, so
// the upload after a failed download on the host reuses what was found.
class deployRelease {
 public:
  using lookupFunc = std::function<base::Result<verifiedRelease>(const releaseSite&)>;
  using downloadFunc = std::function<base::Result<std::string>(const releaseSite&, const std::string& url)>;

  deployRelease(releaseSite site, lookupFunc lookup, downloadFunc download)
      : site_(std::move(site)), lookup_(std::move(lookup)), download_(std::move(download)) {}

  const releaseSite& site() const { return site_; }
  // Every failure is marked deploy::ErrReleaseLookup; one to reach the site says so and what
  // to do about it, in one line.
  const base::Result<verifiedRelease>& Latest();
  base::Result<std::string> Download(const std::string& url) const { return download_(site_, url); }

 private:
  releaseSite site_;
  lookupFunc lookup_;
  downloadFunc download_;
  std::optional<base::Result<verifiedRelease>> outcome_;
};

// This build's release site, with the time-outs of a deployment.
deployRelease builtDeployRelease(const base::Context& ctx);

base::Status remoteFetchBinary(deployRelease& release, const std::string& arch, const deploy::RemoteRunner& run,
                               const std::string& dir, const std::function<void(std::string_view)>& progress);
base::Result<std::string> fetchLinuxBinary(deployRelease& release, const std::string& arch);
// Both routes of `deps` from the one release; `progress` is told what the host fetches.
void useRelease(deployDeps& deps, deployRelease& release, std::function<void(std::string_view)> progress);

// What the menu's mode needs of the Guardian's client.
class deployLister {
 public:
  virtual ~deployLister() = default;
  virtual base::Status AddServer(const base::Context& ctx, std::string_view name, std::string_view link,
                                 std::string_view udp) = 0;
  virtual base::Result<guardianapi::ServerListResponse> ListServers(const base::Context& ctx) = 0;
  virtual base::Result<guardianapi::ServerListResponse> ProbeServers(const base::Context& ctx,
                                                                     std::size_t count) = 0;
  virtual base::Status ReplaceServer(const base::Context& ctx, std::string_view name, std::string_view link,
                                     std::string_view udp) = 0;
};

inline const base::Sentinel errDeployNotSetUp{"trelm is not set up on this machine yet"};

struct recordedServer {
  std::string Name;
  std::string Host;
  bool Replaced = false;
  bool Current = false;
  std::optional<guardianapi::ProbeReport> Probe;
};

struct deployEvent {
  std::string Event;
  std::string Step;
  std::string Name;
  std::string Host;
  bool Added = false;
  bool Replaced = false;
  bool Reused = false;
  bool Current = false;
  std::optional<guardianapi::ProbeReport> Probe;
  bool NotSetUp = false;
  std::string Link;
  std::string UDP;
  std::string PhoneLink;
  std::string Code;
  std::string Detail;
};

// One compact JSON line with "<", ">" and "&" escaped, ending in a line feed.
std::string deployEventLine(const deployEvent& event);

base::Result<recordedServer> recordDeployedServer(const base::Context& ctx, deployLister& lister,
                                                  std::string_view wanted, std::string_view main, bool reuse,
                                                  std::string_view udp, std::string_view typed_address);

base::Status runDeployForMenu(const base::Context& ctx, const deployOptions& options, deployDeps deps,
                              deployLister& lister, const std::function<void(const deployEvent&)>& emit);

// "known_hosts" in the folder "trelm" (0700) of the user's application-support folder.
base::Result<std::string> deployKnownHostsPath();
void forgetDeployHostKey(const std::string& known_hosts, std::string_view target, int ssh_port,
                         const runFunc& run);

base::Status serverDeployAction(Invocation& inv);

}  // namespace trelm::cli
