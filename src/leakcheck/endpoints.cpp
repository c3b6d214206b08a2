// The outside services a leak check names, in one place: the page reads the same
// table, so what the browser contacts and what the report discloses cannot drift.
#include "leakcheck/records.h"

namespace trelm::leakcheck {

const EndpointDisclosure& Endpoints() {
  static const EndpointDisclosure endpoints{
      .EchoV4 = "https://api4.ipify.org",
      .EchoV6 = "https://api6.ipify.org",
      .STUN = "stun:stun.cloudflare.com:3478",
      .Trace = "https://www.cloudflare.com/cdn-cgi/trace",
  };
  return endpoints;
}

std::vector<ReachTarget> ReachTargets() {
  return {
      {.ID = "anthropic_api",
       .Title = "Anthropic API",
       .URL = "https://api.anthropic.com/v1/messages",
       .ExpectedSignal = "405 + 服务 JSON(invalid_request_error / Method Not Allowed),2026-09-13 实测",
       .OnChinaDirectList = false},
      {.ID = "claude_web",
       .Title = "claude.ai",
       .URL = "https://claude.ai/favicon.ico",
       .ExpectedSignal = "200 + favicon 二进制;首页是 403 CF 挑战,favicon 路径不挂防护,2026-09-13 实测",
       .OnChinaDirectList = false},
      {.ID = "openai_api",
       .Title = "OpenAI API",
       .URL = "https://api.openai.com/v1/models",
       .ExpectedSignal = "401 + 服务 JSON(Missing bearer authentication),2026-09-13 实测",
       .OnChinaDirectList = false},
      {.ID = "google_ai_api",
       .Title = "Google AI API",
       .URL = "https://generativelanguage.googleapis.com/v1beta/models",
       .ExpectedSignal = "403 + 服务 JSON(Method doesn't allow unregistered callers),2026-09-13 实测",
       .OnChinaDirectList = false},
  };
}

std::vector<std::string> EndpointDisclosure::All() const { return {EchoV4, EchoV6, STUN, Trace}; }

}  // namespace trelm::leakcheck
