/*
 * Gathers the configured servers into one serverListView and turns that view into the text the
 * user reads. gatherServerList asks the Guardian over its socket first; if that fails in any way,
 * degradedView fills the view from the config file and the reason is kept as a line of text. The
 * two renderers work from the view alone and do no reading of their own, so they can be called on
 * a view built by hand. renderServerList is meant for a view with entries, renderNoServerList for
 * one without.
 */
#include "cli/server/server_list.h"

#include <fmt/format.h>

#include <iostream>

#include "base/strings.h"
#include "base/utf8.h"
#include "cli/guardian/guardian_ask.h"
#include "cli/guardian/settings_request_error.h"
#include "cli/shared/human_age.h"
#include "cli/shared/output.h"
#include "guardianapi/client.h"
#include "setup/links.h"
#include "setup/servers.h"
#include "stats/status_text.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// Without a measurement the list is a quick read; a measured one waits for every probe.
constexpr base::Duration kListLimit = 5s;
constexpr base::Duration kTestedListLimit = 60s;

constexpr std::string_view kAddBackupHint =
    "\nTo add a backup server (your traffic stays where it is; the current one becomes the "
    "first entry of the list):\n  trelm server add '<trelm:// link>' --name <name>\nthen switch "
    "to it whenever you choose: trelm server use <name>\n";

// Counts code points so that padding is right for names outside ASCII: "东京" is six bytes but
// counts as 2. A byte that does not decode counts as one character and is stepped over, so broken
// UTF-8 cannot stall the loop.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    auto rune = base::DecodeRune(text);
    text.remove_prefix(rune ? rune->width : 1);
    ++count;
  }
  return count;
}

std::string hostText(const guardianapi::ServerEntry& entry) {
  std::string text = entry.Host.empty() ? "(no host could be parsed out of the link)" : entry.Host;
  // The UDP host is shown only when it differs from the main one: a.example with b.example gives
  // "a.example  UDP→b.example", while a.example twice gives just "a.example".
  if (!entry.UDPHost.empty() && entry.UDPHost != entry.Host) text += "  UDP→" + entry.UDPHost;
  return text;
}

// The result is a view into the probe's own error text or into `fallback`, so it must be used
// while both still exist.
std::string_view probeText(const guardianapi::ProbeReport& probe, std::string_view fallback) {
  return probe.Error.empty() ? fallback : std::string_view(probe.Error);
}

// Has three outcomes: an unreadable config gives neither entries nor a single server, a config
// without a list may give the single server, and a list gives entries. `running` stays empty in
// all of them, since the file cannot tell what the tunnel uses.
serverListView degradedView(const std::string& config_path) {
  serverListView view{.degraded = true, .config_path = config_path};
  auto listed = setup::ListServers(config_path);
  if (!listed) return view;
  if (listed->servers.empty()) {
    view.single = singleServerFromConfig(config_path);
    return view;
  }
  const std::string current(base::TrimSpace(listed->current));
  for (const auto& server : listed->servers) {
    // A link without a readable host keeps its entry with an empty host, which hostText later
    // turns into a message, so no configured server drops out of the list.
    guardianapi::ServerEntry entry{.Name = server.name,
                                   .Host = setup::LinkHost(server.link).value_or("")};
    if (!base::TrimSpace(server.udp).empty()) {
      entry.UDPHost = setup::LinkHost(server.udp).value_or("");
    }
    // Spaces and letter case are ignored on both sides, so a config that says " WORK " selects the
    // server named "work".
    entry.Current = base::EqualFold(base::TrimSpace(server.name), current);
    view.entries.push_back(std::move(entry));
  }
  view.current = listed->current;
  return view;
}

}  // namespace

// Text already at or over the width comes back whole, never cut: "tokyo" padded to 20 gets 15
// spaces, and a name of 25 characters gets none.
std::string padToWidth(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = characterCount(text); n < width; ++n) out += ' ';
  return out;
}

std::optional<guardianapi::ServerEntry> singleServerFromConfig(const std::string& config_path) {
  auto config = loadConfig(config_path);
  if (!config) return std::nullopt;
  auto host = setup::LinkHost(config->server);
  if (!host || host->empty()) return std::nullopt;
  // The entry has no name, because this form of config gives its server only as a link. The UDP
  // host is filled in below only when a UDP transport is set.
  guardianapi::ServerEntry entry{
      .Host = *host, .Port = setup::LinkPort(config->server), .Current = true};
  if (!base::TrimSpace(config->udp.transport).empty()) {
    entry.UDPHost = setup::LinkHost(config->udp.transport).value_or("");
  }
  return entry;
}

serverListView gatherServerList(const base::Context& ctx, const std::string& socket,
                                const std::string& config_path, bool test) {
  const base::Duration limit = test ? kTestedListLimit : kListLimit;
  // Progress is passed only for a measurement, which may take up to a minute, and goes to standard
  // error so that it does not mix with the list on standard output.
  auto reply = askGuardian<guardianapi::ServerListResponse>(
      ctx,
      guardianAsk{.socket = socket,
                  .what = test ? "measure the servers" : "list the servers",
                  .bound = limit,
                  .progress = test ? &std::cerr : nullptr},
      [&](const base::Context& bounded, const guardianapi::Client& client) {
        return test ? client.ProbeServers(bounded, 0) : client.ListServers(bounded);
      });
  // A missing socket, a refusal and a malformed reply all end here. `tested` stays false even if a
  // measurement was asked for, because none arrived.
  if (!reply) {
    serverListView view = degradedView(config_path);
    view.unanswered = settingsRequestError(reply.error()).message();
    return view;
  }
  // The caller's config path wins over the one the Guardian reports, which is used only when the
  // caller gave none.
  return serverListView{.entries = std::move(reply->Servers),
                        .current = reply->Current,
                        .running = reply->Running,
                        .tested = test,
                        .single = reply->CurrentServer,
                        .config_path = config_path.empty() ? reply->ConfigPath : config_path};
}

std::string serverMetrics(const guardianapi::ServerEntry& entry) {
  std::vector<std::string> parts;
  if (entry.Probe) {
    const auto& probe = *entry.Probe;
    // Measured is looked at before Reachable: an unmeasured probe also has Reachable false and
    // would otherwise be shown as "unreachable".
    if (!probe.Measured) {
      parts.emplace_back(probeText(probe, "not measured"));
    } else if (probe.Reachable) {
      parts.push_back(fmt::format("{} ms", probe.RTTMS));
    } else {
      parts.emplace_back(probeText(probe, "unreachable"));
    }
  }
  if (entry.PeakBPS > 0) {
    std::string peak = "peak " + stats::HumanBPS(entry.PeakBPS);
    // Only the age counts, so any moment serves as "now".
    const base::TimePoint peak_at{};
    const std::string age = humanAge(peak_at, peak_at + std::chrono::seconds(entry.PeakAgeSeconds));
    // humanAge gives no text for a recent peak, and then the separator is left out too: 600
    // seconds gives " · 10m ago", 119 seconds gives nothing.
    if (!age.empty()) peak += " · " + age;
    parts.push_back(std::move(peak));
  }
  return base::JoinStrings(parts, "   ");
}

std::string renderServerList(const serverListView& view) {
  const std::string running(base::TrimSpace(view.running));
  const std::string current(base::TrimSpace(view.current));
  // Without a known running server there is nothing to compare, so an empty name never counts as
  // diverged. Names differing only in case or outer spaces are the same server.
  const bool diverged = !running.empty() && !base::EqualFold(running, current);
  std::string out;
  if (running.empty()) {
    out +=
        "Configured servers (● = selected in the config; which one is actually running was "
        "not asked this time):\n";
  } else if (diverged) {
    out += "Configured servers (● = traffic leaves here right now, ○ = selected in the config):\n";
  } else {
    out += "Configured servers (● = in use):\n";
  }
  for (const auto& entry : view.entries) {
    std::string_view mark = " ";
    // The filled mark follows the running server when it is known and the config's selection when
    // it is not. The hollow mark appears only when the two differ.
    if (running.empty() ? entry.Current : base::EqualFold(base::TrimSpace(entry.Name), running)) {
      mark = "●";
    } else if (diverged && entry.Current) {
      mark = "○";
    }
    out += fmt::format(" {} {} {}{}\n", mark, padToWidth(entry.Name, 20),
                       padToWidth(hostText(entry), 28), serverMetrics(entry));
  }
  if (diverged) {
    out += fmt::format(
        "\n⚠ The config selects {0}, while your traffic is leaving through {1} right now.\n  The "
        "most common reason is that the last switch only wrote the config and never switched "
        "over; to actually use {0}:\n    trelm down\n    trelm up\n",
        current, running);
  }
  // Degraded is tested before `tested`, since a degraded view is also unmeasured and would
  // otherwise suggest --test while the Guardian gives no list.
  if (view.degraded && !view.unanswered.empty()) {
    out += fmt::format("\n(only what is in the config is shown: {})\n", view.unanswered);
  } else if (view.degraded) {
    out +=
        "\n(Guardian is unreachable, so latency and throughput were not asked for this time — "
        "only what is in the config is shown)\n";
  } else if (!view.tested) {
    out +=
        "\nLatency was not measured (that sends packets outside the tunnel, so it only "
        "happens when you ask): trelm server list --test\n";
  }
  out += "\nTo switch: trelm server use <name>\n";
  return out;
}

std::string renderNoServerList(const serverListView& view) {
  std::string out;
  if (view.single) {
    out +=
        fmt::format("One server, not a list yet (the config was written by trelm setup):\n ● {}\n",
                    hostText(*view.single));
  } else if (view.degraded) {
    // With neither the Guardian nor a server from the config to show, this returns at once. The
    // hint about adding a backup is left out, as that command goes through the Guardian.
    return fmt::format(
        "The server list could not be read: {}, and {} could not be read either.\nWhere trelm "
        "runs as `trelm run` without the Guardian, servers are changed by editing the config it "
        "was started with (-c) and restarting it.\n",
        view.unanswered.empty() ? "the trelm Guardian is not answering" : view.unanswered,
        view.config_path.empty() ? "the config" : view.config_path);
  } else {
    out += "The config has no server list yet (it is still a single-server config).\n";
  }
  out += kAddBackupHint;
  // A degraded view gets this far only with a single server; without one it has already returned
  // above.
  if (view.degraded && !view.unanswered.empty()) {
    out += fmt::format("(only what is in the config is shown: {})\n", view.unanswered);
  } else if (view.degraded) {
    out += "(the trelm Guardian is not answering right now; trelm server add goes through it)\n";
  }
  return out;
}

}  // namespace trelm::cli
