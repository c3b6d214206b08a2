/*
 * Pins the wording and order of the phone text, then checks the encoder end to end. The text tests
 * pass drawMarker as the drawer, so the output shows just the size and polarity handed to it. The
 * encoder test builds a PNG from the code by hand with zlib, runs zbarimg on it and compares the
 * decoded text with the link.
 */
#include "serverhost/phone_share.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"

namespace trelm::serverhost {
namespace {

const std::string kScanLine = "Scan this code with sing-box / Hiddify / v2rayN / NekoBox to import it.\n";
const std::string kDarkHint =
    "If it will not scan, your terminal is probably on a dark theme — add --qr-invert and try again.\n";
const std::string kUdpNote =
    "(this server also has a hysteria2 UDP fast-lane link, optional on a phone; use --format link "
    "to see it)\n";

// Stands for the terminal drawing: the size and polarity, so the tests see what was drawn.
std::string drawMarker(const qrCode& code, bool invert) {
  return fmt::format("[QR {} {}]\n", code.size, invert ? "inverted" : "plain");
}

TEST(PhoneShare, QrFormAndItsHints) {
  auto plain = renderPhoneShare({.Link = "vless://u@h:443", .QR = true}, drawMarker);
  ASSERT_TRUE(plain);
  // The link is 15 bytes, and the smallest QR version holds 17 at level L in byte mode, hence 21
  // modules per side.
  EXPECT_EQ(*plain, "[QR 21 plain]\n" + kScanLine + kDarkHint);
  auto inverted = renderPhoneShare(
      {.Link = "vless://u@h:443", .UDPLink = "hysteria2://p@h:443", .QR = true, .Invert = true},
      drawMarker);
  ASSERT_TRUE(inverted);
  // The UDP link adds its note without being encoded, so the size stays 21; the dark-theme hint is
  // gone because the code is inverted.
  EXPECT_EQ(*inverted, "[QR 21 inverted]\n" + kScanLine + kUdpNote);
}

TEST(PhoneShare, TextFormPrintsBothLinksMainFirst) {
  // QR keeps its default of false, which picks the text form and leaves the drawer uncalled.
  auto text = renderPhoneShare({.Link = "vless://u@h:443", .UDPLink = "hysteria2://p@h:443"}, drawMarker);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("vless://u@h:443\nhysteria2://p@h:443\n⚠ The above is a bare link"));
}

TEST(PhoneShare, PhoneShareForRefusalsAndPrecedence) {
  // Not handled is still a success, so the result can be dereferenced without a check.
  EXPECT_FALSE(phoneShareFor({}, "vless://u@h:1", "", drawMarker)->handled);
  EXPECT_FALSE(phoneShareFor({.format = "  "}, "vless://u@h:1", "", drawMarker)->handled);
  auto refused = phoneShareFor({.format = "qr"}, "vless://u@h:1", "", drawMarker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "--format only accepts link (the bare link a phone client can read); leave the flag "
            "off if this is for a computer");
  auto both = phoneShareFor({.qr = true, .format = "link"}, "vless://u@h:1", "", drawMarker);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->handled);
  EXPECT_TRUE(both->text.starts_with("[QR "));
  // A link of blanks counts as no link.
  auto empty = phoneShareFor({.format = "link"}, " ", "", drawMarker);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "this server has no link to share yet (run trelm server install first, or pass --host)");
}

TEST(PhoneShare, ReplayShareRefusalsInOrder) {
  // alice has a link to print; bob has a listen address and a password but no link, which leads to
  // the last refusal below.
  const std::vector<shareInfo> shares = {
      {.Name = "alice", .Config = {.Type = "reality", .Link = "vless://a@h:443"}},
      {.Name = "bob", .Config = {.Listen = ":10000", .Password = "p"}},
  };
  struct Case {
    phoneShareRequest request;
    std::string error;
  };
  // The first request breaks the format, json and name rules together, so its message shows that
  // the format is checked first. Each later row satisfies the checks that come before the one it
  // expects to fail.
  const std::vector<Case> cases = {
      {{.qr = true, .format = "qr", .json = true}, "--format only accepts link"},
      {{.qr = true, .json = true, .name = "alice"},
       "--json is the redacted output and contradicts --qr / --format link, which print the "
       "credential; use one or the other"},
      {{.qr = true, .name = " "},
       "which share? for example: trelm user invite alice --qr (run trelm user list first to see "
       "the names)"},
      {{.format = "link", .name = "Alice"},
       "there is no share named \"Alice\" (trelm user list lists the existing ones)"},
      {{.format = "link", .name = "bob"},
       "this server has no link to share yet (run trelm server install first, or pass --host)"},
  };
  for (const auto& c : cases) {
    auto out = replayShare(c.request, shares, drawMarker);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message(), c.error);
  }
  // json without qr or a format is not a contradiction, and the missing name does not matter
  // either.
  EXPECT_FALSE(replayShare({.json = true}, shares, drawMarker)->handled);
  auto alice = replayShare({.format = "link", .name = " alice "}, shares, drawMarker);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->text.starts_with("vless://a@h:443\n⚠"));
}

// A PNG chunk is a big-endian length, a four-byte type, the data and a CRC. The length counts the
// data alone while the CRC covers type and data, which is why those two are joined in body first.
void appendChunk(std::string& png, std::string_view type, std::string_view data) {
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(data.size()));
  png.append(reinterpret_cast<const char*>(&length), 4);
  std::string body(type);
  body += data;
  png += body;
  const std::uint32_t crc = htonl(static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  png.append(reinterpret_cast<const char*>(&crc), 4);
}

// The code as an 8-bit grey PNG, 6 pixels per module, with the quiet zone of 4 modules.
std::string toPng(const qrCode& code) {
  constexpr int kScale = 6;
  constexpr int kQuiet = 4;
  // A 21-module code gives (21 + 2 * 4) * 6 = 174 pixels per side.
  const int side = (code.size + 2 * kQuiet) * kScale;
  std::string raw;
  for (int py = 0; py < side; ++py) {
    raw += '\0';  // no filter
    for (int px = 0; px < side; ++px) {
      // Pixel 0 maps to module 0 / 6 - 4 = -4 and pixel 24 to module 0. The quiet zone thus asks
      // for modules outside the code, and dark must answer false there for the margin to come out
      // white.
      const bool dark = code.dark(px / kScale - kQuiet, py / kScale - kQuiet);
      raw += dark ? '\0' : '\xff';
    }
  }
  // compressBound gives the worst case to allocate; compress then sets packed_size to the bytes it
  // used, and the string is cut to that.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  EXPECT_EQ(::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                       reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())),
            Z_OK);
  packed.resize(packed_size);
  std::string ihdr;
  // The image is square, so the same value serves as width and height.
  const std::uint32_t w = htonl(static_cast<std::uint32_t>(side));
  ihdr.append(reinterpret_cast<const char*>(&w), 4);
  ihdr.append(reinterpret_cast<const char*>(&w), 4);
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after the first byte.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale
  std::string png("\x89PNG\r\n\x1a\n", 8);
  appendChunk(png, "IHDR", ihdr);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", "");
  return png;
}

TEST(QrEncode, DecodesBackWithZbarimg) {
  auto zbar = base::LookPath("zbarimg");
  if (!zbar) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  // Far longer than the links above, so the code needs a larger version than the 21-module one.
  const std::string link =
      "vless://0a1b2c3d-0000-4000-8000-00000000000a@203.0.113.7:443?encryption=none&flow=xtls-"
      "rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=abcdefghijklmnopqrstuvwxyz"
      "0123456789ABCDEFG&sid=0123abcd&type=tcp#trelm";
  auto code = qrEncode(link);
  ASSERT_TRUE(code) << code.error().message();
  base::TempDir dir;
  const std::string png = dir.Join("code.png");
  ASSERT_TRUE(base::WriteFileAtomic(png, toPng(*code)));
  auto run = base::RunProcess(base::Context::Background(),
                              {.path = *zbar, .args = {"--quiet", "--raw", png}});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->Success()) << run->error_output;
  EXPECT_EQ(base::TrimSpace(run->output), link);
}

}  // namespace
}  // namespace trelm::serverhost
