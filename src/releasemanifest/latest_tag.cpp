/*
 * Checks the text of the latest file in two steps: ParseLatestTag trims it and ValidTag judges
 * what is left, with Shown quoting a refused text for the error.
 */
#include "releasemanifest/latest_tag.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"

namespace trelm::releasemanifest {
namespace {

constexpr std::size_t kMaxTagBytes = 64;
constexpr std::size_t kQuotedLatestBytes = 80;

bool TagCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

std::string Shown(std::string_view text) {
  if (text.size() <= kQuotedLatestBytes) return base::Quote(text);
  return base::Quote(fmt::format("{}…", text.substr(0, kQuotedLatestBytes)));
}

}  // namespace

bool ValidTag(std::string_view tag) {
  // The length is tested first, so reading tag[0] and tag[1] stays in bounds.
  if (tag.size() < 2 || tag.size() > kMaxTagBytes || tag[0] != 'v' || tag[1] < '0' || tag[1] > '9') {
    return false;
  }
  for (char c : tag.substr(2)) {
    if (!TagCharacter(c)) return false;
  }
  // A dot passes the loop on its own, so "v1..2" is caught only here.
  return tag.find("..") == std::string_view::npos;
}

base::Result<std::string> ParseLatestTag(std::string_view bytes) {
  const std::string_view tag = base::TrimSpace(bytes);
  if (!ValidTag(tag)) {
    return base::Fail(base::Errorf("the download site's latest file does not name a release ({})", Shown(tag)));
  }
  return std::string(tag);
}

}  // namespace trelm::releasemanifest
