#include "report/log_secrets.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "report/machine_secrets.h"

namespace trelm::report {
namespace {

struct RedactCase {
  std::string line;
  std::string redacted;
};

// The machine of these cases: one configured Shadowsocks link and one person.
LogRedaction Machine() {
  LogRedaction redaction;
  AddLinkSecrets(redaction, "ss://YWVzLTI1Ni1nY206c3VwZXItc2VjcmV0LXB3@203.0.113.9:8388#home");  // aes-256-gcm:super-secret-pw
  AddLinkSecrets(redaction, "vless://0b4f3c2e-aaaa-bbbb-cccc-1234567890ab@h.example:443?security=reality&pbk=PubKeyXyz123&sid=c0ffee42#n");
  redaction.AddPerson("/Users/alice/", "alice");
  return redaction;
}

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, LeavesNoSecretAndTouchesNothingElse) { EXPECT_EQ(Machine().Line(GetParam().line), GetParam().redacted); }

// A line redacted by the Guardian's route passes the command line's redaction unchanged.
TEST_P(Redaction, RedactingTwiceChangesNothing) {
  EXPECT_EQ(Machine().Line(Machine().Line(GetParam().line)), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Redaction,
    ::testing::Values(
        // Share links and codes keep their scheme; other URLs lose their user part.
        RedactCase{"2026/12/15 01:00:00 setup link=vless://uuid@h.example:443?pbk=K#n done",
                   "2026/12/15 01:00:00 setup link=vless://<redacted> done"},
        RedactCase{"server \"hy2://secret@1.2.3.4:443\" up", "server \"hy2://<redacted>\" up"},
        RedactCase{"SS://YWVz@h:1 trojan://pw@h:443 trelm://AAAA", "SS://<redacted> trojan://<redacted> trelm://<redacted>"},
        RedactCase{"GET https://user:pass@h.example/p?q=1 ok", "GET https://<redacted>@h.example/p?q=1 ok"},
        RedactCase{"fetch https://h.example/a@b ok", "fetch https://h.example/a@b ok"},
        // Key words in every syntax, alone or ending a longer name.
        RedactCase{"auth password=hunter2 user=a", "auth password=<redacted> user=a"},
        RedactCase{"api_key=k1 client_secret=s1 access_token=t1", "api_key=<redacted> client_secret=<redacted> access_token=<redacted>"},
        RedactCase{"url Token=abc123&next=1", "url Token=<redacted>&next=1"},
        RedactCase{R"({"Password": "hunter2", "x": 1})", R"({"Password": "<redacted>", "x": 1})"},
        RedactCase{R"({"token":"a\"b","user":"u"})", R"({"token":"<redacted>","user":"u"})"},
        RedactCase{R"({"private_key": "-----BEGIN KEY-----\nMIIabc", "n": 2})", R"({"private_key": "<redacted>", "n": 2})"},
        RedactCase{R"({"token": 123456})", R"({"token": <redacted>})"},
        RedactCase{"passwd: s3cret", "passwd: <redacted>"},
        RedactCase{"secret = 'two words'", "secret = '<redacted>'"},
        RedactCase{"password=\"with space\" next", "password=\"<redacted>\" next"},
        RedactCase{"x-api-key: abc123", "x-api-key: <redacted>"},
        RedactCase{"uuid=0b4f3c2e-1111-2222-3333-444455556666", "uuid=<redacted>"},
        // Headers and bare credentials.
        RedactCase{"Authorization: Bearer eyJhbGciOi.x-y", "Authorization: Bearer <redacted>"},
        RedactCase{R"({"Authorization":"Basic dXNlcjpwYXNz"})", R"({"Authorization":"Basic <redacted>"})"},
        RedactCase{"proxy-authorization: opaque-value", "proxy-authorization: <redacted>"},
        RedactCase{"Cookie: session=abc; theme=dark", "Cookie: <redacted>"},
        RedactCase{"sent Bearer abcDEF123456 upstream", "sent Bearer <redacted> upstream"},
        RedactCase{"header Basic dXNlcjpwYXNz", "header Basic <redacted>"},
        // The configured links' own secrets, wherever they stand, and the person.
        RedactCase{"ss-server said super-secret-pw was wrong", "ss-server said <redacted> was wrong"},
        RedactCase{"reality pbk PubKeyXyz123 sid c0ffee42 id 0b4f3c2e-aaaa-bbbb-cccc-1234567890ab",
                   "reality pbk <redacted> sid <redacted> id <redacted>"},
        RedactCase{"opened /Users/alice/Library/x.log for alice", "opened <home>/Library/x.log for <user>"},
        RedactCase{"/Users/alice2/x alice's malice alice_b", "/Users/alice2/x <user>'s malice alice_b"},
        // Left as they are: prose, events, times, addresses.
        RedactCase{"no password given", "no password given"},
        RedactCase{"bearer tokens expire; basic configuration", "bearer tokens expire; basic configuration"},
        RedactCase{"guardian_rules_reloaded action=add kind=direct", "guardian_rules_reloaded action=add kind=direct"},
        RedactCase{"guardian_core_exit tunnel_healthy=true err=<nil> at 15:04:05",
                   "guardian_core_exit tunnel_healthy=true err=<nil> at 15:04:05"},
        RedactCase{"keys=3 keyboard=us monkeys: 2 dial 203.0.113.7:53", "keys=3 keyboard=us monkeys: 2 dial 203.0.113.7:53"},
        RedactCase{"", ""}));

TEST(LogRedaction, AddsNothingBlankShortOrImpersonal) {
  LogRedaction redaction;
  redaction.AddSecret("  ");
  redaction.AddSecret("abc");
  redaction.AddPerson("/", "root");
  redaction.AddPerson("/var/empty", "");
  EXPECT_EQ(redaction.SecretCount(), 0u);
  EXPECT_EQ(redaction.Line("abc / /var/empty/x root"), "abc / /var/empty/x root");
}

TEST(LogRedaction, TextKeepsItsLineBreaks) {
  EXPECT_EQ(Machine().Text("a password=x\n\nalice\nlast"), "a password=<redacted>\n\n<user>\nlast");
}

// Hostile lines: a megabyte of what nearly matches costs linear time.
TEST(LogRedaction, HostileLinesCostTheirLength) {
  const LogRedaction machine = Machine();
  const std::string lines[] = {std::string(1 << 20, 'a') + "password", "password=\"" + std::string(1 << 20, '\\'),
                               std::string(1 << 20, ':') + "/", std::string(200000, '_') + "key: " + std::string(1 << 19, 'k')};
  const auto started = base::ThreadCpuTime();
  for (const std::string& line : lines) (void)machine.Line(line);
  EXPECT_LT(base::ThreadCpuTime() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace trelm::report
