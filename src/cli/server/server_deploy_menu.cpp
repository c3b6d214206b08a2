// The menu's form of `server deploy`: one JSON event per step, the new server recorded in the
// Guardian's list by the command itself, and a known-hosts file of its own.
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "cli/server/server_deploy.h"
#include "config/config.h"
#include "deploy/classify.h"
#include "guardianapi/client.h"
#include "setup/links.h"
#include "trelmlink/phone.h"

namespace trelm::cli {
namespace {

namespace json = base::json;

// A single budget for the whole recording: listing, adding or replacing, and probing share these
// 90 seconds. The ssh work before it does not count against them.
constexpr auto kRecordBudget = std::chrono::seconds(90);
// With the base name "box" the names tried are "box", "box-2" and so on to "box-9", nine attempts
// in all. The final error of addUnderFreeName spells out the 9 itself, so both must change
// together.
constexpr int kLastNameSuffix = 9;

// Yields "" when the failure is no HTTPError, so comparing the result with a particular code is
// simply false for transport failures.
std::string guardianCode(const base::Error& err) {
  const auto* refused = base::As<guardianapi::HTTPError>(err);
  return refused == nullptr ? "" : refused->Code;
}

// Only a Guardian that cannot be reached at all means this machine is not set up.
bool guardianUnreachable(const base::Error& err) { return base::As<guardianapi::UnavailableError>(err) != nullptr; }

// Leaves it to the Guardian to say whether a name is free: each candidate is tried with AddServer,
// and record.Name is set only once one was accepted.
base::Status addUnderFreeName(const base::Context& ctx, deployLister& lister, const std::string& base_name,
                              std::string_view main, std::string_view udp, recordedServer& record) {
  // Checked once, before the first request. Suffixed names go to AddServer without this check.
  if (auto valid = config::ValidateServerName(base_name); !valid) return base::Fail(valid.error());
  for (int n = 1; n <= kLastNameSuffix; ++n) {
    const std::string name = n == 1 ? base_name : fmt::format("{}-{}", base_name, n);
    base::Status added = lister.AddServer(ctx, name, main, udp);
    if (added) {
      record.Name = name;
      return base::Ok();
    }
    // Only a name clash is worth another suffix; every other refusal ends the search with its own
    // error.
    if (guardianCode(added.error()) != "servers_name_exists") return base::Fail(added.error());
  }
  return base::Fail(base::Errorf("the names {} … {}-9 are all taken", base_name, base_name));
}

// The lister with a call before each probe.
class probeAnnouncer : public deployLister {
 public:
  // The inner lister is held by reference and must outlive this object.
  probeAnnouncer(deployLister& inner, std::function<void()> before_probe)
      : inner_(inner), before_probe_(std::move(before_probe)) {}
  base::Status AddServer(const base::Context& ctx, std::string_view name, std::string_view link,
                         std::string_view udp) override {
    return inner_.AddServer(ctx, name, link, udp);
  }
  base::Result<guardianapi::ServerListResponse> ListServers(const base::Context& ctx) override {
    return inner_.ListServers(ctx);
  }
  // The callback runs before the request, so the listener hears of the probe while it is still
  // under way, not after it.
  base::Result<guardianapi::ServerListResponse> ProbeServers(const base::Context& ctx, std::size_t count) override {
    before_probe_();
    return inner_.ProbeServers(ctx, count);
  }
  base::Status ReplaceServer(const base::Context& ctx, std::string_view name, std::string_view link,
                             std::string_view udp) override {
    return inner_.ReplaceServer(ctx, name, link, udp);
  }

 private:
  deployLister& inner_;
  std::function<void()> before_probe_;
};

}  // namespace

// "event" and "added" are written in every line, while the other keys are left out when empty or
// false. A step "add" thus carries just event, step and added=false, and a reader must take a
// missing key as empty.
std::string deployEventLine(const deployEvent& event) {
  json::Object out;
  out.Add("event", event.Event);
  out.AddOmitEmpty("step", event.Step).AddOmitEmpty("name", event.Name).AddOmitEmpty("host", event.Host);
  out.Add("added", event.Added);
  out.AddOmitEmpty("replaced", event.Replaced).AddOmitEmpty("reused", event.Reused);
  out.AddOmitEmpty("current", event.Current);
  if (event.Probe) out.Add("probe", guardianapi::ToJson(*event.Probe));
  out.AddOmitEmpty("not_set_up", event.NotSetUp)
      .AddOmitEmpty("link", event.Link)
      .AddOmitEmpty("udp", event.UDP)
      .AddOmitEmpty("phone_link", event.PhoneLink)
      .AddOmitEmpty("code", event.Code)
      .AddOmitEmpty("detail", event.Detail);
  auto encoded = json::Encode(out, {.escape_html = true, .trailing_newline = true});
  // If encoding fails the reader still gets one complete JSON line, of the error kind.
  return encoded ? *encoded : std::string("{\"event\":\"error\",\"added\":false}\n");
}

// Looks for a listed entry to keep or replace, adds a new one if none was taken over, then probes.
// Once the entry is recorded, a failed probe does not turn the result into an error.
base::Result<recordedServer> recordDeployedServer(const base::Context& ctx, deployLister& lister,
                                                  std::string_view wanted, std::string_view main, bool reuse,
                                                  std::string_view udp, std::string_view typed_address) {
  const std::optional<std::string> host = setup::LinkHost(main);
  if (!host) return base::Fail(base::Error("the server's link does not name a host"));
  auto listed = lister.ListServers(ctx);
  if (!listed) {
    // The sentinel lets runDeployForMenu tell this case from other listing failures, which stay
    // errors.
    if (guardianUnreachable(listed.error())) {
      return base::Fail(base::Errorf("{}: {}", base::Error(errDeployNotSetUp), listed.error().message())
                            .WithSentinel(errDeployNotSetUp));
    }
    return base::Fail(listed.error());
  }
  recordedServer record{.Host = *host};
  const std::string_view wanted_name = base::TrimSpace(wanted);
  const bool same_machine = base::EqualFold(base::TrimSpace(typed_address), *host);
  for (const guardianapi::ServerEntry& entry : listed->Servers) {
    // With a wanted name, host and name must both match; without one, the first entry of the host
    // is taken.
    if (!same_machine || entry.Host != *host || (!wanted_name.empty() && entry.Name != wanted_name)) continue;
    // A reused server keeps its entry as it stands: no ReplaceServer, and Replaced stays false.
    if (reuse) {
      record.Name = entry.Name;
      record.Current = entry.Current;
      break;
    }
    base::Status replaced = lister.ReplaceServer(ctx, entry.Name, main, udp);
    // This refusal is not fatal. record.Name is still empty after the break, so the code below
    // adds the server under a free name, for example "box-2" beside the old "box".
    if (!replaced && guardianCode(replaced.error()) == "requires_menu_or_root") break;
    if (!replaced) return base::Fail(replaced.error());
    record.Name = entry.Name;
    record.Replaced = true;
    record.Current = entry.Current;
    break;
  }
  if (record.Name.empty()) {
    const std::string base_name = wanted_name.empty() ? *host : std::string(wanted_name);
    if (auto added = addUnderFreeName(ctx, lister, base_name, main, udp, record); !added) {
      return base::Fail(added.error());
    }
  }
  // One more than the list held before, to make room for a server just added: 3 listed entries
  // give a count of 4. On failure Probe stays unset.
  if (auto probed = lister.ProbeServers(ctx, listed->Servers.size() + 1)) {
    for (const guardianapi::ServerEntry& entry : probed->Servers) {
      if (entry.Name == record.Name) record.Probe = entry.Probe;
    }
  }
  return record;
}

// Replaces the output hooks in its own copy of deps and turns them into events, closing with one
// "done" or one "error". The hooks capture locals by reference, so they must not be called after
// this function returns.
base::Status runDeployForMenu(const base::Context& ctx, const deployOptions& options, deployDeps deps,
                              deployLister& lister, const std::function<void(const deployEvent&)>& emit) {
  std::mutex send_mu;
  // emit runs with the lock held, so its calls never overlap. It must not lead back into send,
  // since std::mutex is not recursive.
  auto send = [&](const deployEvent& event) {
    std::lock_guard lock(send_mu);
    emit(event);
  };
  bool reused = false;
  deployEvent done{.Event = "done"};
  deps.out = [](std::string_view) {};
  deps.step = [&](std::string_view step) { send({.Event = "step", .Step = std::string(step)}); };
  // writeLocalConfig reads this flag, so the result has to be reported before the links are;
  // otherwise a reused server would be recorded as a new one.
  deps.onResult = [&](const deploy::Result& result) { reused = result.Reused; };
  deps.writeLocalConfig = [&](const std::string& links) -> base::Status {
    const auto [main, udp] = splitDeployedLink(links);
    send({.Event = "step", .Step = "add"});
    auto [bounded, cancel] = base::WithTimeout(ctx, kRecordBudget);
    // The probe runs inside the recording; the menu hears "test" as it starts.
    probeAnnouncer noticing(lister, [&] { send({.Event = "step", .Step = "test"}); });
    auto record = recordDeployedServer(bounded, noticing, options.Name, main, reused, udp, deployAddress(options.Host));
    cancel();
    // Filled in before the outcome is examined, so that "done" carries the links even when there
    // is no list to add them to.
    done.Host = setup::LinkHost(main).value_or("");
    done.Link = main;
    done.UDP = udp;
    done.PhoneLink = trelmlink::PhoneBundle(main, udp);
    done.Reused = reused;
    // The server itself is running, so a machine without a Guardian counts as success, with Added
    // left false.
    if (!record && base::Is(record.error(), errDeployNotSetUp)) {
      done.NotSetUp = true;
      return base::Ok();
    }
    if (!record) return base::Fail(base::Errorf("adding it to your server list: {}", record.error()));
    done.Added = true;
    done.Name = record->Name;
    done.Host = record->Host;
    done.Replaced = record->Replaced;
    done.Current = record->Current;
    done.Probe = record->Probe;
    return base::Ok();
  };
  base::Status ran = runServerDeploy(options, deps);
  if (!ran) {
    // The code is derived from the message text, so rewording an error can change what the menu is
    // told.
    send({.Event = "error", .Code = deploy::Classify(ran.error().message()), .Detail = ran.error().message()});
    return ran;
  }
  send(done);
  return base::Ok();
}

// Creates the folder but not the file; the path may name a file that does not exist yet.
base::Result<std::string> deployKnownHostsPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Fail(base::Error("the user's home folder is unknown (HOME is not set)"));
  }
  const std::filesystem::path dir = std::filesystem::path(home) / "Library/Application Support/trelm";
  std::error_code failed;
  std::filesystem::create_directories(dir, failed);
  if (failed) return base::Fail(base::Errorf("creating {}: {}", dir.string(), failed.message()));
  // Set explicitly because create_directories leaves the mode of an existing folder alone and
  // applies the umask to a new one.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, failed);
  if (failed) return base::Fail(base::Errorf("chmod {}: {}", dir.string(), failed.message()));
  return (dir / "known_hosts").string();
}

void forgetDeployHostKey(const std::string& known_hosts, std::string_view target, int ssh_port, const runFunc& run) {
  const std::string host = deployAddress(target);
  std::vector<std::string> names = {host};
  if (ssh_port > 0 && ssh_port != 22) names.push_back(fmt::format("[{}]:{}", host, ssh_port));
  for (const std::string& name : names) run("ssh-keygen", {"-R", name, "-f", known_hosts});
  // ssh-keygen -R keeps the former contents in a ".old" file, which would still hold the forgotten
  // key.
  std::error_code ignored;
  std::filesystem::remove(known_hosts + ".old", ignored);
}

}  // namespace trelm::cli
