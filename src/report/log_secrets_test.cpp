#include "report/log_secrets.h"

#include <string>

#include <gtest/gtest.h>

namespace trelm::report {
namespace {

struct RedactCase {
  std::string line;
  std::string redacted;
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, LeavesNoLinkOrPassword) { EXPECT_EQ(RedactSecrets(GetParam().line), GetParam().redacted); }

// A line redacted by the Guardian's route passes the command line's redaction unchanged.
TEST_P(Redaction, RedactingTwiceChangesNothing) {
  EXPECT_EQ(RedactSecrets(RedactSecrets(GetParam().line)), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    ::testing::Values(
        RedactCase{"2026/12/15 01:00:00 setup link=vless://uuid@h.example:443?pbk=K#n done",
                   "2026/12/15 01:00:00 setup link=vless://[redacted] done"},
        RedactCase{"server \"hy2://secret@1.2.3.4:443\" up", "server \"hy2://[redacted]\" up"},
        RedactCase{"SS://YWVz@h:1 trojan://pw@h:443 trelm://AAAA", "SS://[redacted] trojan://[redacted] trelm://[redacted]"},
        RedactCase{"GET https://user:pass@h.example/p?q=1 ok", "GET https://[redacted]@h.example/p?q=1 ok"},
        RedactCase{"fetch https://h.example/a@b ok", "fetch https://h.example/a@b ok"},
        RedactCase{"auth password=hunter2 user=a", "auth password=[redacted] user=a"},
        RedactCase{R"({"Password": "hunter2", "x": 1})", R"({"Password": "[redacted]", "x": 1})"},
        RedactCase{"passwd: s3cret", "passwd: [redacted]"},
        RedactCase{"no password given", "no password given"},
        RedactCase{"guardian_rules_reloaded action=add kind=direct", "guardian_rules_reloaded action=add kind=direct"}));

}  // namespace
}  // namespace trelm::report
