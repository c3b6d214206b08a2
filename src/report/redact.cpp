#include "report/redact.h"

#include <array>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ip_addr.h"
#include "report/regex_replace.h"

namespace trelm::report {
namespace {

constexpr std::array<std::string_view, 6> kKeepHosts = {
    "ipify.org", "cloudflare.com", "workers.dev", "github.com", "apple.com", "localhost",
};

constexpr std::array<std::string_view, 16> kKeepPrefixes = {
    "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16", "127.0.0.0/8",
    "198.51.100.0/24", "198.18.0.0/15", "224.0.0.0/4",   "0.0.0.0/8",     "255.255.255.255/32", "::1/128",
    "fe80::/10",      "fc00::/7",      "ff00::/8",      "::/128",
};

// The patterns are linear-time (RE2), so a log line of any length costs its length. The secrets
// are the log redaction's; what stays here hides where the user goes.
struct Patterns {
  RE2 link{R"([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>]+)"};
  RE2 uuid{R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)"};
  RE2 ipv4{R"(\b(?:\d{1,3}\.){3}\d{1,3}(?:/\d{1,2})?\b)"};
  RE2 ipv6{R"(\b(?:[0-9a-fA-F]{0,4}:){2,7}[0-9a-fA-F]{1,4}(?:/\d{1,3})?\b)"};
  RE2 host{R"((?i)\b(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-z]{2,63})\b)"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

std::vector<base::IPPrefix> KeepPrefixes() {
  std::vector<base::IPPrefix> out;
  for (std::string_view text : kKeepPrefixes) out.push_back(base::ParsePrefix(text).value());
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool IsKeptHost(std::string_view host) {
  std::string lower = Lower(host);
  for (std::string_view kept : kKeepHosts) {
    if (lower == kept || (lower.size() > kept.size() && lower.ends_with(kept) &&
                          lower[lower.size() - kept.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// What follows "://" up to the first "/": whether it names a user, and the host it names.
struct LinkAuthority {
  bool has_user = false;
  std::string host;
};

LinkAuthority AuthorityOf(std::string_view link) {
  std::string_view rest = link.substr(link.find("://") + 3);
  LinkAuthority out;
  std::size_t at = rest.rfind('@', rest.find('/'));
  std::size_t slash = rest.find('/');
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    out.has_user = true;
    rest.remove_prefix(at + 1);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  out.host = std::string(rest);
  return out;
}

class Redactor {
 public:
  explicit Redactor(const LogRedaction& secrets) : secrets_(secrets) {}

  std::string Line(std::string_view text) {
    if (text.empty()) return {};
    const Patterns& p = P();
    std::string out = ReplaceEach(text, p.link, [](auto g) { return KeepLink(g[0]) ? std::string(g[0]) : "<link>"; });
    out = secrets_.Line(out);
    out = ReplaceEach(out, p.uuid, [](auto) { return std::string("<uuid>"); });
    out = ReplaceEach(out, p.ipv4, [this](auto g) { return Address(g[0]); });
    out = ReplaceEach(out, p.ipv6, [this](auto g) { return Address(g[0]); });
    return ReplaceEach(out, p.host, [](auto g) { return IsKeptHost(g[0]) ? std::string(g[0]) : "<host>"; });
  }

 private:
  // A link with user information or a query carries credentials wherever it points.
  static bool KeepLink(std::string_view link) {
    if (link.find('?') != std::string_view::npos) return false;
    LinkAuthority authority = AuthorityOf(link);
    return !authority.has_user && IsKeptHost(authority.host);
  }

  std::string Address(std::string_view match) {
    std::size_t slash = match.find('/');
    std::string_view text = match.substr(0, slash);
    std::string_view suffix = slash == std::string_view::npos ? std::string_view() : match.substr(slash);
    auto addr = base::ParseAddr(text);
    // A time of day or a hardware address looks like IPv6 but is none.
    if (!addr || !addr->Zone().empty()) return std::string(match);
    static const std::vector<base::IPPrefix> keep = KeepPrefixes();
    for (const base::IPPrefix& prefix : keep) {
      if (prefix.Contains(*addr)) return std::string(match);
    }
    auto [it, fresh] = numbers_.try_emplace(addr->String(), static_cast<int>(numbers_.size()) + 1);
    return fmt::format("<ip-{}>{}", it->second, suffix);
  }

  const LogRedaction& secrets_;
  std::map<std::string, int> numbers_;
};

void RedactChecks(Redactor& r, std::vector<Check>& checks) {
  for (Check& check : checks) {
    check.Detail = r.Line(check.Detail);
    check.Hint = r.Line(check.Hint);
  }
}

}  // namespace

Bundle Redact(const Bundle& bundle) { return Redact(bundle, LogRedaction()); }

Bundle Redact(const Bundle& bundle, const LogRedaction& secrets) {
  Redactor r(secrets);
  Bundle out = bundle;
  RedactChecks(r, out.Doctor);
  RedactChecks(r, out.DoctorAfter);
  for (std::string& line : out.LogTail) line = r.Line(line);
  out.Failure.ErrorCode = r.Line(out.Failure.ErrorCode);
  return out;
}

std::string RedactLine(std::string_view text) { return Redactor(LogRedaction()).Line(text); }

}  // namespace trelm::report
