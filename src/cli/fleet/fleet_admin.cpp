/*
 * Turns each fleet command into a request to the Guardian and its reply into text for the user.
 * withFleetClient supplies the client and a deadline, and the run functions do their local checks
 * and prompts before sending, so a refusal at that stage changes nothing. Success is written to
 * `out`, while failures are returned as a Status for the caller to report. Backup and restore also
 * handle a local file: backup creates it after the Guardian has answered, and restore reads it
 * before asking for the passphrase.
 */
#include "cli/fleet/fleet_admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "trelmlink/enrollment.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetRequest;

// A fleet backup is small; anything far bigger is not one.
constexpr std::size_t kMaxBackupFile = 16 * 1024 * 1024;

// For replies that came straight from client.Fleet; call it only when the reply holds an error.
// Join and leave go through fleetCall instead and return its error as it is.
base::Status directFailure(const base::Result<guardianapi::FleetResponse>& reply) {
  return base::Fail(fleetRequestError(reply.error()));
}

// Reads errno, so it must be called right after the failed call, before anything else can change
// it.
base::Error systemError(std::string_view what, std::string_view path) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Creates the file exclusively with mode 0600 and writes all of `data`; on any failure the
// file is gone again.
base::Status writeNewFile(const std::string& path, std::string_view data) {
  // O_EXCL makes the open fail if anything has appeared at the path since the caller looked, such
  // as while the user was typing a passphrase. A symbolic link there is refused too, even one that
  // leads nowhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(systemError("open", path));
  std::size_t written = 0;
  // One write may take only part of the data. With 10 bytes and a first write of 6, the next round
  // sends the remaining 4 from offset 6.
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    // Interrupted by a signal before anything was written, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before close and unlink, which could overwrite errno.
      base::Error err = systemError("write", path);
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(err);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the backup counts as written only
  // once this succeeds.
  if (::close(fd) != 0) {
    base::Error err = systemError("close", path);
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return base::Ok();
}

}  // namespace

base::Status withFleetClient(const base::Context& ctx,
                             const std::function<base::Status(const base::Context&, fleetClient&)>& body) {
  // The deadline starts before the body runs, so any time the body spends waiting for the user
  // counts towards the 60 seconds.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
  std::unique_ptr<fleetClient> client = newFleetClient();
  // The client is destroyed when this function returns, so the body must not keep a reference to
  // it.
  base::Status done = body(bounded, *client);
  cancel();
  return done;
}

base::Status runFleetInit(const base::Context& ctx, fleetClient& client, const std::string& admin,
                          std::ostream& out) {
  auto reply = client.Fleet(ctx, FleetRequest{.Action = "init", .Admin = admin});
  if (!reply) return directFailure(reply);
  // The name and id shown come from the reply, not from the argument.
  out << fmt::format("✓ created the fleet {} (admin: {})\n", reply->FleetID, reply->Admin);
  out << "  Its signing key lives only on this machine. Back it up now, or losing this machine "
         "loses the fleet:\n"
         "  trelm fleet backup <file>\n";
  return base::Ok();
}

// The order matters: the path is checked, the passphrase is asked for twice, the Guardian is
// called, and only then is the file created. A failure in any of these steps leaves no new file.
base::Status runFleetBackup(const base::Context& ctx, fleetClient& client, const std::string& path,
                            const fleetReadPass& read_pass, std::ostream& out) {
  struct stat existing {};
  // lstat looks at a link itself, so a dangling link also counts as existing. Any other lstat
  // failure passes here and shows up when the file is opened.
  if (::lstat(path.c_str(), &existing) == 0) {
    return base::Fail(base::Error(fmt::format(
        "{} already exists; choose another file name (trelm does not overwrite a backup)", path)));
  }
  auto first = read_pass("Passphrase for the backup: ");
  if (!first) return base::Fail(first.error());
  auto second = read_pass("Same passphrase again: ");
  if (!second) return base::Fail(second.error());
  // A typing slip would give a backup that the user could not open, so the two entries are
  // compared before the Guardian sees either.
  if (*first != *second) {
    return base::Fail(base::Error("the two passphrases do not match; nothing was written"));
  }
  auto reply = client.Fleet(ctx, FleetRequest{.Action = "backup", .Passphrase = *first});
  if (!reply) return directFailure(reply);
  auto written = writeNewFile(path, reply->Blob);
  if (!written) return written;
  out << fmt::format("✓ wrote an encrypted backup of the fleet {} to {}\n", reply->FleetID, path);
  out << "  Keep it somewhere other than this machine. Without the passphrase it cannot be opened "
         "— trelm cannot recover it either.\n";
  return base::Ok();
}

base::Status runFleetRestore(const base::Context& ctx, fleetClient& client, const std::string& path,
                             bool force, const fleetReadPass& read_pass, std::ostream& out) {
  // Read before the prompt, so a missing file is reported without asking for a passphrase first.
  auto blob = base::ReadFileLimited(path, kMaxBackupFile);
  if (!blob) return base::Fail(blob.error());
  auto passphrase = read_pass("Passphrase of the backup: ");
  if (!passphrase) return base::Fail(passphrase.error());
  auto reply = client.Fleet(ctx, FleetRequest{.Action = "restore",
                                              .Blob = *blob,
                                              .Passphrase = *passphrase,
                                              .Force = force});
  if (!reply) return directFailure(reply);
  out << fmt::format("✓ restored the fleet {} (admin: {})\n", reply->FleetID, reply->Admin);
  return base::Ok();
}

base::Status runFleetJoin(const base::Context& ctx, fleetClient& client, const std::string& code,
                          bool yes, const fleetConfirm& confirm, std::ostream& out) {
  // Decoded here to refuse a wrong code early and to get the names for the question. The Guardian
  // is sent the code as it was typed.
  auto enrollment = trelmlink::DecodeEnrollment(code);
  if (!enrollment) {
    return base::Fail(base::Error(
        "that is not a trelm fleet enrollment code (it starts with trelm:// and comes from trelm "
        "fleet member add)"));
  }
  // With `yes` set, `confirm` is not touched, which is why it may be empty then.
  if (!yes) {
    auto agreed = confirm(fmt::format(
        "Join {}'s trelm as {}? Their servers join your server list and their shared rules apply "
        "on this machine.",
        enrollment->admin, enrollment->member));
    // An error means the question could not be asked, and the message adds the way to join without
    // it. An answer of no is a separate case below.
    if (!agreed) {
      return base::Fail(base::Errorf(
          "{}; to join without being asked: trelm fleet join '<code>' --yes", agreed.error()));
    }
    if (!*agreed) return base::Fail(base::Error("not joined; nothing was changed"));
  }
  auto reply = fleetCall(ctx, client, FleetRequest{.Action = "join", .Code = code});
  if (!reply) return base::Fail(reply.error());
  out << fmt::format("✓ joined {}'s trelm as {}\n", reply->Admin, reply->Member);
  if (!reply->MemberServers.empty()) {
    out << fmt::format("  servers in your list from the fleet: {}\n",
                       base::JoinStrings(reply->MemberServers, ", "));
  }
  // The join itself has succeeded at this point, so a failed switch of the running tunnel is a
  // warning and the command still returns success.
  if (!reply->SwitchOutcome.empty()) {
    out << fmt::format(
        "⚠ the server you are using now got your own fleet credential, but switching the running "
        "tunnel to it did not take effect ({});\n  trelm keeps using your old credential for it "
        "until the next fleet update\n",
        reply->SwitchOutcome);
  }
  return base::Ok();
}

// Sends the request without asking for confirmation.
base::Status runFleetLeave(const base::Context& ctx, fleetClient& client, std::ostream& out) {
  auto reply = fleetCall(ctx, client, FleetRequest{.Action = "leave"});
  if (!reply) return base::Fail(reply.error());
  out << fmt::format("✓ left {}'s trelm\n", reply->Admin);
  out << "  Your servers stay in your server list (trelm server list); the fleet's shared rules no "
         "longer apply.\n";
  return base::Ok();
}

}  // namespace trelm::cli
