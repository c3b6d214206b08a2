/*
 * Maps each pf anchor to one nftables inet table: loading replaces the table with a translated
 * script, flushing deletes parts or all of it, and showing lists it. Every translated rule carries
 * its pf line as an nft comment, so showing the rules prints those comments and needs no
 * translation back. Translation stops at the first line outside the accepted shapes, before nft is
 * run, so such input leaves the loaded rules as they were. Enabling and releasing pf change just a
 * locked token file and never reach nftables.
 */
#include "pfctl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/defer.h"
#include "base/process.h"
#include "base/strings.h"
#include "ip_address.h"
#include "linux_state.h"
#include "platform/interface_names.h"
#include "state_dir.h"

namespace trelm::standin {
namespace {

// The limit holds for one nft run; a flush can make several, each with its own ten seconds.
constexpr auto kNftTimeout = std::chrono::seconds(10);
// The chain is created under this name on loading and deleted by it when the rules are flushed.
constexpr std::string_view kChain = "out";
constexpr std::string_view kInChain = "in";
// nftables keeps at most this many bytes of a rule's comment.
constexpr std::size_t kMaxComment = 127;

// Names go into the nft script unquoted, hence the narrow alphabet and the limit of 1 to 64
// characters. Leaving out "/" is also what keeps IPv6SetName's names apart from table names.
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Error SyntaxError(std::size_t line) { return base::Errorf("stdin:{}: syntax error", line); }

// A pf table holds addresses of both families; nftables keeps one family per set, so a table
// is an IPv4 set of its own name, which the inet rules consult, beside an IPv6 set whose name
// no pf table can have.
std::string IPv6SetName(std::string_view table) { return std::string(table) + "/inet6"; }

std::string AddSet(std::string_view table, std::string_view set, std::string_view type,
                   const std::vector<std::string>& elements) {
  std::string out = fmt::format("add set inet {} {} {{ type {}; flags interval; auto-merge; }}\n",
                                table, set, type);
  // An empty table still declares its set, which rules may refer to; only the element line is left
  // out, as nft takes no empty element list.
  if (!elements.empty()) {
    out += fmt::format("add element inet {} {} {{ {} }}\n", table, set,
                       base::JoinStrings(elements, ", "));
  }
  return out;
}

// "table <name> persist { a, b }" as interval sets of IPv4 and IPv6 prefixes.
base::Result<std::string> TranslateTable(std::string_view table, std::string_view line,
                                         std::size_t number) {
  // Taking the first "{" and the last "}" leaves a stray brace between them inside an entry, where
  // it fails to parse as a prefix.
  const std::size_t open = line.find('{');
  const std::size_t close = line.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail(SyntaxError(number));
  }
  const auto head = base::Fields(line.substr(0, open));
  if (head.size() != 3 || head[0] != "table" || head[2] != "persist" ||
      !base::TrimSpace(line.substr(close + 1)).empty()) {
    return base::Fail(SyntaxError(number));
  }
  std::string_view name = head[1];
  if (!name.starts_with('<') || !name.ends_with('>')) return base::Fail(SyntaxError(number));
  // The two checks above guarantee at least "<>", so the length cannot wrap around; the empty name
  // that "<>" leaves is refused by PlainName.
  name = name.substr(1, name.size() - 2);
  if (!PlainName(name)) return base::Fail(SyntaxError(number));
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  for (std::string_view entry : base::Split(line.substr(open + 1, close - open - 1), ",")) {
    entry = base::TrimSpace(entry);
    // Empty entries are skipped, so "{ }" is a valid empty table and a trailing comma does no
    // harm.
    if (entry.empty()) continue;
    // The word "default" is refused here before ParseIpPrefix sees it.
    auto prefix = entry == "default" ? std::nullopt : ParseIpPrefix(entry, false);
    if (!prefix) return base::Fail(SyntaxError(number));
    // Only the canonical text reaches the nft script.
    (prefix->address.ipv6 ? ipv6 : ipv4)
        .push_back(FormatIpAddress(prefix->address) + "/" + std::to_string(prefix->length));
  }
  // Both sets are written even when one family has no entries, so a block rule finds its IPv4 set
  // for a table that lists IPv6 prefixes alone.
  return AddSet(table, name, "ipv4_addr", ipv4) +
         AddSet(table, IPv6SetName(name), "ipv6_addr", ipv6);
}

// "block return-rst|return-icmp out quick on DEV inet proto P from (DEV) to !<T> user != root"
base::Result<std::string> TranslateBlock(std::string_view table, std::string_view line,
                                         std::size_t number, const DeviceAddresses& addresses) {
  // The words are matched by position. "block return-rst out quick on en0 inet proto tcp from
  // (en0) to !<lan> user != root" has 16, with the device at 5 and again at 10, and the table at
  // 12.
  const auto f = base::Fields(line);
  if (f.size() != 16 || f[0] != "block" || f[2] != "out" || f[3] != "quick" || f[4] != "on" ||
      f[6] != "inet" || f[7] != "proto" || f[9] != "from" || f[11] != "to" || f[13] != "user" ||
      f[14] != "!=" || f[15] != "root") {
    return base::Fail(SyntaxError(number));
  }
  const std::string_view device = f[5];
  const std::string_view proto = f[8];
  std::string_view set = f[12];
  // A TCP reset can answer only TCP, so return-rst goes with tcp and return-icmp with udp; crossed
  // pairs are refused.
  const bool rst = f[1] == "return-rst" && proto == "tcp";
  const bool icmp = f[1] == "return-icmp" && proto == "udp";
  // The whole line becomes a quoted nft comment, which is why it may not exceed the comment limit
  // or contain a quotation mark.
  if (!(rst || icmp) || !PlainName(device) || f[10] != fmt::format("({})", device) ||
      !set.starts_with("!<") || !set.ends_with('>') || line.size() > kMaxComment ||
      line.find('"') != std::string_view::npos) {
    return base::Fail(SyntaxError(number));
  }
  // "!<lan>" has 6 characters; dropping two in front and one behind leaves the 3 of "lan".
  set = set.substr(2, set.size() - 3);
  if (!PlainName(set)) return base::Fail(SyntaxError(number));
  // The addresses are looked up once and written into the rule as fixed values, so a later change
  // of address takes effect only when the anchor is loaded again.
  const auto from = addresses(device);
  // An interface without an IPv4 address sends nothing "from" it: the rule matches nothing.
  if (from.empty()) return std::string();
  for (const auto& addr : from) {
    // The rule compares "ip saddr", which takes IPv4 only; an IPv6 or unreadable address fails the
    // load instead of reaching nft.
    auto parsed = ParseIpAddress(addr);
    if (!parsed || parsed->ipv6) return base::Fail(SyntaxError(number));
  }
  // All conditions must hold for the packet to be rejected. The rule matches the Linux interface
  // name, while its comment keeps the pf line with the name as given.
  return fmt::format(
      "add rule inet {} {} oifname \"{}\" meta l4proto {} ip saddr {{ {} }} ip daddr != @{} "
      "meta skuid != 0 reject with {} comment \"{}\"\n",
      table, kChain, platform::LinuxInterfaceName(device), proto, base::JoinStrings(from, ", "),
      set, rst ? "tcp reset" : "icmp type port-unreachable", line);
}

// "block drop out quick inet|inet6 from any to A" and "block drop in quick inet|inet6 from A
// to any": every packet to or from one address dropped, in the chain of that direction.
base::Result<std::string> TranslateDrop(std::string_view table, std::string_view line, std::size_t number,
                                        bool& needs_in_chain) {
  const auto f = base::Fields(line);
  if (f.size() != 9 || f[0] != "block" || f[1] != "drop" || f[3] != "quick" || f[5] != "from" || f[7] != "to" ||
      (f[4] != "inet" && f[4] != "inet6") || (f[2] != "out" && f[2] != "in")) {
    return base::Fail(SyntaxError(number));
  }
  const bool out = f[2] == "out";
  if ((out && f[6] != "any") || (!out && f[8] != "any")) return base::Fail(SyntaxError(number));
  auto address = ParseIpAddress(out ? f[8] : f[6]);
  // The family word must agree with the address, so "inet" with an IPv6 address is a syntax error.
  if (!address || address->ipv6 != (f[4] == "inet6") || line.size() > kMaxComment) return base::Fail(SyntaxError(number));
  // The flag is only ever switched on, so a later "out" line cannot undo what an earlier "in" line
  // needs.
  needs_in_chain = needs_in_chain || !out;
  return fmt::format("add rule inet {} {} {} {} {} drop comment \"{}\"\n", table, out ? kChain : kInChain,
                     address->ipv6 ? "ip6" : "ip", out ? "daddr" : "saddr", FormatIpAddress(*address), line);
}

// Describes an nft that ran: ok is false when it exited with a failure, and output then holds its
// message. An nft that could not be run is the error of the surrounding Result.
struct NftRun {
  bool ok = false;
  std::string output;
};

base::Result<NftRun> RunNft(std::vector<std::string> args, std::optional<std::string> input) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kNftTimeout);
  base::ProcessSpec spec;
  spec.path = "nft";
  spec.args = std::move(args);
  spec.stdin_data = std::move(input);
  spec.Combined();
  auto result = base::RunProcess(ctx, std::move(spec));
  // Called before the result is examined, so the timeout is released on the error path too.
  cancel();
  if (!result) return base::Fail(result.error());
  return NftRun{.ok = result->Success(), .output = result->output};
}

// The anchor's table as `nft -j` lists it; nothing when it does not exist.
std::optional<nlohmann::json> ListTable(const std::string& table) {
  auto run = RunNft({"-j", "list", "table", "inet", table}, std::nullopt);
  // A failed nft run reads the same as a missing table, and so does unreadable JSON below, which
  // the parser returns as a discarded value instead of throwing.
  if (!run || !run->ok) return std::nullopt;
  auto doc = nlohmann::json::parse(run->output, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The listing is one array mixing tables, chains, sets and rules, each under a key naming its
// kind. Comments come out in listing order, and rules without one are skipped.
std::vector<std::string> RuleComments(const nlohmann::json& doc) {
  std::vector<std::string> out;
  if (!doc.contains("nftables") || !doc["nftables"].is_array()) return out;
  for (const auto& item : doc["nftables"]) {
    if (!item.contains("rule")) continue;
    const auto& rule = item["rule"];
    if (rule.contains("comment") && rule["comment"].is_string()) {
      out.push_back(rule["comment"].get<std::string>());
    }
  }
  return out;
}

bool HasKind(const nlohmann::json& doc, std::string_view kind) {
  if (!doc.contains("nftables") || !doc["nftables"].is_array()) return false;
  for (const auto& item : doc["nftables"]) {
    if (item.contains(std::string(kind))) return true;
  }
  return false;
}

// Each pf table has exactly one IPv4 set.
bool IsIPv4Set(const nlohmann::json& item) {
  // Counting the IPv4 set alone makes a pf table count once, although it is stored as two sets.
  return item.contains("set") && item["set"].value("type", "") == "ipv4_addr";
}

int Fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// Returns 0, or 1 once the message is printed, so callers can pass a nonzero result straight on.
int NftOrFail(std::vector<std::string> args, std::optional<std::string> input) {
  auto run = RunNft(std::move(args), std::move(input));
  if (!run) return Fail("pfctl: " + run.error().message());
  if (!run->ok) return Fail("pfctl: " + std::string(base::TrimSpace(run->output)));
  return 0;
}

// Unreadable links and an unknown device both give an empty list, for which TranslateBlock writes
// no rule.
std::vector<std::string> LinuxIPv4s(std::string_view device) {
  std::vector<std::string> out;
  auto links = ReadLinks();
  if (!links) return out;
  const LinuxLink* link = FindLink(*links, platform::LinuxInterfaceName(device));
  if (link == nullptr) return out;
  for (const auto& addr : link->addresses) {
    if (!addr.ipv6) out.push_back(addr.local);
  }
  return out;
}

// Standard input to its end. Through stdio rather than iostreams: <iostream> would set up the
// C++ streams and their locale at every start of the stand-in, whatever command it answers.
std::string ReadStandardInput() {
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) text.append(chunk, n);
  return text;
}

int LoadAnchor(const std::string& anchor) {
  const std::string rules = ReadStandardInput();
  auto script = TranslatePfRules(anchor, rules, LinuxIPv4s);
  if (!script) {
    return Fail(script.error().message() +
                "\npfctl: Syntax error in config file: pf rules not loaded");
  }
  // nft applies a script from "-f" as one transaction, so if it refuses a line, the anchor's
  // earlier table stays in place.
  return NftOrFail({"-f", "-"}, *script);
}

int FlushAnchor(const std::string& anchor, std::string_view what) {
  const std::string table = AnchorTable(anchor);
  auto doc = ListTable(table);
  if (what == "all") {
    // Flushing an anchor that holds nothing is a success, so a reset can be repeated.
    if (doc) {
      if (int rc = NftOrFail({"delete", "table", "inet", table}, std::nullopt)) return rc;
    }
    std::fprintf(stderr, "rules cleared\nnat cleared\n0 tables deleted.\n");
    return 0;
  }
  if (what == "rules") {
    // An earlier flush of the rules may have removed the chain already, and deleting a missing
    // chain would make nft fail.
    if (doc && HasKind(*doc, "chain")) {
      if (int rc = NftOrFail({"delete", "chain", "inet", table, std::string(kChain)}, std::nullopt)) {
        return rc;
      }
    }
    // The listing dates from before the chain was deleted, but that deletion leaves sets alone, so
    // it still answers this. With no sets left to keep, the table goes as well.
    if (doc && !HasKind(*doc, "set")) {
      if (int rc = NftOrFail({"delete", "table", "inet", table}, std::nullopt)) return rc;
    }
    std::fprintf(stderr, "rules cleared\n");
    return 0;
  }
  if (what == "Tables") {
    // nftables keeps no rule whose set is gone, so flushing the tables removes the whole
    // table; the reset always flushes its rules first.
    int count = 0;
    if (doc) {
      // The count comes from the listing taken before the table is deleted.
      for (const auto& item : (*doc)["nftables"]) count += IsIPv4Set(item) ? 1 : 0;
      if (int rc = NftOrFail({"delete", "table", "inet", table}, std::nullopt)) return rc;
    }
    std::fprintf(stderr, "%d tables deleted.\n", count);
    return 0;
  }
  return Fail("pfctl: unknown flush modifier '" + std::string(what) + "'");
}

int ShowRules(const std::string& anchor) {
  auto doc = ListTable(AnchorTable(anchor));
  // An anchor without a table has no rules, so nothing is printed and the status is 0.
  if (!doc) return 0;
  for (const auto& line : RuleComments(*doc)) std::printf("%s\n", line.c_str());
  return 0;
}

// The token registry in the state folder: one token per line, changed under an exclusive lock.
class TokenRegistry {
 public:
  // Waits for the exclusive lock and keeps it for the object's lifetime, so the read and the write
  // that follows in Enable or Release form one step against other processes. Read and Write may be
  // called only when ok() is true.
  TokenRegistry() {
    const std::filesystem::path folder = StandinStateDir();
    std::error_code ec;
    // The error is not examined: if the folder is missing, the open below fails and ok() reports
    // it.
    std::filesystem::create_directories(folder, ec);
    fd_ = ::open((folder / "pf.tokens").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TokenRegistry() {
    // Closing the descriptor also gives up the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and end the lock early.
  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;

  bool ok() const { return fd_ >= 0; }

  std::vector<std::string> Read() const {
    std::string text;
    char buffer[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    std::vector<std::string> out;
    for (auto line : base::Split(text, "\n")) {
      if (!base::TrimSpace(line).empty()) out.emplace_back(base::TrimSpace(line));
    }
    return out;
  }

  bool Write(const std::vector<std::string>& tokens) const {
    std::string text;
    for (const auto& token : tokens) text += token + "\n";
    // Truncating first keeps the tail of a longer old list from surviving a release. The rewind is
    // needed because Read leaves the offset at the end, and writing there would put a gap of zero
    // bytes in front.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_ = -1;
};

int Enable() {
  TokenRegistry registry;
  if (!registry.ok()) return Fail("pfctl: the token registry cannot be opened");
  auto tokens = registry.Read();
  std::random_device random;
  // Two 32-bit draws fill the upper and lower halves of the 64-bit value.
  const std::uint64_t value = (std::uint64_t{random()} << 32) | random();
  // Setting the lowest bit keeps the token from being zero.
  const std::string token = std::to_string(value | 1);
  tokens.push_back(token);
  if (!registry.Write(tokens)) return Fail("pfctl: the token registry cannot be written");
  std::fprintf(stderr, "pf enabled\nToken : %s\n", token.c_str());
  return 0;
}

int Release(const std::string& token) {
  TokenRegistry registry;
  if (!registry.ok()) return Fail("pfctl: the token registry cannot be opened");
  auto tokens = registry.Read();
  // The token is compared as text. An unknown one changes nothing, and releasing the same token
  // twice fails the second time.
  auto found = std::find(tokens.begin(), tokens.end(), token);
  if (found == tokens.end()) return Fail("pfctl: DIOCSTOPREF: Invalid argument");
  tokens.erase(found);
  if (!registry.Write(tokens)) return Fail("pfctl: the token registry cannot be written");
  // pf counts as disabled once the last token is gone; loaded anchors keep their nftables rules.
  if (tokens.empty()) std::fprintf(stderr, "pf disabled\n");
  return 0;
}

}  // namespace

std::string AnchorTable(std::string_view anchor) {
  std::string out = "trelm_pf_";
  for (char c : anchor) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Everything but ASCII letters and digits becomes "_", so "a/b.c" gives "trelm_pf_a_b_c", a
    // name nft takes unquoted.
    out += keep ? c : '_';
  }
  return out;
}

base::Result<std::string> TranslatePfRules(std::string_view anchor, std::string_view rules,
                                           const DeviceAddresses& addresses) {
  // In the script below, the first "add" ensures there is a table to delete, since deleting a
  // missing one would fail the whole script.
  const std::string table = AnchorTable(anchor);
  // "add" then "delete" replaces whatever the anchor held, as loading an anchor does.
  std::string script = fmt::format(
      "add table inet {0}\ndelete table inet {0}\nadd table inet {0}\n"
      "add chain inet {0} {1} {{ type filter hook output priority 0; policy accept; }}\n",
      table, kChain);
  // Sets and rules are collected apart because a rule can name only a set that already exists; the
  // input may then list them in either order.
  std::string sets;
  std::string blocks;
  bool needs_in_chain = false;
  std::size_t number = 0;
  for (std::string_view line : base::Split(rules, "\n")) {
    // Blank lines are counted as well, so the number in a syntax error matches the input.
    ++number;
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    // "block drop " must be tested before the fallback. Lines of any other kind end in
    // TranslateBlock, which refuses them as syntax errors.
    auto piece = line.starts_with("table ")        ? TranslateTable(table, line, number)
                 : line.starts_with("block drop ") ? TranslateDrop(table, line, number, needs_in_chain)
                                                   : TranslateBlock(table, line, number, addresses);
    if (!piece) return piece;
    (line.starts_with("table ") ? sets : blocks) += *piece;
  }
  // The input chain is added only when a rule needs it, and ahead of the rules, which can only go
  // into an existing chain.
  if (needs_in_chain) {
    script += fmt::format("add chain inet {} {} {{ type filter hook input priority 0; policy accept; }}\n", table,
                          kInChain);
  }
  return script + sets + blocks;
}

int Pfctl(const std::vector<std::string>& args) {
  // As on macOS, where /dev/pf is root's alone.
  if (::geteuid() != 0) return Fail("pfctl: /dev/pf: Permission denied");
  // The root check comes first, so without root even a malformed command gets the permission
  // error, not the usage text.
  if (args.size() == 1 && args[0] == "-E") return Enable();
  if (args.size() == 2 && args[0] == "-X") return Release(args[1]);
  if (args.size() == 4 && args[0] == "-a") {
    if (args[2] == "-f" && args[3] == "-") return LoadAnchor(args[1]);
    if (args[2] == "-F") return FlushAnchor(args[1], args[3]);
    if (args[2] == "-s" && args[3] == "rules") return ShowRules(args[1]);
  }
  return Fail("usage: pfctl -E | -X token | -a anchor (-f - | -F rules|Tables|all | -s rules)");
}

}  // namespace trelm::standin
