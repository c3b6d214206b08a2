/*
 * Holds the naming and link rules shared by the configuration checks. Host names are normalised to
 * one comparable form, while server names are accepted or refused as they stand. Links under a
 * known scheme are decoded and others are passed through.
 */
#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "trelmlink/code.h"

namespace trelm::config {
namespace {

bool IsServerNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// Trims, lower-cases and drops all trailing dots, so "NAS.Lan.." becomes "nas.lan". Input of
// spaces or dots alone gives an empty string, which callers must handle.
std::string NormalizeHostName(std::string_view name) {
  std::string normal = base::ToLower(base::TrimSpace(name));
  while (!normal.empty() && normal.back() == '.') normal.pop_back();
  return normal;
}

base::Status ValidateServerName(std::string_view name) {
  if (base::TrimSpace(name).empty()) return base::Fail(base::Error("服务器名字不能为空"));
  if (name.size() > kMaxServerNameBytes) {
    return base::Fail(base::Errorf("服务器名字过长({} > {}): {}", name.size(), kMaxServerNameBytes, base::Quote(name)));
  }
  // The name is tested untrimmed, so an outer space fails here; egress names are trimmed by their
  // caller first.
  for (char c : name) {
    if (!IsServerNameChar(c)) {
      return base::Fail(base::Errorf("服务器名字只允许字母数字与 . _ -,got {}", base::Quote(name)));
    }
  }
  // A name of dots alone ("." or "..") stands for a folder wherever a name meets a path, and
  // is no host a server could have.
  if (name.find_first_not_of('.') == std::string_view::npos) {
    return base::Fail(base::Errorf("服务器名字不能只由点组成,got {}", base::Quote(name)));
  }
  return base::Ok();
}

// Fails only when Decode does; text under neither scheme is returned unchanged and is not checked.
base::Result<std::string> UnwrapLink(std::string_view link) {
  if (link.starts_with(trelmlink::kScheme) || link.starts_with(trelmlink::kLegacyScheme)) {
    return trelmlink::Decode(link);
  }
  return std::string(link);
}

std::vector<std::string> DefaultFakeIPFilter() {
  return {"*.lan", "*.local", "*.localdomain", "*.arpa", "*.ts.net", "*.tailscale.com"};
}

}  // namespace trelm::config
