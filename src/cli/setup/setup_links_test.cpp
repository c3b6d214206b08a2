/*
 * Pins down the link helpers by exact result, since their texts go straight to users and the
 * command line goes into a service definition. The resolver tests feed the same links plain,
 * enveloped, bundled and under the older scheme, then a table of bad inputs that both resolvers
 * must refuse alike. The later tests compare whole messages, so any change of wording in the code
 * has to be made here too. Several of them also look for leaks: a raw line break, an escape byte
 * or a password in the output.
 */
#include "cli/setup/setup_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trelmlink/code.h"

namespace trelm::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSS[] = "ss://YWVzLTI1Ni1nY206c2VjcmV0LXB3@203.0.113.5:8388";
constexpr char kTrojan[] = "trojan://secret-pw@203.0.113.6:443?sni=a.example";
// Has no query of its own, which lets the advisory test append `?obfs=…` directly.
constexpr char kHy2[] = "hysteria2://secret-pw@203.0.113.7:443";
constexpr char kReality[] =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.8:443?security=reality&pbk=PubKey1&sid=6ba8&sni=www.example.com";
constexpr char kBrook[] = "brook://server?server=203.0.113.9%3A9999&password=secret-pw";
constexpr char kVmess[] =
    "vmess://eyJ2IjoiMiIsImFkZCI6IjIwMy4wLjExMy4xMCIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSJ9";

TEST(ResolveConfigLinks, EveryKindBecomesOneLinkEnvelopesInOrder) {
  for (const char* plain : {kSS, kTrojan, kHy2, kReality, kBrook, kVmess}) {
    SCOPED_TRACE(plain);
    // The blanks in front and the line break behind imitate a careless paste. They must be gone
    // from both results, although a line break inside a link is refused.
    auto resolved = resolveConfigLinks(std::string("  ") + plain + "\n");
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->first, plain);
    EXPECT_THAT(resolved->links, ElementsAre(trelmlink::Encode(plain)));
  }
  const std::string bundle = trelmlink::EncodeMulti({kSS, kTrojan, kHy2});
  // The older form is made by cutting the 8 bytes of the new scheme and putting the old one in
  // front, as both carry the same payload. Whichever scheme came in, the results are the same
  // new-style envelopes.
  for (const std::string& text : {bundle, "trelmlink://" + bundle.substr(std::string_view("trelm://").size())}) {
    SCOPED_TRACE(text);
    auto resolved = resolveConfigLinks(text);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->first, kSS);
    EXPECT_THAT(resolved->links,
                ElementsAre(trelmlink::Encode(kSS), trelmlink::Encode(kTrojan), trelmlink::Encode(kHy2)));
  }
}

// The cases differ mainly in what encoded becomes: a plain link is encoded, a current envelope is
// returned trimmed but otherwise unchanged, and an older one is replaced. For the older bundle of
// two that means an envelope of its first link only, while the current bundle keeps both.
TEST(NormalizeClientLink, GivesThePlainLinkAndItsEnvelope) {
  const std::string one = trelmlink::Encode(kTrojan);
  const std::string bundle = trelmlink::EncodeMulti({kSS, kTrojan});
  const std::string legacy = "trelmlink://" + bundle.substr(std::string_view("trelm://").size());
  const struct {
    std::string text;
    std::string inner;
    std::string encoded;
  } cases[] = {
      {kSS, kSS, trelmlink::Encode(kSS)},
      {kBrook, kBrook, trelmlink::Encode(kBrook)},
      {" " + one + " ", kTrojan, one},
      {bundle, kSS, bundle},  // the envelope itself stays the encoded form
      {legacy, kSS, trelmlink::Encode(kSS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto link = normalizeClientLink(c.text);
    // Stops before a failed result is dereferenced; the message shows why it failed.
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->inner, c.inner);
    EXPECT_EQ(link->encoded, c.encoded);
  }
}

// Each check has at least one row. The inner line break is invisible in the encoded text and is
// found only after the envelope is opened. The last two rows separate neighbouring rules: U+009B
// is well-formed text but a control character, whereas a lone 91 byte is no UTF-8 at all and gets
// the other message.
TEST(ResolveConfigLinks, BadInputIsOneClearLine) {
  const struct {
    const char* name;
    std::string text;
    std::string message;  // a prefix
  } cases[] = {
      {"empty", "", "the link is empty"},
      {"blank", " \t\n", "the link is empty"},
      {"no known scheme", "example.com:443", "not a supported client link"},
      {"brook without its scheme", "server?password=x", "not a supported client link"},
      {"a MiB", "trelm://" + std::string(1 << 20, 'A'), "the link is too long (1048584 bytes; at most 65536)"},
      {"NUL", std::string("ss://a@b:1\0x", 12), "not a supported client link: it holds a control character"},
      {"line break", "ss://a@b:1\nkillswitch: false", "not a supported client link: it holds a control character"},
      {"terminal escape", "ss://a@b:1\x1b]0;pwned\x07", "not a supported client link: it holds a control character"},
      {"inner line break", trelmlink::Encode("ss://a@b:1\nkillswitch: false"),
       "not a supported client link: it holds a control character"},
      {"C1 escape", "ss://a@b:1\u009b2J", "not a supported client link: it holds a control character"},
      // The trelm:// form could not carry these bytes: it would name another link.
      {"not UTF-8", "trojan://pw@h.example:443?sni=w\x91w.example", "not a supported client link: it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolveConfigLinks(c.text);
    // An unexpected success must stop the test here, since error() is read next.
    ASSERT_FALSE(resolved);
    EXPECT_THAT(resolved.error().message(), ::testing::StartsWith(c.message));
    // Inputs with a line break are among the rows, so this also shows that the refusal does not
    // quote the input raw.
    EXPECT_THAT(resolved.error().message(), Not(HasSubstr("\n")));
    // Both resolvers share the shape check but choose between plain link and envelope in a
    // different order, so each is run on every row.
    auto normalized = normalizeClientLink(c.text);
    ASSERT_FALSE(normalized);
    EXPECT_THAT(normalized.error().message(), ::testing::StartsWith(c.message));
  }
  // Only the failure is checked, because the wording comes from the envelope decoder and not from
  // the code under test.
  EXPECT_FALSE(resolveConfigLinks("trelm://!!!not-base64"));
  EXPECT_FALSE(normalizeClientLink("trelm://!!!not-base64"));
}

TEST(LinkWarnings, ExactTexts) {
  const std::string bare =
      "⚠ That is a bare link carrying a cleartext credential, and it is now in your shell history; treat it like a "
      "password. A trelm server gives you a trelm:// link instead (on the server: trelm server link)";
  // The same text for two kinds: the warning depends on the link being bare, not on its protocol.
  EXPECT_EQ(rawLinkRisk(kReality), bare);
  EXPECT_EQ(rawLinkRisk(kBrook), bare);
  EXPECT_EQ(rawLinkRisk(trelmlink::Encode(kReality)), "");

  EXPECT_EQ(protocolAdvisory(kHy2),
            "💡 hysteria2 is the fast lane (UDP/QUIC). Bare QUIC gets identified by SNI and throttled on some\n"
            "   networks (China Telecom, for one); turn on salamander obfuscation on the server side and add\n"
            "   ?obfs=salamander&obfs-password=<pw> to the link.");
  EXPECT_EQ(protocolAdvisory(std::string(kHy2) + "?obfs=salamander&obfs-password=x"), "");
  // The same six lines for each protocol that fares badly, naming it.
  const std::pair<const char*, std::string> weak[] = {{kVmess, "vmess"}, {kTrojan, "trojan"}, {kSS, "shadowsocks"}};
  for (const auto& [link, kind] : weak) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(protocolAdvisory(link),
              "⚠ The " + kind +
                  " protocol holds up poorly against today's heavy DPI and active probing\n"
                  "   (detected 80-95% of the time by the GFW since 2025), and it also makes the server IP more likely\n"
                  "   to be blocked by various services' risk controls (Claude/OpenAI/Google among them).\n"
                  "   It works fine as a client; but under heavy blocking, or when you need AI services to stay "
                  "reachable,\n"
                  "   move the server side to VLESS-REALITY (the most covert option) and add hysteria2 on top as the "
                  "fast\n"
                  "   lane (UDP; see docs/guide/multi-transport-guide.md).");
  }
  // A vless link and a brook link are in neither advisory group, so the answer is empty and not a
  // milder text.
  EXPECT_EQ(protocolAdvisory(kReality), "");
  EXPECT_EQ(protocolAdvisory(kBrook), "");
}

TEST(CheckSetupArgs, AFlagAfterTheLinkOrASecondLink) {
  EXPECT_TRUE(checkSetupArgs({"trelm://x"}));
  // Two extra arguments follow the link here, yet the message is about the flag: the search for a
  // flag comes before the count.
  EXPECT_EQ(checkSetupArgs({"trelm://x", "--udp", "hy2://y"}).error().message(),
            "--udp was written after the link, so it would be silently ignored (flags must come before the link).\n"
            "Write it like this: sudo trelm setup --udp '<value>' '<link>'");
  // Without a flag the extras are counted, the link itself left out: two arguments give 1.
  EXPECT_EQ(checkSetupArgs({"trelm://x", "trelm://y"}).error().message(),
            "trelm setup takes exactly one link, but 1 extra argument(s) were given; flags, if any, must come before "
            "the link");
  // The word starts with a dash, so it is taken for a flag and echoed, twice, in the message. The
  // escape byte in it must not survive that.
  EXPECT_THAT(checkSetupArgs({"trelm://x", "-\x1b[2J"}).error().message(), Not(HasSubstr("\x1b")));
}

TEST(TransportChangeLines, SayWhatChanged) {
  // The host names carry the test: old and new differ, so the code can tell a UDP link that
  // belongs to the old server from one that does not.
  const std::string old_main = trelmlink::Encode("ss://YWVzLTI1Ni1nY206b2xk@old.example:8388");
  const std::string new_main = trelmlink::Encode("ss://YWVzLTI1Ni1nY206bmV3@new.example:8388");
  // Left plain while new_udp is enveloped, so redaction is tried on both forms; the expected lines
  // show each as a bare link with its credentials replaced.
  const std::string old_udp = "hysteria2://old-pw@old.example:443";
  const std::string new_udp = trelmlink::Encode("hysteria2://new-pw@new.example:443");
  const std::string tail = "• Everything else in the config (routing policy, mode, lists…) is untouched";
  // With no new UDP link the old one is stale only if the main transport leaves its host: moving
  // to new.example gives the four warning lines, staying on old.example gives the line saying it
  // was kept. The row with an empty Server takes its old main link from the front of the
  // transports list and counts 2 links in the new one.
  const struct {
    const char* name;
    setup::TransportsBefore before;
    std::vector<std::string> links;
    std::string udp;
    // The complete output in order; the closing line about the rest of the configuration ends each
    // row.
    std::vector<std::string> want;
  } cases[] = {
      {"unchanged", {old_main, {}, ""}, {old_main}, "",
       {"• Main transport unchanged: ss://xxxxx@old.example:8388", tail}},
      {"moved, stale udp", {old_main, {}, old_udp}, {new_main}, "",
       {"• Main transport: ss://xxxxx@old.example:8388 → ss://xxxxx@new.example:8388",
        "⚠ The UDP transport still points at the old server old.example — it came with the previous machine, which "
        "is no longer your exit",
        "  Consequence: UDP (WeChat voice, QUIC, NTP) gets blocked fail-closed across the board, while trelm status "
        "still says Protected",
        "  What to do: re-run setup with the new server's UDP link — sudo trelm setup --udp <hysteria2://…> "
        "<trelm://…> (the flag MUST come before the link),",
        "        or delete the udp.transport line from /etc/trelm/config.yaml (UDP then moves to the main transport)",
        tail}},
      {"udp on the same host kept", {old_main, {}, old_udp}, {old_main}, "",
       {"• Main transport unchanged: ss://xxxxx@old.example:8388",
        "• UDP transport left as it was: hysteria2://xxxxx@old.example:443", tail}},
      {"transports list and a new udp", {"", {old_main, "trelm://other"}, old_udp}, {new_main, old_main}, new_udp,
       {"• Main transport: ss://xxxxx@old.example:8388 → ss://xxxxx@new.example:8388",
        "• 2 transports in the failover list",
        "• UDP transport: hysteria2://xxxxx@old.example:443 → hysteria2://xxxxx@new.example:443", tail}},
      {"same udp", {old_main, {}, new_udp}, {old_main}, new_udp,
       {"• Main transport unchanged: ss://xxxxx@old.example:8388",
        "• UDP transport unchanged: hysteria2://xxxxx@new.example:443", tail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = transportChangeLines(c.before, c.links, c.udp);
    EXPECT_EQ(lines, c.want);
    // Both UDP passwords end in `pw`, so an unredacted one would show up as `pw@`. The ss links
    // have no such mark and are covered by the exact comparison above.
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("pw@")));
  }
}

TEST(BuildExecStartWith, EachPlatformsLine) {
  // The running program's path is under /tmp and must not appear: the service has to start the
  // installed copy, which outlives a temporary one.
  EXPECT_EQ(buildExecStartWith("darwin", "/tmp/trelm", "/etc/trelm/config.yaml", "/usr/local/bin/trelm"),
            "/usr/local/bin/trelm guardian --config /etc/trelm/config.yaml --listen-dns 127.0.0.1:53");
  // The last argument would show up in the result if the Linux line used it.
  EXPECT_EQ(buildExecStartWith("linux", "/usr/local/bin/trelm", "/etc/trelm/config.yaml", "unused"),
            "/usr/local/bin/trelm guardian --config /etc/trelm/config.yaml --log-file /var/log/trelm-guard.err.log");
  // The installer's Windows line: what holds a blank is quoted.
  EXPECT_EQ(buildExecStartWith("windows", "C:\\Program Files\\trelm\\trelm.exe", "C:\\ProgramData\\trelm\\config.yaml", ""),
            "\"C:\\Program Files\\trelm\\trelm.exe\" guardian --config C:\\ProgramData\\trelm\\config.yaml --log-file "
            "C:\\ProgramData\\trelm\\trelm-guard.err.log");
}

}  // namespace
}  // namespace trelm::cli
