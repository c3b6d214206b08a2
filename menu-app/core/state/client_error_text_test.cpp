/*
 * Compares the wording of request failures in English and Chinese, then follows a failure body
 * through guardianFailureCode into the final sentence. The language is shared state that
 * errorDescription reads through localized, so each expectation runs inside a LanguageScope.
 */
#include "core/state/client_error_text.h"

#include <gtest/gtest.h>

#include "core/state/language_scope.h"

namespace trelm::menu {
namespace {

TEST(ErrorDescription, EveryCaseInBothLanguages) {
  struct Case {
    GuardianClientError error;
    std::string english, chinese;
  };
  // A timeout has no sentence of its own and reads as a connection failure with its number. The
  // empty code at 409 must give the same form as a missing code. The invalid pattern code is
  // paired with status 200 to show that a known code decides the sentence whatever the status.
  const Case cases[] = {
      {GuardianClientError::timedOut(), "Guardian connection failed (60).",
       "连接 Guardian 失败（60）。"},
      {GuardianClientError::socket(61), "Guardian connection failed (61).",
       "连接 Guardian 失败（61）。"},
      {GuardianClientError::status(403, std::nullopt), "Guardian request failed (403).",
       "Guardian 请求失败（403）。"},
      {GuardianClientError::status(409, ""), "Guardian request failed (409).",
       "Guardian 请求失败（409）。"},
      {GuardianClientError::status(500, "guardian_busy"),
       "Guardian request failed (500, code=guardian_busy).",
       "Guardian 请求失败（500，code=guardian_busy）。"},
      {GuardianClientError::status(403, "requires_menu_or_root"),
       "This version of trelm only lets an administrator do this. Update trelm, or run the "
       "command in Terminal with sudo.",
       "这个版本的 trelm 只允许管理员执行此操作。请更新 trelm，或在 Terminal 中用 sudo 运行该命令。"},
      {GuardianClientError::status(409, "rules_covered_by_proxy"),
       "A broader rule already sends this site through the tunnel, and trelm checks those rules "
       "first, so a direct rule here could never take effect. Remove or narrow that rule first.",
       "已有一条范围更大的规则让这个网站走隧道，而 trelm 会先检查那些规则，所以这里的直连规则永远"
       "不会生效。请先删除或收窄那条规则。"},
      {GuardianClientError::status(200, "rules_invalid_pattern"),
       "A rule must be a domain, *.domain, IP address or IP range, without spaces or quotes.",
       "规则必须是域名、*.域名、IP 地址或 IP 段，不能包含空格或引号。"},
      // The special codes compare exactly.
      {GuardianClientError::status(409, "Rules_Covered_By_Proxy"),
       "Guardian request failed (409, code=Rules_Covered_By_Proxy).",
       "Guardian 请求失败（409，code=Rules_Covered_By_Proxy）。"},
      {GuardianClientError::invalidResponse(), "Guardian returned an invalid response.",
       "Guardian 返回了无效的响应。"},
      {GuardianClientError::responseTooLarge(), "Guardian response exceeded its safety limit.",
       "Guardian 的响应超出了安全上限。"},
      {GuardianClientError::contentType(), "Guardian returned a non-JSON response.",
       "Guardian 返回的不是 JSON 响应。"},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends the English scope before the Chinese one starts. A scope's destructor
      // resets the cached language and does not bring back the one set before it, so the two are
      // kept apart.
      LanguageScope english(MenuLanguage::english);
      EXPECT_EQ(errorDescription(c.error), c.english) << DebugText(c.error);
    }
    LanguageScope chinese(MenuLanguage::simplifiedChinese);
    EXPECT_EQ(errorDescription(c.error), c.chinese) << DebugText(c.error);
  }
}

// Covers the path from raw body to sentence: the code counts only if the body has its declared
// length and the code is a text.
TEST(ErrorDescription, FailureBodyReadThroughItsCode) {
  LanguageScope english(MenuLanguage::english);
  const std::string body =
      R"({"code":"rules_covered_by_proxy","rule":"*.example.com","blocked_by":"example.com"})";
  // Takes the declared length separately from the body, so that a cut-off response can be imitated
  // without changing the text.
  const auto described = [&](std::int64_t length) {
    return errorDescription(GuardianClientError::status(409, guardianFailureCode(body, length)));
  };
  // The first 22 characters are exactly "A broader rule already", enough to tell this sentence
  // from the generic one; the full wording is compared in the test above.
  EXPECT_EQ(described(static_cast<std::int64_t>(body.size())).substr(0, 22),
            "A broader rule already");
  // Declared one byte longer than what arrived: the code is lost, the bare status stays.
  EXPECT_EQ(described(static_cast<std::int64_t>(body.size()) + 1),
            "Guardian request failed (409).");
  // A numeric code is treated as absent, so the 7 must not appear in the message.
  const std::string numeric = R"({"code":7})";
  EXPECT_EQ(errorDescription(GuardianClientError::status(
                409, guardianFailureCode(numeric, static_cast<std::int64_t>(numeric.size())))),
            "Guardian request failed (409).");
}

}  // namespace
}  // namespace trelm::menu
