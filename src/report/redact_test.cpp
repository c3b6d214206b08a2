#include "report/redact.h"

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/cpu_time.h"

namespace trelm::report {
namespace {

TEST(RedactLine, ReplacesLinksSecretsAddressesAndHosts) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      // Links: only a kept host without a query or user information stays.
      {"see https://github.com/x/y for more", "see https://github.com/x/y for more"},
      {"see https://GitHub.com/x/y", "see https://GitHub.com/x/y"},
      {"get https://github.com/x?token=1", "get <link>"},
      {"dial https://203.0.113.5/path", "dial <link>"},
      {"fetch https://user:secret@github.com/repo", "fetch <link>"},
      {"link ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.9:8388#home'", "link <link>'"},
      {"code trelm://abc.def \"quoted\"", "code <link> \"quoted\""},
      // key=value, the key word as written and the rest of the line kept.
      {"url Token=abc123&next=1", "url Token=<redacted>&next=1"},
      {"password=hunter2 and more", "password=<redacted> and more"},
      {"api_key=k1 access_token=t1 client_secret=s1", "api_key=<redacted> access_token=<redacted> client_secret=<redacted>"},
      {"x-token=abc", "x-token=<redacted>"},
      {"passwd='p'", "passwd='<redacted>'"},
      // Colon and JSON forms, authorisation headers.
      {"password: hunter2, next", "password: <redacted>, next"},
      {R"({"token":"a\"b","user":"u"})", R"({"token":"<redacted>","user":"u"})"},
      {R"({"api_key" : "k"})", R"({"api_key" : "<redacted>"})"},
      {"Authorization: Bearer eyJhbGciOi.x", "Authorization: Bearer <redacted>"},
      {"authorization: opaque-value", "authorization: <redacted>"},
      {"header Basic dXNlcjpwYXNz", "header Basic <redacted>"},
      {"Bearer abcdefghij", "Bearer <redacted>"},
      // Credentials of links that travel without their link.
      {"user 3f2c9a1e-8b7d-4c6e-9f01-23456789abcd joined", "user <uuid> joined"},
      // Addresses: public ones numbered, kept ranges and look-alikes unchanged.
      {"dial 203.0.113.7:53 then 203.0.113.7", "dial <ip-1>:53 then <ip-1>"},
      {"10.1.2.3 198.18.0.5 127.0.0.1 100.64.1.1 fd00::1 fe80::1", "10.1.2.3 198.18.0.5 127.0.0.1 100.64.1.1 fd00::1 fe80::1"},
      {"a 203.0.113.7 b 192.0.2.1/24", "a <ip-1> b <ip-2>/24"},
      {"v6 2001:db8::1/64 and 2001:DB8:0::1", "v6 <ip-1>/64 and <ip-1>"},
      {"at 15:04:05 mac aa:bb:cc:dd:ee:ff bad 300.1.1.1 01.2.3.4", "at 15:04:05 mac aa:bb:cc:dd:ee:ff bad 300.1.1.1 01.2.3.4"},
      // Host names in any case; kept hosts and their sub-domains stay.
      {"read /etc/trelm/config.yaml", "read /etc/trelm/<host>"},
      {"resolve Proxy.Example.COM and api.github.com", "resolve <host> and api.github.com"},
      {"echo api4.ipify.org localhost.example", "echo api4.ipify.org <host>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLine(c.in), c.want) << c.in;
}

TEST(Redact, NumbersAddressesOnceAcrossTheBundleAndAfreshPerCall) {
  Bundle b;
  b.Signature = "attention:203.0.113.7";
  b.Doctor = {{.Name = "tunnel", .Status = "warn", .Detail = "server 203.0.113.7 slow", .Hint = "try 198.51.99.1"}};
  b.DoctorAfter = {{.Name = "tunnel", .Status = "ok", .Detail = "198.51.99.1 fine", .Hint = ""}};
  b.LogTail = {"[core] dial 203.0.113.7:443"};
  b.Failure.ErrorCode = "dial 8.8.8.8";
  Bundle out = Redact(b);
  EXPECT_EQ(out.Doctor[0].Detail, "server <ip-1> slow");
  EXPECT_EQ(out.Doctor[0].Hint, "try <ip-2>");
  EXPECT_EQ(out.DoctorAfter[0].Detail, "<ip-2> fine");
  EXPECT_EQ(out.LogTail[0], "[core] dial <ip-1>:443");
  EXPECT_EQ(out.Failure.ErrorCode, "dial <ip-3>");
  EXPECT_EQ(out.Signature, b.Signature);
  EXPECT_EQ(b.Doctor[0].Detail, "server 203.0.113.7 slow");
  EXPECT_EQ(Redact(b).LogTail[0], "[core] dial <ip-1>:443");
}

TEST(Redact, PlantedSecretsNeverSurvive) {
  const std::string link = "ss://YWVzLTI1Ni1nY206c2VjcmV0cGFzcw@203.0.113.44:8388#trip";
  Bundle b;
  b.LogTail = {"2026/12/13 23:44:06 imported " + link, "2026/12/13 23:44:07 password=s3cretPass!", "setup vless://"
               "3f2c9a1e-8b7d-4c6e-9f01-23456789abcd@proxy.example.net:443?security=reality"};
  Bundle out = Redact(b);
  std::string all;
  for (const auto& line : out.LogTail) all += line + "\n";
  for (std::string_view secret : {std::string_view(link), std::string_view("YWVzLTI1Ni1nY206c2VjcmV0cGFzcw"),
                                  std::string_view("s3cretPass"), std::string_view("203.0.113.44"),
                                  std::string_view("3f2c9a1e"), std::string_view("proxy.example.net")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST(Redact, FullBundleIsFast) {
  Bundle b;
  for (int i = 0; i < 400; ++i) {
    b.LogTail.push_back("2026/12/13 23:44:06 dial tcp 203.0.113." + std::to_string(i % 250) +
                        ":443 via host-" + std::to_string(i) + ".example.net token=abc password: x");
  }
  for (int i = 0; i < 40; ++i) {
    b.Doctor.push_back({.Name = "c", .Status = "warn", .Detail = "route 198.51.99.1 via utun3", .Hint = "run trelm up"});
  }
  b.DoctorAfter = b.Doctor;
  // The processor time is the cost; the wall time also holds the machine's other work.
  Bundle out;
  const auto start = std::chrono::steady_clock::now();
  const auto cpu = base::CpuTimeOf([&] { out = Redact(b); });
  const auto wall = std::chrono::steady_clock::now() - start;
  std::printf("Redact of a full bundle: %lld us of processor time, %lld us in all\n",
              static_cast<long long>(cpu / std::chrono::microseconds(1)),
              static_cast<long long>(wall / std::chrono::microseconds(1)));
  EXPECT_EQ(out.LogTail.size(), b.LogTail.size());
  EXPECT_LT(cpu, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace trelm::report
