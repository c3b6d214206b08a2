/*
 * Gives people access to a server and takes it away again, in one of two ways. For a reality main
 * server the core sing-box document is rewritten with the person's UUID, and with a password for
 * the UDP lane if there is one, and then a share file records the links. For a brook server the
 * share file comes first, then a unit that serves it. inviteShareConfig picks the way by the main
 * config's type, revokeShare by the share's own. createShare, realityShare and revokeShare each
 * hold the config lock from their first read to their last write.
 */
#include "serverhost/share_ops.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "base/system_error.h"
#include "serverhost/config_lock.h"
#include "serverhost/links.h"
#include "srvgen/server_doc.h"
#include "srvgen/uuid.h"
#include "trelmlink/code.h"

namespace trelm::serverhost {
namespace {

// 16 shifted left by 20 bits is 16,777,216 bytes, or 16 MiB.
constexpr std::size_t kMaxCoreConfigBytes = std::size_t{16} << 20;

// Tells a share that does not exist from one that is there but cannot be read; only the first may
// be created or passed over.
bool missingFile(const base::Error& err) { return base::IsErrno(err, ENOENT); }

// A file that is already gone counts as removed, so a revoke can be repeated.
base::Status removeIfPresent(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return base::Ok();
}

base::Result<std::string> readCoreConfig(const shareDeps& deps) {
  auto doc = base::ReadFileLimited(deps.core_config_path, kMaxCoreConfigBytes);
  if (!doc) return base::Fail(base::Errorf("reading the server sing-box config: {}", doc.error()));
  return doc;
}

// The caller must hold the config lock: the share file written here is what keeps its port from
// the next search, so two runs at once could pick the same one. The file is written before the
// unit that points at it, and each later step that fails goes through `undo`.
base::Result<createdShare> createShareLocked(std::string_view name, std::string_view host,
                                             std::string_view dir, std::string_view listen_in,
                                             std::string_view password_in, const shareDeps& deps) {
  std::string password(password_in);
  if (password.empty()) {
    auto generated = randomPassword();
    if (!generated) return base::Fail(generated.error());
    password = std::move(*generated);
  }
  std::string listen(listen_in);
  if (listen.empty()) {
    auto next = nextShareListen(dir, deps.main_config_path, deps.listening);
    if (!next) return base::Fail(next.error());
    listen = std::move(*next);
  }
  const serverConfig share{.Listen = listen, .Password = password};
  const std::string path = shareFilePath(dir, name);
  if (auto written = writeServerConfig(path, false, share); !written) {
    return base::Fail(written.error());
  }
  // A share whose server did not start is taken back whole: a file left behind would later be
  // shown as a working link, and would keep its port from the next share.
  const auto undo = [&](base::Error cause, bool unit_written) -> base::Result<createdShare> {
    // `unit_written` is true from the attempt to write the unit onwards, so a failed write is
    // cleaned up too. The results of both removals are dropped, so that the caller sees the error
    // that stopped the start.
    if (unit_written) (void)deps.units.uninstall_share(name);
    (void)std::remove(path.c_str());
    return base::Fail(std::move(cause));
  };
  auto program = deps.units.self_install();
  if (!program) return undo(base::Errorf("installing trelm onto PATH: {}", program.error()), false);
  // systemd does not run the service in the caller's working directory, so a relative path in the
  // unit would point elsewhere.
  const std::string absolute = std::filesystem::absolute(path).string();
  if (auto unit = deps.units.write_share_unit(name, *program, absolute); !unit) {
    return undo(unit.error(), true);
  }
  if (auto enabled = deps.systemctl({"enable", "--now", shareServiceName(name)}); !enabled) {
    return undo(enabled.error(), true);
  }
  createdShare created{.link = {}, .listen = listen};
  // The share is already running at this point; the host is needed only to build the link.
  if (host.empty()) return created;
  auto link = trelmServerLink(host, share);
  if (!link) return base::Fail(link.error());
  created.link = std::move(*link);
  return created;
}

// The document and the link are made together, so that both carry the same password.
struct udpLane {
  std::string doc;
  std::string link;  // empty when the main server has no UDP lane
};

// The document with a hysteria2 user of the share's own and the main UDP link carrying it.
base::Result<udpLane> ownUDPLane(std::string_view name, std::string_view main_udp_link,
                                 std::string doc) {
  if (main_udp_link.empty()) return udpLane{.doc = std::move(doc), .link = {}};
  auto password = randomPassword();
  if (!password) return base::Fail(password.error());
  std::string link = swapHysteria2Password(main_udp_link, *password);
  if (link.empty()) return base::Fail(base::Error("the server's UDP link is not a hysteria2 link"));
  auto added = srvgen::AddNamedHysteria2User(doc, name, *password);
  if (!added) return base::Fail(added.error());
  return udpLane{.doc = std::move(*added), .link = std::move(link)};
}

// The document without the share's own hysteria2 user. A share written before users had
// passwords of their own carries the server's password, whose unnamed user stays.
base::Result<std::string> withoutOwnUDPLane(std::string_view name, const serverConfig& share,
                                            std::string doc) {
  // The password is looked up in the share's own link. If it has none, the document goes back as
  // it came, so a share without a UDP lane can be revoked too.
  const std::string password = passwordFromHysteria2Link(share.UDPLink);
  if (password.empty()) return doc;
  return srvgen::RemoveNamedHysteria2User(doc, name, password);
}

}  // namespace

base::Result<createdShare> createShare(std::string_view name, std::string_view host,
                                       std::string_view dir, std::string_view listen,
                                       std::string_view password, const shareDeps& deps) {
  auto lock = serverConfigLock::Acquire(deps.lock_path);
  if (!lock) return base::Fail(lock.error());
  return createShareLocked(name, host, dir, listen, password, deps);
}

// Reading, changing and rewriting the document happen under one lock; otherwise two invites could
// start from the same text and the later write would drop the other's user. The share file is
// written last, so a failed rewrite leaves no record of a link that does not work.
base::Result<serverConfig> realityShare(std::string_view name, std::string_view dir,
                                        const serverConfig& main, const shareDeps& deps) {
  auto lock = serverConfigLock::Acquire(deps.lock_path);
  if (!lock) return base::Fail(lock.error());
  const std::string uuid = srvgen::uuidV4();
  auto previous = readCoreConfig(deps);
  if (!previous) return base::Fail(previous.error());
  auto next = srvgen::AddRealityUser(*previous, uuid);
  if (!next) return base::Fail(base::Errorf("reading {}: {}", deps.core_config_path, next.error()));
  // The person's UDP lane gets a password of their own, so that revoking them ends it too.
  auto udp = ownUDPLane(name, main.UDPLink, *next);
  if (!udp) return base::Fail(base::Errorf("reading {}: {}", deps.core_config_path, udp.error()));
  // The UUID and the UDP user go in with a single rewrite, so no document with only one of them is
  // put in place.
  if (auto done = rewriteServerConfigSafely(deps.core_config_path, *previous, udp->doc, *deps.host);
      !done) {
    return base::Fail(done.error());
  }
  const serverConfig share{.Type = "reality",
                           .SNI = main.SNI,
                           .Port = main.Port,
                           .Link = swapVlessUUID(main.Link, uuid),
                           .UDPLink = udp->link};
  if (auto written = writeServerConfig(shareFilePath(dir, name), true, share); !written) {
    return base::Fail(written.error());
  }
  return share;
}

// Asking again for a share that has a file shows it and creates nothing. It takes no lock itself,
// since createShare and realityShare do so. A brook share's file holds no link, so its link is
// built from `host` each time and set only in the returned config.
base::Result<serverConfig> inviteShareConfig(std::string_view name, std::string_view config_path,
                                             std::string_view dir, std::string_view host,
                                             std::string_view listen, std::string_view password,
                                             const shareDeps& deps) {
  auto existing = readServerConfig(shareFilePath(dir, name));
  if (existing) {
    if (!existing->Link.empty()) return existing;
    if (host.empty()) {
      return base::Fail(base::Errorf(
          "showing the invite for the brook share {} needs --host <VPS_IP_or_domain>", name));
    }
    auto link = trelmServerLink(host, *existing);
    if (!link) return base::Fail(link.error());
    existing->Link = mustDecodeTrelmLink(*link);
    return existing;
  }
  // A share file that is there but does not read is refused, never recreated over.
  if (!missingFile(existing.error())) return base::Fail(existing.error());
  auto main = readServerConfig(config_path);
  if (!main) return base::Fail(main.error());
  if (main->Type == "reality") return realityShare(name, dir, *main, deps);
  if (main->Type == "hysteria2") {
    return base::Fail(base::Error(
        "a hysteria2 main server does not support multi-user invites yet; use the default "
        "reality+hysteria2 server"));
  }
  // Checked up front because createShare accepts an empty host, and would start a share with no
  // link to hand out.
  if (host.empty()) {
    return base::Fail(
        base::Error("creating an invite for a brook server needs --host <VPS_IP_or_domain>"));
  }
  auto created = createShare(name, host, dir, listen, password, deps);
  if (!created) return base::Fail(created.error());
  auto links = trelmlink::DecodeAll(created->link);
  if (!links) return base::Fail(links.error());
  // Read back from disk because createShare returns only the link and the listen address, not a
  // password it generated.
  auto share = readServerConfig(shareFilePath(dir, name));
  if (!share) return base::Fail(share.error());
  share->Link = links->front();
  return share;
}

// Access is ended first and the file deleted last: the file holds the UUID and password needed to
// find the person in the core document, so a failure on the way leaves the record for another try.
base::Status revokeShare(std::string_view name, std::string_view dir, const shareDeps& deps) {
  auto lock = serverConfigLock::Acquire(deps.lock_path);
  if (!lock) return base::Fail(lock.error());
  const std::string path = shareFilePath(dir, name);
  auto share = readServerConfig(path);
  // A share file that is there but does not read is refused: its UUID may still be live.
  if (!share && !missingFile(share.error())) return base::Fail(share.error());
  if (share && share->Type == "reality") {
    const std::string uuid = uuidFromVlessLink(share->Link);
    if (uuid.empty()) return base::Fail(base::Error("the share record has no valid uuid"));
    auto previous = readCoreConfig(deps);
    if (!previous) return base::Fail(previous.error());
    auto without_uuid = srvgen::RemoveRealityUser(*previous, uuid);
    if (!without_uuid) return base::Fail(without_uuid.error());
    auto next = withoutOwnUDPLane(name, *share, std::move(*without_uuid));
    if (!next) return base::Fail(next.error());
    if (auto done = rewriteServerConfigSafely(deps.core_config_path, *previous, *next, *deps.host);
        !done) {
      return base::Fail(done.error());
    }
    return removeIfPresent(path);
  }
  // Reached by brook shares and by names without a file. If the unit cannot be removed, the share
  // file stays.
  if (auto removed = deps.units.uninstall_share(name); !removed) return removed;
  return removeIfPresent(path);
}

}  // namespace trelm::serverhost
