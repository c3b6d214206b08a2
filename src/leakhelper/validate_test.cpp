/*
 * Runs Validate over a table of requests and compares the whole refusal text, not just the
 * outcome. Both name checks are lambdas that know only "en0" and record what they were asked, so
 * the test can also tell that a lookup did not happen.
 */
#include "leakhelper/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelm::leakhelper {
namespace {

struct Case {
  // Becomes the suffix of the test's name, so googletest needs it unique and made of letters,
  // digits or underscores.
  std::string name;
  Request request;
  std::string refusal;  // empty: accepted
};

class ValidateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateTest, RefusesWithTheProtocolsTextsOrAccepts) {
  const Case& c = GetParam();
  std::vector<std::string> interfaces_asked;
  std::vector<std::string> devices_asked;
  auto interface_exists = [&](std::string_view name) {
    interfaces_asked.emplace_back(name);
    return name == "en0";
  };
  auto is_wifi = [&](std::string_view name) {
    devices_asked.emplace_back(name);
    return name == "en0";
  };
  auto result = Validate(c.request, interface_exists, is_wifi);
  if (c.refusal.empty()) {
    // The message is evaluated only when the expectation fails, which is also the only case with
    // an error to read.
    EXPECT_TRUE(result) << result.error().message();
    return;
  }
  // Stops the case on an unexpected acceptance, since the lines below read an error that would not
  // exist.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), c.refusal);
  EXPECT_TRUE(base::Is(result.error(), ErrRefused));
  // An empty name is refused before any check is asked.
  if (c.request.Device.empty()) {
    EXPECT_TRUE(devices_asked.empty());
  }
  if (c.request.Iface.empty()) {
    EXPECT_TRUE(interfaces_asked.empty());
  }
}

Request Block(std::string ip, int seconds) { return {.Op = "block", .IP = std::move(ip), .Seconds = seconds}; }
Request Wifi(std::string device, int seconds) { return {.Op = "wifi_cycle", .Seconds = seconds, .Device = std::move(device)}; }

INSTANTIATE_TEST_SUITE_P(
    Requests, ValidateTest,
    ::testing::Values(
        Case{"Quit", {.Op = "quit"}, ""},
        Case{"CaptureStop", {.Op = "capture_stop"}, ""},
        Case{"PublicBlock", Block("203.0.113.7", 30), ""},
        Case{"MappedPublicBlock", Block("::ffff:203.0.113.7", 1), ""},
        Case{"PublicIPv6Block", Block("2001:4860::8888", 5), ""},
        Case{"NotAnAddress", Block("example.com", 5), "refused: not an address"},
        Case{"PrivateAddress", Block("192.168.1.1", 5), "refused: only a public address can be blocked"},
        Case{"SharedAddress", Block("100.64.0.1", 5), "refused: only a public address can be blocked"},
        Case{"MappedPrivate", Block("::ffff:10.0.0.1", 5), "refused: only a public address can be blocked"},
        Case{"Loopback", Block("127.0.0.1", 5), "refused: only a public address can be blocked"},
        Case{"Broadcast", Block("255.255.255.255", 5), "refused: only a public address can be blocked"},
        Case{"UniqueLocal", Block("fd00::1", 5), "refused: only a public address can be blocked"},
        Case{"LinkLocal", Block("fe80::1", 5), "refused: only a public address can be blocked"},
        Case{"BlockOfZero", Block("203.0.113.7", 0), "refused: block lasts 1-30 seconds"},
        Case{"BlockOf31", Block("203.0.113.7", 31), "refused: block lasts 1-30 seconds"},
        Case{"WifiDevice", Wifi("en0", 3), ""},
        Case{"EmptyDevice", Wifi("", 3), "refused: \"\" is not the Wi-Fi device"},
        Case{"OtherDevice", Wifi("en1", 3), "refused: \"en1\" is not the Wi-Fi device"},
        Case{"WifiOffSix", Wifi("en0", 6), "refused: Wi-Fi stays off 1-5 seconds"},
        Case{"WifiOffZero", Wifi("en0", 0), "refused: Wi-Fi stays off 1-5 seconds"},
        Case{"CaptureKnown", {.Op = "capture_start", .Iface = "en0"}, ""},
        Case{"CaptureEmpty", {.Op = "capture_start"}, "refused: unknown interface \"\""},
        Case{"CaptureUnknown", {.Op = "capture_start", .Iface = "en9\n"}, "refused: unknown interface \"en9\\n\""},
        Case{"CapitalQuit", {.Op = "Quit"}, "refused: unknown op \"Quit\""},
        Case{"EmptyOp", {}, "refused: unknown op \"\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trelm::leakhelper
