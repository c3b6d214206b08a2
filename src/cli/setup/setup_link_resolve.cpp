/*
 * Turns the text a user pasted into links the rest of the program can use, or into a one-line
 * error. Both public resolvers trim the text, check its shape and then either open it as an
 * envelope or accept it as a plain link of a known kind. Links found inside an envelope go through
 * the same shape check, because encoding hides their characters from the first one. One resolver
 * returns each link in its own envelope for the configuration, the other the first link with an
 * encoded form for a probe.
 */
#include "cli/setup/setup_links.h"

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "linkkind/kind.h"
#include "trelmlink/code.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kNotClientLink = "not a supported client link";

// A link is a URL: a control character (C0, DEL or C1) is never part of one, and it could
// break the line it is written on or reach a terminal as an escape sequence. Bytes that are
// not UTF-8 are no part of one either, and the trelm:// form (JSON) could not carry them
// unchanged.
base::Status CheckCharacters(std::string_view text) {
  while (!text.empty()) {
    // Whole code points are tested, not bytes, because UTF-8 continuation bytes overlap the C1
    // range: É is C3 89 and passes as U+00C9, while C2 9B decodes to U+009B and is refused. A lone
    // 91 does not decode at all.
    const std::optional<base::DecodedRune> decoded = base::DecodeRune(text);
    if (!decoded) return base::Fail(base::Errorf("{}: it is not UTF-8 text", kNotClientLink));
    const char32_t rune = decoded->rune;
    if (rune < 0x20 || (rune >= 0x7f && rune <= 0x9f)) {
      return base::Fail(base::Errorf("{}: it holds a control character", kNotClientLink));
    }
    text.remove_prefix(decoded->width);
  }
  return base::Ok();
}

// Expects trimmed text, so blank input arrives here as empty. The length is tested before the
// characters, which bounds the scan; 65536 bytes still pass and 65537 do not.
base::Status CheckShape(std::string_view trimmed) {
  if (trimmed.empty()) return base::Fail(base::Error("the link is empty"));
  if (trimmed.size() > kMaxLinkBytes) {
    return base::Fail(base::Errorf("the link is too long ({} bytes; at most {})", trimmed.size(), kMaxLinkBytes));
  }
  return CheckCharacters(trimmed);
}

base::Result<std::vector<std::string>> OpenEnvelope(std::string_view trimmed) {
  auto inner = trelmlink::DecodeAll(trimmed);
  if (!inner) return base::Fail(inner.error());
  // One bad inner link refuses the whole envelope; the good ones are not returned without it.
  for (const std::string& link : *inner) {
    if (auto shaped = CheckShape(base::TrimSpace(link)); !shaped) return base::Fail(shaped.error());
  }
  return inner;
}

}  // namespace

bool isLinkEnvelope(std::string_view text) {
  return text.starts_with(trelmlink::kScheme) || text.starts_with(trelmlink::kLegacyScheme);
}

base::Result<configLinks> resolveConfigLinks(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (auto shaped = CheckShape(trimmed); !shaped) return base::Fail(shaped.error());
  std::vector<std::string> inner;
  if (isLinkEnvelope(trimmed)) {
    auto opened = OpenEnvelope(trimmed);
    if (!opened) return base::Fail(opened.error());
    inner = std::move(*opened);
  } else {
    if (!linkkind::IsClientLink(trimmed)) return base::Fail(base::Error(std::string(kNotClientLink)));
    inner = {std::string(trimmed)};
  }
  // front() relies on a successful decode giving at least one link.
  configLinks resolved{.first = inner.front(), .links = {}};
  // A bundle of three becomes three one-link envelopes in the same order, and a link from the
  // older scheme is encoded anew like the others.
  for (const std::string& link : inner) resolved.links.push_back(trelmlink::Encode(link));
  return resolved;
}

base::Result<clientLink> normalizeClientLink(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (auto shaped = CheckShape(trimmed); !shaped) return base::Fail(shaped.error());
  if (linkkind::IsClientLink(trimmed)) return clientLink{std::string(trimmed), trelmlink::Encode(trimmed)};
  if (!isLinkEnvelope(trimmed)) return base::Fail(base::Error(std::string(kNotClientLink)));
  auto opened = OpenEnvelope(trimmed);
  if (!opened) return base::Fail(opened.error());
  std::string first = opened->front();
  // The envelope is kept whole, so for a bundle of two, encoded still holds both links while inner
  // is only the first. The older scheme takes the path below, where encoded holds the first link
  // alone.
  if (trimmed.starts_with(trelmlink::kScheme)) return clientLink{std::move(first), std::string(trimmed)};
  // Encoded before the return, which moves first away.
  std::string encoded = trelmlink::Encode(first);
  return clientLink{std::move(first), std::move(encoded)};
}

}  // namespace trelm::cli
