/*
 * Installs a proxy server on this host or rotates its password, reaching the machine through the
 * paths and callbacks in serverInstallDeps. An install builds the record and core document in
 * memory, checks for files already there, and then writes both under one lock. The program and its
 * unit follow, then a restart if the server was running, and the client text comes last. That
 * order keeps a refusal free of side effects and puts new links after the restart. Rotation
 * rewrites the stored password, but answers reality and hysteria2 records with the install command
 * that replaces their keys.
 */
#include "serverhost/server_install.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/ip_addr.h"
#include "base/process.h"
#include "base/strings.h"
#include "serverhost/config_lock.h"
#include "serverhost/links.h"
#include "serverhost/server_config.h"
#include "serverhost/server_generate.h"
#include "serverhost/status_text.h"

namespace trelm::serverhost {
namespace {

// Any kind of entry counts, a directory included. Symlinks are followed, and any stat failure
// reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Expects the normalised name; the flag as typed may be spelled differently.
bool isSingboxProtocol(std::string_view protocol) {
  return protocol == "reality" || protocol == "hysteria2";
}

// The links' host when none was given: the detected address, or a domain that points at it.
std::string chosenLinkHost(const serverInstallFlags& flags, std::string_view detected,
                           const serverInstallDeps& deps) {
  const std::string preferred(base::TrimSpace(flags.prefer_host));
  std::vector<std::string> addresses;
  // A blank preference or a literal address needs no lookup, so the address list stays empty for
  // both.
  if (!preferred.empty() && !base::ParseAddr(preferred)) addresses = deps.lookup_host(preferred);
  const chosenHost chosen = chooseServerHost(preferred, detected, addresses);
  if (!chosen.note.empty()) *deps.err << chosen.note << "\n";
  return chosen.host;
}

// What would make the writes fail is refused before the first of them, so a refused install
// changes nothing on the host.
base::Status refuseExisting(const serverInstallFlags& flags, const generatedServer& server,
                            const serverInstallDeps& deps) {
  if (flags.force) return base::Ok();
  // The document is checked before the record, so when both exist the error names the document. A
  // brook install has no document to write and is not stopped by one already there.
  if (!server.core_doc.empty() && exists(deps.core_doc_path)) {
    return base::Fail(
        base::Errorf("{} already exists (pass --force to overwrite it)", deps.core_doc_path));
  }
  if (exists(flags.config)) {
    return base::Fail(base::Errorf(
        "a server config already exists at {} (pass --force to overwrite it)", flags.config));
  }
  return base::Ok();
}

// The core document, replaced whole through a temporary file beside it.
base::Status writeServerSingbox(const std::string& path, std::string_view doc) {
  // A bare file name has an empty parent, and then there is no folder to make.
  if (const std::string parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    if (auto made = base::MkdirAll(parent, 0755); !made) return made;
  }
  // Owner-only access, because the document holds the user IDs that the server accepts.
  return base::WriteFileAtomic(path, doc, {.mode = 0600});
}

base::Status writeFiles(const serverInstallFlags& flags, const generatedServer& server,
                        const serverInstallDeps& deps) {
  // Held in scope until the function returns, so the document and the record are written under one
  // acquisition. The record goes last: if the document fails, the old record is still in place.
  auto lock = serverConfigLock::Acquire(deps.lock_path);
  if (!lock) return base::Fail(lock.error());
  if (!server.core_doc.empty()) {
    if (auto written = writeServerSingbox(deps.core_doc_path, server.core_doc); !written) {
      return written;
    }
  }
  if (server.record.Type == "reality") {
    for (const std::string& line : deps.sni_advice(server.record.SNI)) *deps.err << line << "\n";
  }
  return writeServerConfig(flags.config, flags.force, server.record);
}

// The unit needs an absolute config path because a service does not start in the installer's
// working directory. Run from /root, "./etc/../server.yaml" becomes "/root/server.yaml"; symlinks
// are not resolved.
base::Status installUnit(const serverInstallFlags& flags, const serverInstallDeps& deps) {
  auto program = deps.self_install();
  if (!program) return base::Fail(base::Wrap(program.error(), "installing trelm onto PATH"));
  std::error_code ec;
  const std::string config = std::filesystem::absolute(flags.config, ec).lexically_normal();
  if (ec) return base::Fail(base::Errorf("the absolute path of {}: {}", flags.config, ec.message()));
  return deps.write_server_unit(fmt::format("{} serve -c {}", *program, config));
}

base::Status openPorts(const serverConfig& record, const serverInstallDeps& deps) {
  const std::vector<std::string> rules = serverUFWRules(record);
  // The success line waits for this result, so a failed rule never prints as allowed.
  if (auto opened = deps.open_ufw(rules); !opened) return opened;
  *deps.out << fmt::format("✅ ufw now allows: {}\n", fmt::join(rules, ", "));
  return base::Ok();
}

base::Status printClientSide(const serverInstallFlags& flags, const serverConfig& record,
                             const serverInstallDeps& deps) {
  if (servedBySingbox(record)) {
    *deps.out << clientSetupText(record);
    return base::Ok();
  }
  // A brook record stores no host, so its link can be built only from --host. Without one, the
  // command that makes the link later is printed and the install still succeeds.
  const std::string host(base::TrimSpace(flags.host));
  if (host.empty()) {
    *deps.out << "when you need a client link, run: sudo trelm server link --host <VPS_IP_or_domain>\n";
    return base::Ok();
  }
  auto link = trelmServerLink(host, record);
  if (!link) return base::Fail(link.error());
  *deps.out << *link << "\n";
  return base::Ok();
}

}  // namespace

base::Status serverInstall(const serverInstallFlags& flags, const serverInstallDeps& deps) {
  // A name that cannot be normalised becomes "" and skips the sing-box steps. generateServerConfig
  // receives the flag as typed and returns the error for it.
  const std::string protocol = normalizeServerProtocol(flags.protocol).value_or("");
  const bool singbox = isSingboxProtocol(protocol);
  // Evaluated before any write, since the install itself creates this file. With no earlier
  // document there are no old keys to warn about.
  const bool replacing_keys = singbox && flags.force && exists(deps.core_doc_path);
  if (replacing_keys) {
    *deps.err << "⚠ Reinstalling (--force) regenerates the keys and UUIDs — every client link "
                 "already handed out stops working;\n"
                 "   after installing, hand out new ones with trelm server link (or trelm server "
                 "share).\n";
  }
  std::string host(base::TrimSpace(flags.host));
  // These protocols store their links in the record, so the host must be settled before
  // generation. If nothing is detected or preferred, the host may stay empty, and generation then
  // refuses it.
  if (singbox && host.empty()) {
    const std::string detected = deps.detect_public_ip();
    if (!detected.empty()) {
      *deps.err << fmt::format(
          "Hint: this machine's public IP may be {0}; if that is right, use --host {0}\n", detected);
    }
    host = chosenLinkHost(flags, detected, deps);
  }
  auto server = generateServerConfig({.protocol = flags.protocol,
                                      .host = host,
                                      .sni = flags.sni,
                                      .listen = flags.listen,
                                      .port = flags.port,
                                      .password = flags.password,
                                      .udp_lane = protocol == "reality" && !flags.tcp_only});
  if (!server) return base::Fail(server.error());
  // Last exit that leaves the host unchanged; from the next write on, a failure undoes nothing.
  if (auto refused = refuseExisting(flags, *server, deps); !refused) return refused;
  // Sampled before the files change, so the restart depends on the server as the install found it.
  // Without --force the state is not queried.
  const bool was_active = flags.force && deps.server_state() == "active";
  if (auto written = writeFiles(flags, *server, deps); !written) return written;
  if (auto unit = installUnit(flags, deps); !unit) return unit;
  // Comes after installUnit so that the restarted service has the new files and the new unit in
  // place.
  if (was_active) {
    // The old keys must stop serving at once, not at the next restart.
    if (auto restarted = deps.restart_server(); !restarted) return restarted;
  }
  *deps.out << fmt::format(
      "✅ trelm server installed (protocol {}). Next: sudo trelm server start\n", server->record.Type);
  if (was_active) *deps.out << "✅ trelm server restarted with the new keys.\n";
  if (const std::string hint = serverFirewallHintFor(server->record); !hint.empty()) {
    *deps.out << hint << "\n";
  }
  if (flags.open_ufw) {
    if (auto opened = openPorts(server->record, deps); !opened) return opened;
  }
  return printClientSide(flags, server->record, deps);
}

base::Status serverRotate(const serverRotateFlags& flags, const serverInstallDeps& deps) {
  // A record that cannot be read is not reported here. It falls through to rotateServerConfig,
  // whose own error is returned.
  if (auto current = readServerConfig(flags.config);
      current && (current->Type == "reality" || current->Type == "hysteria2")) {
    // Taking the host from the stored link gives a command that can be run as printed; the
    // placeholder stands in when the link yields none.
    std::string host = linkURLHost(current->Link);
    if (host.empty()) host = "<VPS_IP_or_domain>";
    return base::Fail(base::Errorf(
        "to rotate the {0} keys, use: sudo trelm server install --protocol {0} --host {1} --force\n"
        "(that regenerates the keys and UUIDs, so the main link and every share link stop working "
        "and must be handed out again)",
        current->Type, host));
  }
  std::string password = flags.password;
  if (password.empty()) {
    auto made = randomPassword();
    if (!made) return base::Fail(made.error());
    password = std::move(*made);
  }
  auto updated = rotateServerConfig(flags.config, password);
  if (!updated) return base::Fail(updated.error());
  *deps.out << "✅ The trelm server password has been rotated. The old trelm:// links stop working.\n";
  // With no_restart, neither the query nor a state message happens. Otherwise only "active" leads
  // to a restart, and any other state, such as "failed", is quoted as it is.
  if (!flags.no_restart) {
    const std::string state = deps.server_state();
    if (state == "active") {
      if (auto restarted = deps.restart_server(); !restarted) return restarted;
      *deps.out << "✅ trelm server restarted, and the new link is in effect.\n";
    } else {
      *deps.out << fmt::format(
          "the server is currently {}. The new link takes effect once it is started: sudo trelm "
          "server start\n",
          state);
    }
  }
  const std::string host(base::TrimSpace(flags.host));
  if (host.empty()) {
    *deps.out << "when you need a new client link, run: sudo trelm server link --host <VPS_IP_or_domain>\n";
    return base::Ok();
  }
  // Built from the record that the rotation returned, so the link carries the new password.
  auto link = trelmServerLink(host, *updated);
  if (!link) return base::Fail(link.error());
  *deps.out << *link << "\n";
  return base::Ok();
}

base::Status openUFWRules(const std::vector<std::string>& rules) {
  for (const std::string& rule : rules) {
    auto run = base::RunProcess(base::Context::Background(),
                                {.path = "ufw",
                                 .args = {"allow", rule},
                                 .stdout_to = base::Output::Inherit(),
                                 .stderr_to = base::Output::Inherit()});
    // Failing to run ufw and a failing exit status are folded into one Status, so both give the
    // same form of message. Rules allowed earlier in the loop stay allowed.
    const base::Status status = run ? run->Exit() : base::Status(base::Fail(run.error()));
    if (!status) return base::Fail(base::Errorf("ufw allow {}: {}", rule, status.error()));
  }
  return base::Ok();
}

}  // namespace trelm::serverhost
