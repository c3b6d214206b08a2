/*
 * Packs share links into a prefixed base64url text and unpacks them again. Encoding wraps the
 * links in a small JSON envelope, with "link" for one and "links" for several. Decoding strips the
 * prefix, lets the payload's first character decide between an envelope, a bare link and two
 * refused kinds of code, and then checks each link. Encoding makes no such check, so a code built
 * from an unsupported text is refused only when it is read.
 */
#include "trelmlink/code.h"

#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "linkkind/kind.h"
#include "trelmlink/enrollment.h"

namespace trelm::trelmlink {
namespace {

// DecodeAll compares the payload's first byte with these two. An envelope starts with '{' or white
// space, so it cannot be mistaken for either.
constexpr std::uint8_t kMultiServerByte = 0x02;
constexpr std::uint8_t kEnrollmentByte = 0x03;
constexpr int kEnvelopeVersion = 1;

// Checked against an envelope's "transport". Encode writes there what linkkind::Kind returns, so a
// kind missing here makes DecodeAll refuse the single-link codes that carry it.
constexpr std::array<std::string_view, 6> kKnownTransports{
    linkkind::kBrook,  linkkind::kReality,     linkkind::kHysteria2,
    linkkind::kTrojan, linkkind::kShadowsocks, linkkind::kVmess,
};

std::string CodeOf(const base::json::Object& envelope) {
  // Texts and integers only: encoding cannot fail.
  return std::string(kScheme) + base::kBase64RawURL.Encode(*base::json::Encode(envelope));
}

bool IsKnownTransport(std::string_view transport) {
  for (auto kind : kKnownTransports) {
    if (transport == kind) return true;
  }
  return false;
}

base::Error EnvelopeError(const base::Error& cause) {
  return base::Errorf("trelm 链接解析失败: {}", cause);
}

// Members other than these four are ignored.
base::Result<std::vector<std::string>> DecodeEnvelope(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return base::Fail(EnvelopeError(parsed.error()));
  auto fields = base::json::Fields::Of(*parsed, "envelope");
  if (!fields) return base::Fail(EnvelopeError(fields.error()));
  auto version = fields->Get<int>("v");
  if (!version) return base::Fail(EnvelopeError(version.error()));
  auto transport = fields->Get<std::string>("transport");
  if (!transport) return base::Fail(EnvelopeError(transport.error()));
  // Encode writes no "links" and EncodeMulti no "link" or "transport", so these reads rely on an
  // absent member coming back empty.
  auto link = fields->Get<std::string>("link");
  if (!link) return base::Fail(EnvelopeError(link.error()));
  auto links = fields->Get<std::vector<std::string>>("links");
  if (!links) return base::Fail(EnvelopeError(links.error()));

  if (*version != kEnvelopeVersion) {
    return base::Fail(base::Errorf("不支持的 trelm 链接版本: {}", *version));
  }
  // A filled "links" wins: with "link" a and "links" b, c the result is b, c, and "transport" is
  // not checked.
  if (!links->empty()) return std::move(*links);
  // Only checked: the kind of a link is always read from the link itself.
  if (!transport->empty() && !IsKnownTransport(*transport)) {
    return base::Fail(base::Errorf("不支持的 trelm transport: {}", *transport));
  }
  return std::vector<std::string>{std::move(*link)};
}

}  // namespace

std::string Encode(std::string_view link) {
  base::json::Object envelope;
  envelope.Add("v", kEnvelopeVersion);
  envelope.AddOmitEmpty("transport", linkkind::Kind(link));
  envelope.AddOmitEmpty("link", link);
  return CodeOf(envelope);
}

std::string EncodeMulti(const std::vector<std::string>& links) {
  if (links.empty()) return "";
  // A list of one takes the single form, so it gives the same code as Encode and keeps its
  // transport.
  if (links.size() == 1) return Encode(links.front());
  base::json::Object envelope;
  envelope.Add("v", kEnvelopeVersion);
  envelope.Add("links", base::json::ArrayOf(links));
  return CodeOf(envelope);
}

base::Result<std::vector<std::string>> DecodeAll(std::string_view code) {
  auto bytes = detail::payload(code);
  if (!bytes) return base::Fail(bytes.error());
  const std::string& data = *bytes;
  if (!data.empty() && static_cast<std::uint8_t>(data.front()) == kMultiServerByte) {
    return base::Fail(base::Error("这是多台服务器的码,要用 DecodeServers 读"));
  }
  if (!data.empty() && static_cast<std::uint8_t>(data.front()) == kEnrollmentByte) {
    return base::Fail(detail::errEnrollmentCode);
  }
  std::vector<std::string> links;
  // Trimming serves this test only; the envelope parser gets the payload as it came. Anything not
  // starting with '{' is taken whole as one link, an empty payload included, and has to pass the
  // check below.
  if (base::TrimSpace(data).starts_with('{')) {
    auto decoded = DecodeEnvelope(data);
    if (!decoded) return base::Fail(decoded.error());
    links = std::move(*decoded);
  } else {
    links.push_back(data);
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    // One unsupported link fails the whole code, so a caller never gets part of a list.
    if (!linkkind::IsClientLink(links[i])) {
      return base::Fail(base::Errorf("trelm 链接内容不受支持(第 {} 条)", i));
    }
  }
  return links;
}

base::Result<std::string> Decode(std::string_view code) {
  auto links = DecodeAll(code);
  if (!links) return base::Fail(links.error());
  // front() is valid because a successful DecodeAll holds at least one link: an envelope gives a
  // filled "links" or its single "link", and a bare payload gives itself.
  return std::move(links->front());
}

namespace detail {

base::Result<std::string> payload(std::string_view code) {
  std::string_view rest;
  // The order of the two tests does not matter: after "trelm" one prefix goes on with 'l' and the
  // other with ':', so no text starts with both.
  if (code.starts_with(kLegacyScheme)) {
    rest = code.substr(kLegacyScheme.size());
  } else if (code.starts_with(kScheme)) {
    rest = code.substr(kScheme.size());
  } else {
    return base::Fail(base::Errorf("不是 trelm 链接(应以 {} 开头)", kScheme));
  }
  auto decoded = base::kBase64RawURL.Decode(rest);
  if (!decoded) return base::Fail(base::Errorf("trelm 链接解码失败: {}", decoded.error()));
  return std::move(*decoded);
}

base::Result<std::string> bare(std::string_view text) {
  // Trims first because DecodeAll does not, and a space before the prefix would make it refuse the
  // code. Text without either prefix is returned without checking that it is a link.
  const std::string_view trimmed = base::TrimUnicodeSpace(text);
  if (trimmed.starts_with(kScheme) || trimmed.starts_with(kLegacyScheme)) {
    return Decode(trimmed);
  }
  return std::string(trimmed);
}

}  // namespace detail
}  // namespace trelm::trelmlink
