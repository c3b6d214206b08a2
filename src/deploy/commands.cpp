/*
 * Builds the shell commands of a deployment as strings; nothing is run here. FetchCommand leaves
 * the binary at UploadPath inside a private folder, and PlaceCommand moves it from there to the
 * install path, which the install, link and start commands then call. Values from outside are
 * quoted as single shell words. In lines that go through fmt::format, literal shell braces have to
 * be doubled.
 */
#include "deploy/commands.h"

#include <fmt/format.h>

#include <vector>

#include "base/ip_addr.h"
#include "base/shell_word.h"
#include "base/strings.h"

namespace trelm::deploy {
namespace {

std::string Q(std::string_view value) { return ShellQuote(value); }

// The address without the square brackets of an IPv6 literal.
std::string_view Unbracketed(std::string_view address) {
  // The size test keeps front() and back() off an empty view. "[::1]" becomes "::1".
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

bool IsIPLiteral(std::string_view address) { return base::ParseAddr(Unbracketed(address)).has_value(); }

bool IsDottedName(std::string_view address) {
  return !address.empty() && !IsIPLiteral(address) && address.find('.') != std::string_view::npos;
}

bool IsPublicIPLiteral(std::string_view address) {
  auto ip = base::ParseAddr(Unbracketed(address));
  return ip && ip->IsGlobalUnicast() && !ip->IsPrivate();
}

// Prints one line such as tcp=nginx,sshd, with nothing after the sign when no holder is found.
// From users:(("nginx",pid=7,fd=6)) grep keeps the part up to the second quote, and cut takes
// nginx out of it. sort -u merges a program that listens on both IPv4 and IPv6. ss names other
// users' processes just to root.
std::string PortHoldersLine(std::string_view key, std::string_view ss_flags, int port) {
  return fmt::format(
      "echo \"{}=$(ss {} \"sport = :{}\" 2>/dev/null | grep -o 'users:((\"[^\"]*\"' | cut -d'\"' -f2 | "
      "sort -u | paste -sd, -)\"",
      key, ss_flags, port);
}

}  // namespace

std::string ShellQuote(std::string_view value) { return base::ShellWord(value); }

// The script becomes one quoted argument of sh -c, so all its lines run as root; a bare "sudo" in
// front would cover the first command alone.
std::string WrapSudo(std::string_view script, bool sudo) {
  if (!sudo) return std::string(script);
  return fmt::format("sudo sh -c {}", Q(script));
}

// -S makes sudo read the password from standard input, so the caller has to send it there; the
// empty -p keeps a prompt out of the output.
std::string WrapSudoWithPassword(std::string_view script) {
  return fmt::format("sudo -S -p '' sh -c {}", Q(script));
}

// The existing= line is blank without a server.yaml, holds the file's type when there is one, and
// says unknown when the file names no type.
std::string SurveyCommand(int port) {
  const std::vector<std::string> lines = {
      "t=\"\"",
      "if [ -f /etc/trelm/server.yaml ]; then t=$(sed -n 's/^type:[[:space:]]*//p' /etc/trelm/server.yaml | "
      "head -n1); [ -n \"$t\" ] || t=unknown; fi",
      "echo \"existing=$t\"",
      PortHoldersLine("tcp", "-Hltnp", port),
      PortHoldersLine("udp", "-Hlunp", port),
  };
  return base::JoinStrings(lines, "\n");
}

// With -n sudo fails instead of waiting for a password. Its complaint is moved to standard output,
// so the caller can read it there.
std::string SudoCheckCommand() { return "sudo -n true 2>&1"; }

// Looks for a port: line first, then for the port in a listen: line, and falls back to 443; an
// unreadable file exits with 1. The greedy .* runs to the last colon, so listen: "[::]:8443" gives
// 8443.
std::string KeptPortCommand(std::string_view config) {
  const std::vector<std::string> lines = {
      fmt::format("c={}", Q(config)),
      "[ -r \"$c\" ] || exit 1",
      "p=$(sed -n 's/^port:[[:space:]]*\\([0-9][0-9]*\\)[[:space:]]*$/\\1/p' \"$c\" | head -n1)",
      "[ -n \"$p\" ] || p=$(sed -n 's/^listen:.*:\\([0-9][0-9]*\\)[\"'\\'']*[[:space:]]*$/\\1/p' \"$c\" | head -n1)",
      "echo \"${p:-443}\"",
  };
  return base::JoinStrings(lines, "\n");
}

std::string InstallCommand(const InstallSpec& spec) {
  std::vector<std::string> words = {Q(kInstallPath), "server", "install"};
  const std::string_view protocol = base::TrimSpace(spec.Protocol);
  const std::string_view sni = base::TrimSpace(spec.SNI);
  const std::string_view address = base::TrimSpace(spec.Address);
  // Blank texts and a port of 0 or less add no flag, which leaves the choice to the installer.
  if (!protocol.empty()) words.insert(words.end(), {"--protocol", Q(protocol)});
  if (!sni.empty()) words.insert(words.end(), {"--sni", Q(sni)});
  if (spec.Port > 0) words.insert(words.end(), {"--port", std::to_string(spec.Port)});
  if (spec.Force) words.push_back("--force");
  if (IsDottedName(address)) words.insert(words.end(), {"--prefer-host", Q(address)});
  return base::JoinStrings(words, " ");
}

std::string LinkCommand(std::string_view address) {
  const std::string_view trimmed = base::TrimSpace(address);
  std::string command = fmt::format("{} server link --keep-domain", Q(kInstallPath));
  if (IsPublicIPLiteral(trimmed) || IsDottedName(trimmed)) command += fmt::format(" --host {}", Q(trimmed));
  return command;
}

std::string PrivateDirCommand() { return fmt::format("mktemp -d {}", Q(kPrivateDirTemplate)); }

std::string UploadPath(std::string_view dir) { return fmt::format("{}/trelm", dir); }

std::string ArchivePath(std::string_view dir) { return fmt::format("{}/trelm.tar.gz", dir); }

// The digest is checked before the archive is opened, and a mismatch deletes the archive.
// sha256sum -c expects the digest, two spaces and the file name. The member may sit at the root or
// in a folder, as in x/trelm; -O writes it to standard output, so its path and mode in the archive
// do not matter.
std::string FetchCommand(std::string_view url, const releasemanifest::Asset& asset, std::string_view dir) {
  const std::string archive = Q(ArchivePath(dir));
  const std::vector<std::string> lines = {
      "set -e",
      fmt::format("curl -fsSL --retry 2 -o {} {}", archive, Q(url)),
      fmt::format("printf '%s  %s\\n' {} {} | sha256sum -c - || {{ rm -f {}; echo 'trelm: checksum mismatch' "
                  ">&2; exit 1; }}",
                  Q(asset.SHA256), archive, archive),
      fmt::format("m=$(tar -tzf {} | grep -m1 -E '(^|/)trelm$') || {{ echo 'trelm: the release archive "
                  "holds no trelm' >&2; exit 1; }}",
                  archive),
      fmt::format("tar -xzf {} -O \"$m\" > {}", archive, Q(UploadPath(dir))),
      fmt::format("[ -s {} ] || {{ echo 'trelm: the release archive holds an empty trelm' >&2; exit 1; }}",
                  Q(UploadPath(dir))),
      fmt::format("rm -f {}", archive),
  };
  return base::JoinStrings(lines, "\n");
}

// The trap removes the folder and the temporary copy on success as well as on failure, so the
// folder is gone afterwards. The digest is taken from the copy, before it gets the install name.
// Moving a finished file into place also works while the old binary is running, where writing over
// it would fail.
std::string PlaceCommand(std::string_view dir, std::string_view sha256) {
  std::vector<std::string> lines = {
      "set -e",
      fmt::format("d={}; n={}", Q(dir), Q(kInstallTempPath)),
      "trap 'rm -rf \"$d\" \"$n\"' EXIT",
      "cp \"$d/trelm\" \"$n\"",
  };
  const std::string_view want = base::TrimSpace(sha256);
  if (!want.empty()) {
    lines.push_back(fmt::format(
        "printf '%s  %s\\n' {} \"$n\" | sha256sum -c - >/dev/null || {{ echo 'trelm: checksum mismatch of the "
        "uploaded binary' >&2; exit 1; }}",
        Q(want)));
  }
  lines.push_back("chmod 0755 \"$n\"");
  lines.push_back(fmt::format("mv -f \"$n\" {}", Q(kInstallPath)));
  return base::JoinStrings(lines, "\n");
}

std::string FirewallCommand(int port) {
  const std::vector<std::string> lines = {
      "if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | head -n1 | grep -qw active; then",
      fmt::format("  ufw allow {}/tcp >/dev/null || true", port),
      fmt::format("  ufw allow {}/udp >/dev/null || true", port),
      fmt::format("  echo 'trelm: ufw now allows {}/tcp and {}/udp'", port, port),
      "fi",
  };
  return base::JoinStrings(lines, "\n");
}

std::string StartCommand(bool reuse) {
  const std::string start = fmt::format("{} server start", Q(kInstallPath));
  if (!reuse) return start;
  // With reuse, a service that is already active is left running and is not started again.
  return fmt::format("systemctl is-active --quiet {} || {}", kServiceUnit, start);
}

// Tries 20 times with half a second between, so about 10 seconds. A TCP or a UDP listener on the
// port is enough. w keeps the latest reason, which is printed before the exit with 1.
std::string ServingCommand(int port) {
  const std::vector<std::string> lines = {
      "i=0",
      "while [ \"$i\" -lt 20 ]; do",
      fmt::format("  if systemctl is-active --quiet {}; then", kServiceUnit),
      fmt::format("    [ -n \"$(ss -Hltnup \"sport = :{}\" 2>/dev/null)\" ] && exit 0", port),
      fmt::format("    w='nothing listens on port {}'", port),
      "  else",
      fmt::format("    w='{} is not active'", kServiceUnit),
      "  fi",
      "  i=$((i + 1)); sleep 0.5",
      "done",
      "echo \"$w\"; exit 1",
  };
  return base::JoinStrings(lines, "\n");
}

// Succeeds also after PlaceCommand's trap has removed the folder, since -f accepts a missing path.
std::string CleanupCommand(std::string_view dir) { return fmt::format("rm -rf {}", Q(dir)); }

}  // namespace trelm::deploy
