/*
 * Encodes text as raw bytes with libqrencode, letting it choose the smallest version that fits,
 * and exposes the modules through a lookup function.
 */
#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "base/system_error.h"
#include "serverhost/phone_share.h"

namespace trelm::serverhost {

base::Result<qrCode> qrEncode(std::string_view text) {
  std::shared_ptr<QRcode> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L),
      QRcode_free);
  if (!code) return base::Fail(base::ErrnoError(errno));
  const int size = code->width;
  // The closure shares ownership of the code, so the modules live as long as some copy of it does.
  // Points outside are light, which lets callers draw a margin.
  return qrCode{.size = size, .dark = [code, size](int x, int y) {
                  if (x < 0 || y < 0 || x >= size || y >= size) return false;
                  // The lowest bit of a libqrencode module byte is its colour; the others describe
                  // its role.
                  return (code->data[y * size + x] & 1) != 0;
                }};
}

}  // namespace trelm::serverhost
