// The read-only operations of the live implementation.
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "coreapi/client.h"
#include "mcp/args.h"
#include "mcp/live_ops.h"
#include "report/machine_secrets.h"

namespace trelm::mcp {
namespace {

// These read-only operations answer in one of three ways: by asking the Core over its socket, by
// running this program again as a child with --json, or by tailing the client log. Argument
// builders such as inspectArgs turn the inputs into a command line, and selfRunOf runs it under
// the caller's context. The pure functions diagnoseFindings, commandRisk, maxCheckRisk and
// logsResultReport turn raw results into answers, so they can be tried without a running Core. A
// failed child is reported inside the JSON answer, while Status and Explain can fail as tool
// errors.
const char* const kEgressHint = "add network=true with expected_ips for an opt-in egress check";

// Text other than "medium" and "high" ranks with "low", so an unknown word from a child can't
// raise a merged risk.
int RiskRank(std::string_view risk) {
  if (risk == "medium") return 1;
  if (risk == "high") return 2;
  return 0;
}

ToolError EmptyTarget(std::string message) {
  return ToolError{
      .Code = "POLICY_INVALID",
      .Message = std::move(message),
      .Remediation = "给一个域名、IP 或 host:port,例如 example.com",
  };
}

}  // namespace

std::string liveOps::sock() const {
  return coreSock.empty() ? std::string(coreapi::kCoreSocketPath) : coreSock;
}

// The child lives no longer than its call: a cancelled call, or the server's end, kills its
// whole process group at once.
JSONCommandOut liveOps::selfRunOf(const base::Context& call,
                                  const std::vector<std::string>& args) const {
  return runTRELMJSONCommand(call, selfRun, args);
}

// An empty isRoot falls back to the effective user id, which is what decides privileges when it
// differs from the real one.
bool liveOps::root() const { return isRoot ? isRoot() : ::geteuid() == 0; }

base::Result<CapabilitiesOut> liveOps::Capabilities() {
  struct stat info{};
  // Installed means only that stat succeeds on the configuration path; the file is neither opened
  // nor parsed.
  return CapabilitiesOut{
      .platform = "darwin",
      .transports = {"brook", "reality"},
      .installed = ::stat(configPath.c_str(), &info) == 0,
  };
}

base::Result<StatusOut> liveOps::Status() {
  auto report = coreapi::FetchStatusReportContext(base::Context::Background(), sock());
  if (!report) {
    // Every fetch failure becomes this one tool error, and the underlying cause is not passed on.
    return base::Fail(AsError({.Code = "TUNNEL_UNHEALTHY",
                               .Message = "trelm 未运行或控制 socket 不可达",
                               .Remediation = "trelm up"}));
  }
  return StatusOut{
      .tunnel_healthy = report->TunnelHealthy,
      .latency_ms = report->LatencyMS,
      .restarts = report->Restarts,
      .mode = report->Mode,
      .udp_mode = report->UDPMode,
      .mutation_state = report->MutationState,
  };
}

// The checks after the reachability test are independent and add up: an unhealthy tunnel with 9
// restarts and an armed change gives three findings, in that order.
std::vector<Finding> diagnoseFindings(const StatusOut& status, bool reachable) {
  if (!reachable) {
    // An unreachable Core ends the list here, because the status then holds only default values
    // that would read as further problems.
    return {{.severity = "error", .title = "trelm 未运行(连不上守护进程)", .remediation = "trelm up"}};
  }
  std::vector<Finding> findings;
  if (!status.tunnel_healthy) {
    findings.push_back(
        {.severity = "error",
         .title = "隧道不健康:可能服务器被封或网络波动;真实 IP 已被 kill-switch 保护",
         .remediation = "等十几秒看自动重连;不行用 trelm_set_transport 换隐写传输(brook→REALITY),或 "
                        "sudo trelm setup 换新链接"});
  }
  if (status.restarts >= 4) {
    findings.push_back({.severity = "warn",
                        .title = fmt::format("隧道频繁重连({} 次,可能不稳定)", status.restarts),
                        .remediation = "查 trelm_logs / 检查服务器与网络"});
  }
  if (status.mutation_state == "armed") {
    findings.push_back({.severity = "warn",
                        .title = "有待确认的改动(armed),未 commit 将自动回滚",
                        .remediation = "用 trelm_inspect / trelm_leak_check 验证后 trelm_commit;或 "
                                       "trelm_rollback 立即还原"});
  }
  // The info entry stands in only when nothing else was found, so the list is never empty.
  if (findings.empty()) findings.push_back({.severity = "info", .title = "隧道健康,无异常"});
  return findings;
}

base::Result<DiagnoseOut> liveOps::Diagnose() {
  const auto status = Status();
  // On failure the default StatusOut is just a placeholder; has_value() false makes
  // diagnoseFindings ignore it.
  return DiagnoseOut{.findings = diagnoseFindings(status.value_or(StatusOut{}), status.has_value())};
}

base::Result<JSONCommandOut> liveOps::Inspect(const base::Context& call, const InspectIn& in) {
  return selfRunOf(call, inspectArgs(configPath, in));
}

base::Result<JSONCommandOut> liveOps::LeakCheck(const base::Context& call, const LeakCheckIn& in) {
  return selfRunOf(call, leakCheckArgs(configPath, in));
}

base::Result<JSONCommandOut> liveOps::Protection(const base::Context& call) {
  return selfRunOf(call, protectionArgs());
}

base::Result<JSONCommandOut> liveOps::Apps(const base::Context& call, const AppsIn& in) {
  return selfRunOf(call, appsArgs(in));
}

base::Result<JSONCommandOut> liveOps::Explain(const base::Context& call, const ExplainIn& in) {
  // Trimming comes before both checks, so " --config=x" is caught by its dash and a target of
  // blanks counts as empty.
  const std::string target(base::TrimSpace(in.target));
  if (target.empty()) return base::Fail(AsError(EmptyTarget("target 不能为空")));
  // A leading "-" would be read as a flag of our own command line.
  if (target.front() == '-') return base::Fail(AsError(EmptyTarget("target 不能以 - 开头")));
  return selfRunOf(call, explainArgs(target));
}

base::Result<JSONCommandOut> liveOps::Observe(const base::Context& call, const ObserveIn& in) {
  return selfRunOf(call, observeArgs(in));
}

std::string commandRisk(const JSONCommandOut& part) {
  if (part.json) {
    // A "risk" that is not text is passed over, and the ok flag decides unless a text one follows.
    for (const auto& member : part.json->members()) {
      if (member.key != "risk") continue;
      if (const auto* text = std::get_if<std::string>(&member.value.data())) return *text;
    }
  }
  return part.ok ? "low" : "high";
}

std::string maxCheckRisk(const std::string& current, const std::string& part) {
  // A tie keeps the current value, so "low" against an unknown word stays "low".
  return RiskRank(part) > RiskRank(current) ? part : current;
}

// The children run one after another: inspect, observe, then the leak check if asked for. A
// failing part doesn't stop the later ones; it shows up in ok, the risk and the next actions.
base::Result<CheckOut> liveOps::Check(const base::Context& call, const CheckIn& in) {
  CheckOut out;
  out.inspect = selfRunOf(call, inspectArgs(configPath, InspectIn{.skip_probe = true}));
  std::string duration(base::TrimSpace(in.duration));
  if (duration.empty()) duration = "15s";
  out.observe = selfRunOf(
      call, observeArgs(ObserveIn{.duration = duration, .interval = in.interval, .scenario = in.scenario}));
  out.risk = "low";
  // Without network the leak part stays absent, which keeps it out of both the risk and ok, and
  // adds the egress hint below.
  if (in.network) {
    out.leak = selfRunOf(
        call, leakCheckArgs(configPath, LeakCheckIn{.network = true, .expected_ips = in.expected_ips}));
  }
  out.risk = maxCheckRisk(out.risk, commandRisk(out.inspect));
  out.risk = maxCheckRisk(out.risk, commandRisk(out.observe));
  if (out.leak) out.risk = maxCheckRisk(out.risk, commandRisk(*out.leak));
  out.ok = out.inspect.ok && out.observe.ok && (!out.leak || out.leak->ok);
  // A part may fail yet call its own risk "low"; a failed check must not look harmless, so that
  // becomes "high". A failed part with "medium" stays at "medium".
  if (!out.ok && out.risk == "low") out.risk = "high";
  if (!out.inspect.ok) {
    out.next_actions.emplace_back("inspect trelm_status and trelm_logs before changing protection");
  }
  if (!out.observe.ok) {
    out.next_actions.emplace_back("repeat trelm_check while reproducing the affected app or connection");
  }
  if (!out.leak) out.next_actions.emplace_back(kEgressHint);
  return out;
}

// Blank text without an error is not ok but gets a hint. Text that came with an error is kept
// beside it.
LogsOut logsResultReport(const install::logText& logs) {
  LogsOut out;
  out.text = logs.Text;
  if (!logs.Status) {
    out.error = logs.Status.error().message();
    out.hint = "try trelm logs";
  } else if (!base::TrimSpace(logs.Text).empty()) {
    out.ok = true;
  } else {
    out.hint = "try trelm logs";
  }
  // Only truly empty text is replaced; " \n" stays as it is. The failure wording uses out.error,
  // so that must be set first.
  if (out.text.empty()) {
    out.text = logs.Status ? "无日志(或本用户无权限读 journal)。试 trelm logs"
                           : "取日志失败(可能无权限):" + out.error + "\n试 trelm logs";
  }
  return out;
}

report::LogRedaction defaultLogRedaction() { return report::MachineRedaction("/etc/trelm/config.yaml"); }

// A count of zero or less means 100 lines. Larger counts are capped at 1048576 while still 64 bits
// wide, so the cast to int can't overflow.
base::Result<LogsOut> liveOps::Logs(const LogsIn& in) {
  // `since` is accepted and has no effect.
  const int lines = in.lines > 0 ? static_cast<int>(std::min<std::int64_t>(in.lines, 1 << 20)) : 100;
  install::logText logs = tailLogs(install::kClientService, lines);
  // Redaction comes before the report is built, because logsResultReport copies the text into the
  // answer.
  logs.Text = logRedaction().Text(logs.Text);
  return logsResultReport(logs);
}

}  // namespace trelm::mcp
