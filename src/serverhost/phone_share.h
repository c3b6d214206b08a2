// The bare link of a server or share for a phone client: a QR code drawn in the terminal, or
// the plain link with a warning, for `user invite --qr|--format link` and `server shares`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "serverhost/server_config.h"

namespace trelm::serverhost {

struct qrCode {
  int size = 0;                           // modules per side
  std::function<bool(int, int)> dark;     // whether the module at x, y is dark
};

// A QR code of the text at error-correction level L.
base::Result<qrCode> qrEncode(std::string_view text);

// Draws a code as terminal text (dark modules filled unless inverted).
using qrDrawer = std::function<std::string(const qrCode&, bool invert)>;

struct phoneShareRequest {
  bool qr = false;
  std::string format;
  bool invert = false;
  bool json = false;            // the list form only
  std::string name;             // the list form only: the first argument
};

struct phoneShareOutput {
  std::string Link;
  std::string UDPLink;
  bool QR = false;
  bool Invert = false;
};

base::Result<std::string> renderPhoneShare(const phoneShareOutput& share, const qrDrawer& draw);

// The phone text when --qr or --format was given (handled), else not handled.
struct phoneShareResult {
  bool handled = false;
  std::string text;
};
base::Result<phoneShareResult> phoneShareFor(const phoneShareRequest& request,
                                             std::string_view link, std::string_view udp_link,
                                             const qrDrawer& draw);
base::Result<phoneShareResult> replayShare(const phoneShareRequest& request,
                                           const std::vector<shareInfo>& shares,
                                           const qrDrawer& draw);

}  // namespace trelm::serverhost
