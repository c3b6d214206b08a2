/*
 * Turns the text printed by the host's commands into typed values. Input is trimmed first, and the
 * readers that return a Result accept only the forms they know and otherwise quote the printed
 * text in the error. ParseSurvey is the lenient one: it skips lines it does not know and cannot
 * fail. The functions share no state.
 */
#include "deploy/parse.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "deploy/commands.h"

namespace trelm::deploy {
namespace {

// False for empty text, and a sign counts as a non-digit, so "-1" is refused as well.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Removes any run of the given characters from each end, paired or not. The result is a view into
// `text` and must not outlive it.
std::string_view StripQuotes(std::string_view text, std::string_view quotes) {
  while (!text.empty() && quotes.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && quotes.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Called for both the tcp and the udp line with the same survey, so "nginx,sshd" followed by
// "sshd, dnsmasq" gives nginx, sshd, dnsmasq. Empty pieces, as in ",,", are dropped.
void AddHolders(std::string_view value, Survey& survey) {
  for (std::string_view part : base::Split(value, ",")) {
    const std::string name(base::TrimSpace(part));
    if (name.empty() || std::ranges::find(survey.PortHolders, name) != survey.PortHolders.end()) continue;
    survey.PortHolders.push_back(name);
  }
}

// Leaves out '/', '.', blanks and quotes, so an accepted name cannot lead to another folder.
bool PrivateDirCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

Survey ParseSurvey(std::string_view output) {
  Survey survey;
  for (std::string_view raw : base::Split(output, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "tcp" || key == "udp") {
      AddHolders(value, survey);
    } else if (key == "existing") {
      // Trimming comes first, since a blank outside the quotes would keep them from being
      // stripped.
      survey.Existing = std::string(StripQuotes(base::TrimSpace(value), "\"'"));
    }
  }
  return survey;
}

base::Result<bool> NeedsSudo(std::string_view id_output) {
  const std::string_view uid = base::TrimSpace(id_output);
  if (uid.empty()) return base::Fail(base::Error("the remote host reported no uid (id -u printed nothing)"));
  if (uid == "0") return false;
  // Only the exact text "0" is root, so "00" ends up here and asks for sudo.
  if (AllDigits(uid)) return true;
  return base::Fail(
      base::Errorf("the remote id -u did not print something that looks like a uid: {}", base::Quote(uid)));
}

base::Result<std::string> ArchFromUname(std::string_view uname_output) {
  const std::string_view machine = base::TrimSpace(uname_output);
  if (machine == "x86_64" || machine == "amd64") return std::string("amd64");
  if (machine == "aarch64" || machine == "arm64") return std::string("arm64");
  return base::Fail(base::Errorf(
      "the remote architecture was not recognized (uname -m says {}); trelm only ships linux/amd64 and "
      "linux/arm64",
      base::Quote(machine)));
}

base::Result<ClientLinks> ClientLinksFromInstallOutput(std::string_view output) {
  std::vector<std::string_view> fields;
  // Quotes go before the prefix test, because the printed setup line may wrap its links in them.
  for (std::string_view field : base::Fields(output)) fields.push_back(StripQuotes(field, "'\"`"));
  ClientLinks links;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "--udp" && i + 1 < fields.size() && fields[i + 1].starts_with("trelm://")) {
      links.UDP = std::string(fields[++i]);
    } else if (links.Main.empty() && fields[i].starts_with("trelm://")) {
      links.Main = std::string(fields[i]);
    }
  }
  // A UDP link alone is not enough, while a missing UDP link is accepted and stays empty.
  if (links.Main.empty()) {
    return base::Fail(base::Errorf("the remote host did not produce a trelm:// client link; what it said was:\n{}",
                                   base::TrimSpace(output)));
  }
  return links;
}

base::Result<int> ParseKeptPort(std::string_view output) {
  const std::string_view text = base::TrimSpace(output);
  constexpr std::size_t kMaxPortDigits = 5;
  // The length limit keeps std::stoi from overflowing. It also refuses "0000443", whereas "65536"
  // passes here and fails the range check.
  if (AllDigits(text) && text.size() <= kMaxPortDigits) {
    const int port = std::stoi(std::string(text));
    if (port >= 1 && port <= 65535) return port;
  }
  return base::Fail(base::Errorf("its port could not be read from {} ({})", kServerConfigPath,
                                 base::Quote(base::CutForMessage(text))));
}

base::Result<std::string> ParsePrivateDir(std::string_view output) {
  const std::string_view dir = base::TrimSpace(output);
  // This is kPrivateDirTemplate without its X characters; the two must be changed together.
  constexpr std::string_view kPrefix = "/tmp/trelm.deploy.";
  if (!dir.starts_with(kPrefix) || dir.size() == kPrefix.size() ||
      !std::ranges::all_of(dir.substr(kPrefix.size()), PrivateDirCharacter)) {
    return base::Fail(base::Errorf("mktemp printed {}, which is not a private folder of this deployment",
                                   base::Quote(base::CutForMessage(dir))));
  }
  return std::string(dir);
}

bool ShouldFallBackToLocalUpload(const base::Error* err) {
  // Null means nothing failed, so there is nothing to fall back from. The searched words are those
  // FetchCommand prints on a bad digest, compared in lower case.
  return err != nullptr && base::ToLower(err->message()).find("checksum mismatch") == std::string::npos;
}

}  // namespace trelm::deploy
