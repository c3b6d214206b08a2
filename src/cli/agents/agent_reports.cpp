/*
 * Builds the inspect bundle, writes it as JSON in a fixed key order, and fills in the MCP pairing
 * text. buildInspectReport joins the doctor's report with the status read and keeps a failed read
 * as status_error, so ToJson can still write a bundle when the Core is down. The pairing text
 * takes one path twice, quoted once by shell rules and once by JSON rules.
 */
#include "cli/agents/agent_reports.h"

#include <algorithm>
#include <cctype>

#include "base/json_writer.h"
#include "cli/agents/capabilities_report.h"
#include "cli/checks/doctor_lines.h"

namespace trelm::cli {
namespace {

// Empty text is not plain, so ShellQuote writes it as '' and the shell still sees an argument. The
// unsigned char parameter matters: isalnum is undefined for negative values, which bytes of UTF-8
// text can be as plain char.
bool ShellPlain(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
  });
}

// 'text' with each ' written as '\''.
std::string ShellQuote(std::string_view text) {
  if (ShellPlain(text)) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped ' added
      // and the quote reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The inside of a JSON string.
std::string JSONEscaped(std::string_view text) {
  const std::string quoted = base::json::QuoteString(text, false);
  // Drops the surrounding quote marks, since the pairing text has its own around the path.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

inspectReport buildInspectReport(std::string version, doctor::Report doctor,
                                 const base::Result<stats::Report>& status) {
  inspectReport report;
  report.version = std::move(version);
  if (status) {
    report.status = *status;
  } else {
    report.status_error = status.error().message();
    report.next_actions.emplace_back("trelm up");
  }
  for (std::string& action : doctorNextActions(doctor)) {
    // Searches the whole list so far, so repeats among the doctor's own actions go too, and the
    // first occurrence keeps its place.
    if (std::find(report.next_actions.begin(), report.next_actions.end(), action) ==
        report.next_actions.end()) {
      report.next_actions.push_back(std::move(action));
    }
  }
  // Reads the doctor's verdict before the report is moved away on the next line.
  report.ok = doctor.OK && report.status_error.empty();
  report.doctor = std::move(doctor);
  return report;
}

base::json::Object ToJson(const inspectReport& report) {
  base::json::Object o;
  o.Add("ok", report.ok);
  o.Add("kind", "client");
  o.Add("version", report.version);
  o.Add("secrets_redacted", true);
  o.Add("changes_system", false);
  o.Add("changes_network", false);
  o.Add("capabilities", capabilitiesReport(report.version));
  if (report.status) o.Add("status", stats::ToJson(*report.status));
  o.AddOmitEmpty("status_error", report.status_error);
  o.Add("doctor", doctor::ToJson(report.doctor));
  o.AddOmitEmpty("next_actions", base::json::ArrayOf(report.next_actions));
  return o;
}

std::string mcpInstallText(std::string_view executable) {
  // Doubled braces print as single ones; the two {} take the shell form first and the JSON form
  // second.
  return fmt::format(
      "把 trelm 接入你的 agent(MCP 控制面)——下面指令只需运行一次:\n\nClaude Code:\n  claude mcp add "
      "--scope user trelm -- {} mcp\n\n其他 MCP 客户端(如 Claude Desktop)在 mcpServers 加:\n  "
      "{{\"mcpServers\": {{\"trelm\": {{\"command\": \"{}\", \"args\": [\"mcp\"]}}}}}}\n\n若你是 AI "
      "agent:运行上面 Claude Code 命令即可获得 trelm 控制面(状态、诊断、规则修改,\ncommit-confirmed "
      "死手兜底)。以业主身份(业主 = 运行 sudo trelm setup 的用户)无需 sudo 就能读状态、改规则、\n确认或回滚;"
      "换传输、重劫持和重连只给 root:要用它们,用 `sudo trelm mcp` 或 `ssh root@host trelm mcp` 启动 server。\n",
      ShellQuote(executable), JSONEscaped(executable));
}

}  // namespace trelm::cli
