/*
 * Fixes what Parse accepts, fills in and refuses, together with the name, egress and interval
 * helpers and the digest of a pair of links. Documents are small YAML strings, often a valid
 * server line followed by the field under test, so that only that field can cause the error.
 * ErrorOf reduces a parse to one string, which lets whole messages be compared; rewording a
 * message in the configuration code therefore means changing its case here.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/cpu_time.h"
#include "config/digest.h"
#include "trelmlink/code.h"
#include "yaml/decode.h"

namespace trelm::config {
namespace {

// Three distinct links, so a test can tell from the value alone which entry Parse picked. They are
// expected back unchanged, including the query and the name after #.
constexpr const char* kLinkA = "trojan://secret@a.example.com:443?sni=a.example.com#A";
constexpr const char* kLinkB = "trojan://secret@b.example.com:443?sni=b.example.com#B";
constexpr const char* kLinkC = "trojan://secret@c.example.com:443#C";

// Success becomes "<ok>", so accepted documents can sit in the same table as refused ones.
std::string ErrorOf(std::string_view yaml) {
  auto parsed = Parse(yaml);
  return parsed ? "<ok>" : parsed.error().message();
}

// A single server also becomes the only entry in transports, so code that reads transports need
// not treat this form separately.
TEST(Parse, FillsDefaultsFromASingleServer) {
  auto c = Parse(std::string("server: ") + kLinkA + "\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server, kLinkA);
  EXPECT_EQ(c->transports, std::vector<std::string>{kLinkA});
  EXPECT_EQ(c->dns.china, "223.5.5.5");
  EXPECT_EQ(c->dns.fakeip_cidr, "198.18.0.0/15");
  EXPECT_EQ(c->dns.fakeip_filter, DefaultFakeIPFilter());
  // Pins the length as well, since the comparison above would still hold if the default list
  // itself lost an entry.
  EXPECT_EQ(c->dns.fakeip_filter->size(), 6u);
  EXPECT_EQ(c->udp.mode, "proxy");
  EXPECT_EQ(c->data_dir, "/var/lib/trelm");
  EXPECT_EQ(c->mode, "host");
  EXPECT_TRUE(c->ReportsEnabled());
  EXPECT_TRUE(c->lists.AutoUpdateEnabled());
  EXPECT_EQ(c->lists.RefreshInterval(), std::chrono::hours(24));
}

// server is overwritten by the first transport, so the link C written there disappears. The code
// holds links B and C but contributes only B, its first.
TEST(Parse, TransportsWinOverServerAndEnvelopesUnwrap) {
  std::string code = trelmlink::EncodeMulti({kLinkB, kLinkC});
  auto c = Parse(std::string("server: ") + kLinkC + "\ntransports:\n  - " + kLinkA + "\n  - " + code + "\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server, kLinkA);
  EXPECT_EQ(c->transports, (std::vector<std::string>{kLinkA, kLinkB}));
}

// Without current the first entry is selected. ' HOME ' finds home because blanks and case are
// ignored, and current is then stored as the list spells it.
TEST(Parse, ServersSelectCurrentAndReplaceTheUdpTransport) {
  // Link B comes first, so selecting home must give B even though the code also carries C and A.
  std::string code = trelmlink::EncodeMulti({kLinkB, kLinkC, kLinkA});
  std::string yaml = std::string("servers:\n") + "  - name: work\n    link: " + kLinkA + "\n    udp: " + kLinkC +
                     "\n  - name: home\n    link: " + code + "\n" + "udp:\n  transport: " + kLinkC + "\n";

  auto first = Parse(yaml);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->current, "work");
  EXPECT_EQ(first->server, kLinkA);
  EXPECT_EQ(first->udp.transport, kLinkC);

  // home has no udp link of its own, so this parse shows that the selected entry replaces
  // udp.transport even when that leaves it empty.
  auto home = Parse(yaml + "current: ' HOME '\n");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(home->current, "home");
  EXPECT_EQ(home->server, kLinkB);  // the first of the three links the code carries
  EXPECT_EQ(home->transports, std::vector<std::string>{kLinkB});
  EXPECT_EQ(home->udp.transport, "");  // the entry has none, whatever udp.transport said
  EXPECT_EQ(home->CurrentServer()->name, "home");
}

TEST(Parse, SplitServersGetPort53) {
  auto c = Parse(std::string("server: ") + kLinkA +
                 "\ndns:\n  split:\n"
                 "    - domains: [corp.example]\n      server: 1.1.1.1\n"
                 "    - domains: [a]\n      servers: ['1.1.1.1:5353', '2001:db8::1', '[2001:db8::1]', '10.0.0.1:', ' 9.9.9.9 ']\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->dns.split[0].servers, std::vector<std::string>{"1.1.1.1:53"});
  // The single server form is copied into servers with its port, while the field itself stays as
  // written.
  EXPECT_EQ(c->dns.split[0].server, "1.1.1.1");
  EXPECT_EQ(c->dns.split[1].servers,
            (std::vector<std::string>{"1.1.1.1:5353", "[2001:db8::1]:53", "[2001:db8::1]:53", "10.0.0.1:53",
                                      "9.9.9.9:53"}));
}

// An empty filter list differs from a missing one: it must stay empty and not receive the
// defaults. The host key Any.Key. is looked up as any.key, because HostOverrides lowers the case
// and drops the trailing dot.
TEST(Parse, KeepsAnExplicitlyEmptyFilterAndFreeHostKeys) {
  auto c = Parse(std::string("server: ") + kLinkA +
                 "\ndns:\n  fakeip_filter: []\nhosts:\n  Any.Key.: 10.1.2.3\nlists:\n  interval: 1h30m\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->dns.fakeip_filter->empty());
  EXPECT_EQ(c->HostOverrides()->at("any.key").String(), "10.1.2.3");
  EXPECT_EQ(c->lists.RefreshInterval(), std::chrono::minutes(90));
}

// Many rows sit right at a rule's edge: a name of 33 bytes against a limit of 32, port 65536, Home
// and home as duplicates. via Corp with an egress named corp is refused for its missing cidr and
// not for an unknown name, which shows that egress names match without regard to case.
TEST(Parse, RefusesWithTheMessagesUsersSee) {
  // Makes the rest of the document valid; without a server or transports Parse refuses it, as the
  // killswitch row shows.
  const std::string server = std::string("server: ") + kLinkA + "\n";
  struct Case {
    std::string yaml;
    // Compared in full. Empty means that only the "yaml: " prefix is checked, and "<ok>" means the
    // document is accepted.
    std::string message;
  } cases[] = {
      {"server: x\ncolour: red\n", "yaml: unmarshal errors:\n  line 2, column 1: field colour not found in type config.Config"},
      {server + "dns:\n  chinaa: 1.1.1.1\n", ""},
      {server + "owner_uid: -1\n", "config: owner_uid 不能为负: -1"},
      {server + "owner_sid: S-1\n", "config: owner_sid is not a Windows account SID: \"S-1\""},
      {server + "owner_sid: S-1-5\n", "config: owner_sid is not a Windows account SID: \"S-1-5\""},
      {server + "owner_sid: S-1-5--1\n", "config: owner_sid is not a Windows account SID: \"S-1-5--1\""},
      {server + "owner_sid: S-1-5-x\n", "config: owner_sid is not a Windows account SID: \"S-1-5-x\""},
      {server + "owner_sid: S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16\n",
       "config: owner_sid is not a Windows account SID: \"S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16\""},
      {server + "owner_sid: S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12\n", "<ok>"},
      {server + "owner_sid: S-1-5-21\n", "<ok>"},
      {server + "reports: ON\n", "config: reports: \"ON\" is not one of on / off"},
      {server + "reports: maybe\n", "config: reports: \"maybe\" is not one of on / off"},
      {"transports: [a]\nservers:\n  - {name: a, link: b}\n",
       "config: servers 与 transports 不能同时配置 —— transports 是自动容灾优先级表(不健康就自动切),servers "
       "是用户手选的清单,两者都是「用哪条传输」的主人;请删掉 transports"},
      {"servers:\n  - {name: 'a b', link: x}\n", "config: servers[0]: 服务器名字只允许字母数字与 . _ -,got \"a b\""},
      {"servers:\n  - {name: '  ', link: x}\n", "config: servers[0]: 服务器名字不能为空"},
      {"servers:\n  - {name: " + std::string(33, 'a') + ", link: x}\n",
       "config: servers[0]: 服务器名字过长(33 > 32): \"" + std::string(33, 'a') + "\""},
      {"servers:\n  - {name: Home, link: x}\n  - {name: home, link: y}\n",
       "config: servers[1].name \"home\" 与 servers[0] 重名(名字比较不区分大小写)"},
      {"servers:\n  - {name: a, link: ' '}\n", "config: servers[0].link 不能为空"},
      {"servers:\n  - {name: a, link: x}\ncurrent: b\n", "config: current \"b\" 不在 servers 清单里"},
      {"transports: [a, ' ']\n", "config: transports[1] 不能为空"},
      {"killswitch: true\n", "config: server 或 transports 至少配一个"},
      {server + "udp:\n  mode: tcp\n", "config: udp.mode 必须是 block/direct-realtime/proxy, got \"tcp\""},
      {server + "udp:\n  mode: block\n  transport: x\n", "config: udp.transport 仅 udp.mode=proxy 生效,当前 mode=\"block\""},
      {server + "dns:\n  split:\n    - server: 1.1.1.1\n", "config: dns.split[0].domains 不能为空"},
      {server + "dns:\n  split:\n    - {domains: [a], server: 1.1.1.1, servers: [2.2.2.2]}\n",
       "config: dns.split[0] 同时写了 server 与 servers —— 二选一"},
      {server + "dns:\n  split:\n    - {domains: [a]}\n", "config: dns.split[0] 要有 server 或 servers"},
      {server + "dns:\n  split:\n    - {domains: [a], servers: [' ']}\n", "config: dns.split[0].servers[0] 不能为空"},
      {server + "egress:\n  - {name: e, socks5: 'proxy.local:1080'}\n",
       "config: egress \"e\": socks5 的主机必须是 IP 字面量,got \"proxy.local\""},
      {server + "egress:\n  - {name: e, socks5: '10.0.0.1:1080'}\n",
       "config: egress \"e\": socks5 目前只支持 loopback 地址(如 127.0.0.1:1080),got \"10.0.0.1\""},
      {server + "egress:\n  - {name: e, socks5: '127.0.0.1:65536'}\n", "config: egress \"e\": socks5 端口不合法:\"65536\""},
      {server + "egress:\n  - {name: e, socks5: '127.0.0.1'}\n", "config: egress \"e\": socks5 \"127.0.0.1\" 不是 host:port"},
      {server + "egress:\n  - {name: ' ', socks5: '127.0.0.1:1'}\n", "config: egress: name 不能为空"},
      {server + "egress:\n  - {name: E, socks5: '127.0.0.1:1'}\n  - {name: e, socks5: '[::1]:2'}\n",
       "config: egress \"e\": 名字重复"},
      {server + "rules:\n  - {via: corp}\n", "config: rules[0]: via \"corp\" 不在 egress 清单里"},
      {server + "egress:\n  - {name: corp, socks5: '127.0.0.1:1'}\nrules:\n  - {via: Corp}\n",
       "config: rules[0]: via \"Corp\" 没有 cidr —— 出口规则是白名单,必须逐条写出网段"},
      {server + "egress:\n  - {name: corp, socks5: '127.0.0.1:1'}\nrules:\n  - {via: corp, cidr: [10.84.0.0]}\n",
       "config: rules[0]: cidr \"10.84.0.0\" 不是合法网段(要写成 10.84.0.0/16 这种)"},
      {server + "rules:\n  - {cidr: [10.0.0.0/8]}\n", "config: rules[0]: 有 cidr 但没有 via —— cidr 只在 via 规则里有意义"},
      {server + "mode: gateway\n", "config: mode 必须是 host/router, got \"gateway\""},
      {server + "router:\n  lan_cidrs: [192.168.1.0/24, lan]\n", "config: router.lan_cidrs[1] 不是合法 CIDR: \"lan\""},
      {server + "hosts:\n  Example.COM.: 1.2.3.4\n  example.com: 1.2.3.5\n",
       "config: hosts 里 example.com 出现多次(大小写/尾点归一后相同)"},
      {server + "hosts:\n  a.example: '::1'\n", "config: hosts[a.example] 只支持 IPv4,得到 \"::1\""},
      {server + "hosts:\n  a.example: nope\n", "config: hosts[a.example] 的值 \"nope\" 不是合法 IP 字面量(只支持 IPv4)"},
      {server + "hosts:\n  a.example: 0.0.0.0\n", "config: hosts[a.example] 不能是 0.0.0.0"},
      {server + "hosts:\n  '.': 1.2.3.4\n", "config: hosts 的域名不能为空"},
  };
  for (const auto& c : cases) {
    // Adds the document to any failure report, as the loop alone would not say which row failed.
    SCOPED_TRACE(c.yaml);
    std::string got = ErrorOf(c.yaml);
    if (c.message.empty()) {
      EXPECT_TRUE(got.starts_with("yaml: ")) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
  }
}

// Misspelt keys are refused inside dns, servers, rules and lists too, so a typing error cannot
// silently drop a setting.
TEST(Parse, UnknownKeysAreRefusedAtEveryLevel) {
  const std::string server = std::string("server: ") + kLinkA + "\n";
  const std::string cases[] = {server + "dns:\n  chinaa: x\n", "servers:\n  - {name: a, link: x, port: 1}\n",
                               server + "rules:\n  - {drect: [a]}\n", server + "lists:\n  every: 1h\n"};
  for (const std::string& yaml : cases) {
    SCOPED_TRACE(yaml);
    std::string got = ErrorOf(yaml);
    EXPECT_TRUE(got.starts_with("yaml: ")) << got;
    // Stops at "config." because the type named after it is the nested one that holds the key.
    EXPECT_NE(got.find("not found in type config."), std::string::npos) << got;
  }
  // An empty document is an error as well, not a configuration made of defaults.
  EXPECT_TRUE(ErrorOf("").starts_with("yaml: "));
}

// Both spellings must fail as unknown fields, so the file cannot supply entries that pass for the
// fleet's shared rules.
TEST(Parse, SharedRulesAreNeverReadFromYAML) {
  const std::string server = std::string("server: ") + kLinkA + "\n";
  for (const char* key : {"SharedRules", "shared_rules"}) {
    SCOPED_TRACE(key);
    std::string got = ErrorOf(server + key + ":\n  - {via: corp}\n");
    EXPECT_NE(got.find("field " + std::string(key) + " not found in type config.Config"),
              std::string::npos)
        << got;
  }
  auto c = Parse(server);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->SharedRules.empty());
}

// Covers input that could overflow a number, the stack or a buffer. Each case must come back as an
// ordinary error with a message.
TEST(Parse, HostileInputIsAnErrorNotACrashOrAHang) {
  std::string got = ErrorOf("server: trelm://eyJ2IjoxZTQwMH0\n");
  // 1e400 lies beyond the range of a double (about 1.8e308), so the JSON inside the code has to be
  // refused and not read as infinity.
  EXPECT_NE(got.find("json: cannot unmarshal number 1e400"), std::string::npos) << got;
  // The last entry nests 10,000 lists; a decoder that recursed without a limit could run out of
  // stack there.
  const std::string yaml_faults[] = {
      std::string("%\x98"),
      "? ::\t:",
      "server: " + std::string(10000, '[') + std::string(10000, ']'),
  };
  for (const std::string& text : yaml_faults) {
    // Keeps only the first 12 bytes, since the nested entry is over 20,000 characters long.
    SCOPED_TRACE(text.substr(0, 12));
    std::string error = ErrorOf(text);
    EXPECT_TRUE(error.starts_with("yaml: line 1, column ")) << error;
  }
  // A value of 200,000 digits must give the same message as a single digit, so length alone
  // changes nothing and the long text is not echoed.
  EXPECT_EQ(ErrorOf("server: " + std::string(200000, '1') + "\n"),
            ErrorOf("server: 1\n"));
}

TEST(Parse, RulesRepeatedThroughAliasesAreRefusedNamingTheFile) {
  // 4,500 direct entries, then the rule entry repeated by 1,000 aliases: 8 KB of
  // "- *r" that would decode to 4.5 million entries.
  std::string yaml = std::string("server: ") + kLinkA + "\nrules:\n  - &r\n    direct: [";
  for (int i = 0; i < 4500; ++i) yaml += (i == 0 ? "d" : ", d") + std::to_string(i) + ".example";
  yaml += "]\n";
  for (int i = 0; i < 1000; ++i) yaml += "  - *r\n";
  std::optional<decltype(Parse(yaml, ""))> parsed;
  // Measures CPU time, so a busy machine does not fail the test. The bound holds only if expansion
  // stops at the limit instead of finishing first.
  EXPECT_LT(base::CpuTimeOf([&] { parsed = Parse(yaml, "/etc/trelm/config.yaml"); }),
            std::chrono::seconds(1));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_FALSE(*parsed);
  EXPECT_EQ(parsed->error().message(),
            "yaml: /etc/trelm/config.yaml: line 27, column 5: the aliases expand to more than 100000 nodes; the "
            "document is refused");
  // The error can still be recognised by its kind after the file name has been added to its text.
  EXPECT_TRUE(base::Is(parsed->error(), yaml::ErrAliasBudget));
}

// Missing, zero, negative and unreadable intervals all give 24 hours, so a bad value cannot cause
// constant refreshing or switch it off; auto_update is the setting for that.
TEST(Lists, RefreshIntervalFallsBackToADay) {
  for (const char* interval : {"", "0s", "-1h", "weekly"}) {
    SCOPED_TRACE(interval);
    EXPECT_EQ(Lists{.interval = interval}.RefreshInterval(), std::chrono::hours(24));
  }
  EXPECT_EQ(Lists{.interval = "12h"}.RefreshInterval(), std::chrono::hours(12));
  EXPECT_FALSE(Lists{.auto_update = false}.AutoUpdateEnabled());
}

// Normalising removes both trailing dots and the blanks around the name, not just one dot. Blanks
// around a socks5 address are accepted, and an IPv6 loopback address needs its brackets.
TEST(Config, ReportsAndNames) {
  EXPECT_FALSE(Config{.reports = "off"}.ReportsEnabled());
  EXPECT_TRUE(Config{.reports = "on"}.ReportsEnabled());
  EXPECT_EQ(NormalizeHostName("  Example.COM.. "), "example.com");
  EXPECT_TRUE((Egress{.name = "v6", .socks5 = "[::1]:1080"}.Validate()));
  EXPECT_TRUE((Egress{.name = "v4", .socks5 = " 127.0.0.1:1080 "}.Validate()));
  EXPECT_EQ(ValidateEgressCIDR("x").error().message(), "cidr \"x\" 不是合法网段(要写成 10.84.0.0/16 这种)");
}

// A name may contain or begin with dots, as in "a..b" and ".x", but may not consist of dots alone,
// which rules out "." and ".." as names. The 32-byte limit is inclusive.
TEST(ValidateServerName, TakesShortNamesOfLettersDigitsAndDotsUnderscoresHyphens) {
  const std::string longest(32, 'a');
  for (const std::string& name : {std::string("tokyo-1.main_2"), longest, std::string("a..b"), std::string(".x")}) {
    EXPECT_TRUE(ValidateServerName(name)) << name;
  }
  // The name is not trimmed before its characters are checked, so " tokyo" is refused for its
  // blank, while a name of blanks only is reported as empty. The escape character comes back as
  // the text \x1b, so printing the message cannot drive a terminal.
  const struct {
    std::string name;
    std::string message;
  } refused[] = {
      {"", "服务器名字不能为空"},
      {"  ", "服务器名字不能为空"},
      {longest + "a", "服务器名字过长(33 > 32): \"" + longest + "a\""},
      {"a b", "服务器名字只允许字母数字与 . _ -,got \"a b\""},
      {" tokyo", "服务器名字只允许字母数字与 . _ -,got \" tokyo\""},
      {"a/b", "服务器名字只允许字母数字与 . _ -,got \"a/b\""},
      {"../etc", "服务器名字只允许字母数字与 . _ -,got \"../etc\""},
      {"東京", "服务器名字只允许字母数字与 . _ -,got \"東京\""},
      {"tökyo", "服务器名字只允许字母数字与 . _ -,got \"tökyo\""},
      {"a\x1b[2J", "服务器名字只允许字母数字与 . _ -,got \"a\\x1b[2J\""},
      {".", "服务器名字不能只由点组成,got \".\""},
      {"..", "服务器名字不能只由点组成,got \"..\""},
      {"...", "服务器名字不能只由点组成,got \"...\""},
  };
  for (const auto& c : refused) {
    auto valid = ValidateServerName(c.name);
    ASSERT_FALSE(valid) << c.name;
    EXPECT_EQ(valid.error().message(), c.message);
  }
}

// The digest depends on the links themselves and not on how they are written: blanks around a link
// or wrapping it in a code leave it unchanged.
TEST(TransportDigest, NamesThePairOfLinks) {
  std::string digest = TransportDigest(kLinkA, "");
  // 32 hex digits stand for 16 bytes, half of a SHA-256 value.
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // An empty udp link gives the same digest as repeating the main link, so both ways of writing a
  // single-link setup count as one transport.
  EXPECT_EQ(TransportDigest(kLinkA, kLinkA), digest);
  EXPECT_EQ(TransportDigest(std::string("  ") + kLinkA + "\n", ""), digest);
  EXPECT_EQ(TransportDigest(trelmlink::Encode(kLinkA), ""), digest);
  EXPECT_NE(TransportDigest(kLinkA, kLinkB), digest);
  EXPECT_NE(TransportDigest(kLinkB, ""), digest);
  // Known answers: the first 16 bytes of SHA-256 over main + "\n" + udp, in hex.
  EXPECT_EQ(digest, "37180b9b87330da149e6c9878575a670");
  // This row and the next hold the same two links in opposite order. The digests must differ,
  // because the main link is hashed first and the roles are not interchangeable.
  EXPECT_EQ(TransportDigest(kLinkA, kLinkB), "137f1f75d4ca1ac23cd8aa1d0e42e1ea");
  EXPECT_EQ(TransportDigest(kLinkB, kLinkA), "50f0d17346dfa85c7716fa4ac21c19d6");
}

}  // namespace
}  // namespace trelm::config
