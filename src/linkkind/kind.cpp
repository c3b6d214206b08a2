/*
 * Sorts share links by comparing their start with a prefix table and falls back to brook, so every
 * string gets a kind; the TCP check then works on that kind, not on the link.
 */
#include "linkkind/kind.h"

#include <array>
#include <utility>

namespace trelm::linkkind {
namespace {

struct SchemeKind {
  std::string_view prefix;
  std::string_view kind;
};

// Order matters: the first matching prefix wins.
constexpr std::array<SchemeKind, 6> schemeKinds{{
    {"vless://", kReality},
    {"hysteria2://", kHysteria2},
    {"hy2://", kHysteria2},
    {"trojan://", kTrojan},
    {"ss://", kShadowsocks},
    {"vmess://", kVmess},
}};

constexpr std::array<std::string_view, 5> answersTCP{kReality, kTrojan, kShadowsocks, kVmess,
                                                     kBrook};

}  // namespace

std::string Kind(std::string_view link) {
  for (const auto& row : schemeKinds) {
    if (link.starts_with(row.prefix)) return std::string(row.kind);
  }
  return std::string(kBrook);
}

bool AnswersTCP(std::string_view kind) {
  for (auto tcp_kind : answersTCP) {
    if (kind == tcp_kind) return true;
  }
  return false;
}

bool IsClientLink(std::string_view link) {
  return Kind(link) != kBrook || link.starts_with("brook://");
}

}  // namespace trelm::linkkind
