/*
 * Turns the links of a server or share into text for a phone. replayShare finds a share by name
 * and passes its links to phoneShareFor, which settles whether phone text was asked for and has
 * renderPhoneShare build it. A request with neither qr nor a format is a success with handled
 * false, not an error.
 */
#include "serverhost/phone_share.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"

namespace trelm::serverhost {
namespace {

constexpr std::string_view kFormatRefusal =
    "--format only accepts link (the bare link a phone client can read); leave the flag off if "
    "this is for a computer";

// A format made of blanks counts as not given.
bool asked(const phoneShareRequest& request) {
  return request.qr || !base::TrimSpace(request.format).empty();
}

// An empty format passes, since a request with qr alone arrives without one; asked has already
// ruled out a request with neither.
bool formatIsLink(const phoneShareRequest& request) {
  const std::string_view format = base::TrimSpace(request.format);
  return format.empty() || format == "link";
}

}  // namespace

base::Result<std::string> renderPhoneShare(const phoneShareOutput& share, const qrDrawer& draw) {
  // The main link is required even when there is a UDP link.
  if (base::TrimSpace(share.Link).empty()) {
    return base::Fail(base::Error(
        "this server has no link to share yet (run trelm server install first, or pass --host)"));
  }
  if (!share.QR) {
    std::string out = share.Link + "\n";
    if (!share.UDPLink.empty()) out += share.UDPLink + "\n";
    out +=
        "⚠ The above is a bare link carrying a cleartext credential, and it is now in your shell "
        "history; think about everywhere it passes through before sending it to someone, or use "
        "--qr instead (the credential appears as an image, so it stays out of your history and "
        "your clipboard)\n";
    return out;
  }
  // Only the main link is encoded; a UDP link just earns the note at the end.
  auto code = qrEncode(share.Link);
  if (!code) return base::Fail(base::Errorf("generating the QR code: {}", code.error()));
  std::string out = draw(*code, share.Invert);
  out += "Scan this code with sing-box / Hiddify / v2rayN / NekoBox to import it.\n";
  // The hint advises inverting, so it is left out when the code is inverted already.
  if (!share.Invert) {
    out +=
        "If it will not scan, your terminal is probably on a dark theme — add --qr-invert and try "
        "again.\n";
  }
  if (!share.UDPLink.empty()) {
    out +=
        "(this server also has a hysteria2 UDP fast-lane link, optional on a phone; use --format "
        "link to see it)\n";
  }
  return out;
}

base::Result<phoneShareResult> phoneShareFor(const phoneShareRequest& request,
                                             std::string_view link, std::string_view udp_link,
                                             const qrDrawer& draw) {
  if (!asked(request)) return phoneShareResult{};
  if (!formatIsLink(request)) return base::Fail(base::Error(std::string(kFormatRefusal)));
  // qr wins when both it and the format are given, as the plain text form is used only when QR is
  // false.
  auto text = renderPhoneShare({.Link = std::string(link),
                                .UDPLink = std::string(udp_link),
                                .QR = request.qr,
                                .Invert = request.invert},
                               draw);
  if (!text) return base::Fail(text.error());
  return phoneShareResult{.handled = true, .text = std::move(*text)};
}

base::Result<phoneShareResult> replayShare(const phoneShareRequest& request,
                                           const std::vector<shareInfo>& shares,
                                           const qrDrawer& draw) {
  // The order of the checks decides which refusal a request that breaks several rules gets:
  // format, then json, then name. json alone stops here as not handled.
  if (!asked(request)) return phoneShareResult{};
  if (!formatIsLink(request)) return base::Fail(base::Error("--format only accepts link"));
  if (request.json) {
    return base::Fail(base::Error(
        "--json is the redacted output and contradicts --qr / --format link, which print the "
        "credential; use one or the other"));
  }
  const std::string_view name = base::TrimSpace(request.name);
  if (name.empty()) {
    return base::Fail(base::Error(
        "which share? for example: trelm user invite alice --qr (run trelm user list first to "
        "see the names)"));
  }
  for (const shareInfo& share : shares) {
    // The match is exact, case included; only blanks around the requested name are ignored, so "
    // alice " finds alice but Alice does not.
    if (share.Name != name) continue;
    // The format is set to link whatever was given: it has passed the check above, and qr still
    // picks the form. A share with no link is refused in renderPhoneShare.
    return phoneShareFor({.qr = request.qr, .format = "link", .invert = request.invert},
                         share.Config.Link, share.Config.UDPLink, draw);
  }
  return base::Fail(base::Errorf("there is no share named {} (trelm user list lists the existing ones)",
                                 base::Quote(name)));
}

}  // namespace trelm::serverhost
