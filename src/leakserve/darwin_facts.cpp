// Readers of what macOS's netstat and scutil print, for the leak check's facts.
#include <optional>

#include "base/strings.h"
#include "leakserve/facts.h"

namespace trelm::leakserve::detail {
namespace {

bool Has(std::string_view flags, char c) { return flags.find(c) != std::string_view::npos; }

bool StatusWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t SkipBlanks(std::string_view s, std::size_t at) {
  while (at < s.size() && base::IsSpace(s[at])) ++at;
  return at;
}

// The first text between two double quotes (at least one character) at or after `from`.
std::optional<std::string> FirstQuoted(std::string_view s, std::size_t from) {
  for (std::size_t open = s.find('"', from); open != std::string_view::npos; open = s.find('"', open + 1)) {
    const std::size_t close = s.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // An empty pair is passed over by trying its second quote as the next opening one, so ""a"
    // gives a.
    if (close > open + 1) return std::string(s.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

// "[*] (Status) identifier <anything> "Name"", read without a regular expression.
std::optional<leakcheck::VPNService> ParseNCLine(std::string_view line) {
  std::size_t at = SkipBlanks(line, 0);
  if (at < line.size() && line[at] == '*') at = SkipBlanks(line, at + 1);
  if (at >= line.size() || line[at] != '(') return std::nullopt;
  const std::size_t word_start = ++at;
  while (at < line.size() && StatusWordChar(line[at])) ++at;
  // The status must be a single word: empty parentheses, or a blank inside them, reject the line.
  if (at == word_start || at >= line.size() || line[at] != ')') return std::nullopt;
  const std::string_view status = line.substr(word_start, at - word_start);
  ++at;
  std::size_t after = SkipBlanks(line, at);
  // SkipBlanks returning its starting position means there was no blank, and one is required on
  // both sides of the identifier.
  if (after == at) return std::nullopt;
  const std::size_t id_start = after;
  while (after < line.size() && !base::IsSpace(line[after])) ++after;
  if (after == id_start) return std::nullopt;
  const std::size_t rest = SkipBlanks(line, after);
  if (rest == after) return std::nullopt;
  auto name = FirstQuoted(line, rest);
  if (!name) return std::nullopt;
  // The whole word is compared, ignoring case, so "Disconnected" and "Connecting" both count as
  // not connected.
  return leakcheck::VPNService{.Name = std::move(*name), .Connected = base::EqualFold(status, "Connected")};
}

}  // namespace

std::vector<leakcheck::RouteEntry> ParseDarwinRoutes(std::string_view table, std::string_view default_destination) {
  std::vector<leakcheck::RouteEntry> out;
  for (std::string_view line : base::Split(table, "\n")) {
    const auto f = base::Fields(line);
    // The columns are destination, gateway, flags and interface, so a usable row has at least
    // four. Headings and blank lines drop out here.
    if (f.size() < 4 || f[0] == "Destination" || f[0] == "Internet:" || f[0] == "Internet6:") continue;
    const std::string_view flags = f[2];
    // W marks a route cloned from another one, which is listed in its own right.
    if (Has(flags, 'W')) continue;
    // netstat prints "default" for both address families, so the caller supplies the text to
    // store. Flags such as "UGScI" give Scoped true and OnLink false, while R (reject) or B
    // (blackhole) sets Blocking.
    out.push_back({.Destination = std::string(f[0] == "default" ? default_destination : f[0]),
                   .Interface = std::string(f[3]),
                   .Flags = std::string(flags),
                   .Blocking = Has(flags, 'R') || Has(flags, 'B'),
                   .Scoped = Has(flags, 'I'),
                   .OnLink = !Has(flags, 'G')});
  }
  return out;
}

std::vector<leakcheck::VPNService> ParseSCUtilNCList(std::string_view text) {
  std::vector<leakcheck::VPNService> out;
  for (std::string_view line : base::Split(text, "\n")) {
    if (auto service = ParseNCLine(line)) out.push_back(std::move(*service));
  }
  return out;
}

std::optional<SCUtilField> SplitSCUtilField(std::string_view line) {
  // Splitting at the first colon lets the value hold more of them: "nameserver[0] : fe80::1" gives
  // the value "fe80::1".
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = base::TrimSpace(line.substr(0, colon));
  if (key.empty()) return std::nullopt;
  return SCUtilField{.key = std::string(key), .value = std::string(base::TrimSpace(line.substr(colon + 1)))};
}

std::vector<std::string> ParseSCUtilDNS(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string> servers;
  bool open = false;
  bool bound = false;
  // Ends a resolver block. Its servers count only if it named no domain, and repeats are dropped
  // while the order of first appearance is kept. The state is reset even when nothing was kept, so
  // one block can't leak into the next.
  auto close = [&] {
    if (open && !bound) {
      for (auto& s : servers) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
      }
    }
    servers.clear();
    open = false;
    bound = false;
  };
  for (std::string_view line : base::Split(text, "\n")) {
    line = base::TrimSpace(line);
    // Resolvers after this heading serve queries tied to one interface, so reading stops here.
    if (line == "DNS configuration (for scoped queries)") break;
    if (line.starts_with("resolver #")) {
      close();
      open = true;
      continue;
    }
    if (!open) continue;
    auto field = SplitSCUtilField(line);
    if (!field) continue;
    // Only noted here and judged in close, so the domain line may come before or after the
    // servers.
    if (field->key == "domain") bound = true;
    if (field->key.starts_with("nameserver[") && !field->value.empty()) servers.push_back(field->value);
  }
  // No further header follows the last block, so it has to be closed here or its servers would be
  // lost.
  close();
  return out;
}

}  // namespace trelm::leakserve::detail
