/*
 * Checks the phone link command from configuration text to final output. Most cases build a small
 * YAML text from three sample links, pass it through phoneServersFromConfig or
 * phoneLinkFromConfig, and compare the resulting entries, JSON or packed link. One case hands the
 * JSON to Python as an independent reader, and the last works on a real file to see how a refused
 * read is reported.
 */
#include "cli/setup/phone_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "trelmlink/code.h"

namespace trelm::cli {
namespace {

// The ampersands matter: they are what the JSON encoder must escape in the byte-for-byte test.
constexpr char kReality[] =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:443?security=reality&pbk=Z84J"
    "&sid=6ba8&sni=www.example.com&fp=chrome";
constexpr char kHy2[] = "hy2://letmein@203.0.113.10:8443?sni=hy.example&insecure=0";
// Serves both as a server the phone does not support and as a UDP link that must be dropped.
constexpr char kTrojan[] = "trojan://pw@tj.example.org:443?sni=edge.example.org";

// Three servers, each for one rule: tokyo is reality with a usable UDP link, osaka is trojan, and
// nagoya is reality inside an envelope with a UDP link that does not qualify. The current name
// differs from osaka in case on purpose.
std::string listConfig() {
  return std::string("servers:\n  - name: tokyo\n    link: \"") + kReality + "\"\n    udp: \"" +
         kHy2 + "\"\n  - name: osaka\n    link: \"" + kTrojan +
         "\"\n  - name: nagoya\n    link: \"" + trelmlink::Encode(kReality) + "\"\n    udp: \"" +
         kTrojan + "\"\ncurrent: OSAKA\n";
}

TEST(PhoneServers, TheListByteForByte) {
  auto servers = phoneServersFromConfig(listConfig());
  ASSERT_TRUE(servers) << servers.error().message();
  const std::string json = phoneServerListJSON(*servers);
  const std::string reality_escaped =
      "vless://"
      "b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:443?security=reality\\u0026pbk=Z84J"
      "\\u0026sid=6ba8\\u0026sni=www.example.com\\u0026fp=chrome";
  // Osaka has neither link nor udp, and nagoya has the same bare link as tokyo but no udp, since
  // its trojan link was filtered out. Key order is part of the comparison.
  EXPECT_EQ(
      json,
      R"({"servers":[{"name":"tokyo","host":"203.0.113.10","port":443,"kind":"reality","current":false,"supported":true,"link":")" +
          reality_escaped +
          R"(","udp":"hy2://letmein@203.0.113.10:8443?sni=hy.example\u0026insecure=0"},)" +
          R"({"name":"osaka","host":"tj.example.org","port":443,"kind":"trojan","current":true,"supported":false},)" +
          R"({"name":"nagoya","host":"203.0.113.10","port":443,"kind":"reality","current":false,"supported":true,"link":")" +
          reality_escaped + "\"}]}\n");
}

TEST(PhoneServers, PythonReadsTheSameList) {
  if (!base::LookPath("python3")) GTEST_SKIP() << "python3 is not installed";
  auto servers = phoneServersFromConfig(listConfig());
  ASSERT_TRUE(servers);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  // The script prints the last six characters of each link and the last ten of each udp, enough to
  // tell "chrome" and "insecure=0". A missing key prints as "-", so osaka ends in "-,-".
  base::ProcessSpec spec{
      .path = "python3",
      .args = {"-c",
               "import json,sys; d=json.load(sys.stdin); "
               "print('|'.join('%s,%s,%s,%s,%s' % (s.get('name'), s['kind'], s['current'], "
               "s.get('link','-')[-6:], s.get('udp','-')[-10:]) for s in d['servers']))"},
      .stdin_data = phoneServerListJSON(*servers)};
  auto ran = base::RunProcess(ctx, spec);
  // Called before the assertion, which would leave the function early on failure and skip it.
  cancel();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output,
            "tokyo,reality,False,chrome,insecure=0|osaka,trojan,True,-,-|nagoya,reality,False,"
            "chrome,-\n");
}

TEST(PhoneServers, ASingleServerConfigHasOneUnnamedEntry) {
  auto servers = phoneServersFromConfig(std::string("server: \"") + kReality +
                                        "\"\nudp:\n  transport: \"" + kHy2 + "\"\n");
  ASSERT_TRUE(servers) << servers.error().message();
  const std::string json = phoneServerListJSON(*servers);
  // The text goes straight from the opening brace to host, so the name key is absent and not
  // merely empty.
  EXPECT_THAT(
      json,
      testing::StartsWith(
          R"({"servers":[{"host":"203.0.113.10","port":443,"kind":"reality","current":true,"supported":true,)"));
  EXPECT_THAT(json, testing::HasSubstr(R"("udp":"hy2://letmein@)"));
}

TEST(PhoneLink, TheTextForm) {
  auto with_udp = phoneLinkFromConfig(std::string("server: \"") + kReality +
                                      "\"\nudp:\n  transport: \"" + kHy2 + "\"\n");
  ASSERT_TRUE(with_udp) << with_udp.error().message();
  // The order counts: the server link comes first and the UDP link second.
  EXPECT_EQ(*with_udp, trelmlink::EncodeMulti({kReality, kHy2}));
  // An unsuitable UDP link is no error; the result is the plain single-link envelope, as if no
  // transport had been given.
  auto trojan_udp = phoneLinkFromConfig(std::string("server: \"") + kReality +
                                        "\"\nudp:\n  transport: \"" + kTrojan + "\"\n");
  ASSERT_TRUE(trojan_udp) << trojan_udp.error().message();
  EXPECT_EQ(*trojan_udp, trelmlink::Encode(kReality));
  // An unsuitable server, by contrast, fails the whole call, since there would be nothing to pack.
  auto trojan = phoneLinkFromConfig(std::string("server: \"") + kTrojan + "\"\n");
  ASSERT_FALSE(trojan);
  EXPECT_EQ(trojan.error().message(),
            "the server this Mac uses is a trojan server; trelm on iPhone needs a reality server");
}

TEST(BareLink, EnvelopeOrText) {
  // Outer whitespace is removed before decoding, and of the two links packed here only the first
  // comes back.
  EXPECT_EQ(bareLink("  " + trelmlink::EncodeMulti({kReality, kHy2}) + "\n"), kReality);
  EXPECT_EQ(bareLink(std::string(" ") + kTrojan + " "), kTrojan);
  // An envelope that cannot be decoded is passed through as text.
  EXPECT_EQ(bareLink("trelm://not-a-code"), "trelm://not-a-code");
}

TEST(PhoneKinds, EachScheme) {
  // Both spellings of the Hysteria2 scheme, hy2 and hysteria2, must give the same kind.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {kReality, "reality"},
      {kHy2, "hysteria2"},
      {"hysteria2://letmein@203.0.113.10:443?sni=hy.example", "hysteria2"},
      {kTrojan, "trojan"},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0@10.0.0.1:8388", "shadowsocks"},
      {"brook://server?server=1.2.3.4%3A9999&password=pw", "brook"}};
  for (const auto& [link, kind] : kinds) {
    // A list without a current name still parses; only kind, supported and link are looked at
    // here.
    auto servers = phoneServersFromConfig("servers:\n  - name: a\n    link: \"" + link + "\"\n");
    ASSERT_TRUE(servers) << link << ": " << servers.error().message();
    EXPECT_EQ(servers->front().kind, kind) << link;
    EXPECT_EQ(servers->front().supported, kind == "reality") << link;
    // The link is empty exactly when the kind is not reality, so an unsupported server is listed
    // without it.
    EXPECT_EQ(servers->front().link.empty(), kind != "reality") << link;
  }
}

TEST(ReadPhoneConfig, PermissionRefusedNeedsAdministratorRights) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  // The server value need not be a real link, because this test only reads the file and does not
  // convert it.
  ASSERT_TRUE(base::WriteFileAtomic(path, "server: x\n", {.mode = 0600}));
  // Root reads any file; the refusal is shown end to end as an ordinary user.
  if (::geteuid() == 0) {
    EXPECT_TRUE(readPhoneConfig(path));
  } else {
    // Mode 0 takes read permission from the owner as well, so an ordinary user is refused on their
    // own file.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(readPhoneConfig(path).error().message(),
              "reading " + path + " needs administrator rights");
  }
  EXPECT_FALSE(readPhoneConfig(dir.Join("missing.yaml")));
}

}  // namespace
}  // namespace trelm::cli
