/*
 * Builds the list of tools offered to an agent and ties each one but the ping to a method of Ops.
 * RegisterTools joins the ping, the read-only group and the mutating group in that order. A
 * handler reads the JSON arguments into an input record, calls the operation, and turns its record
 * or failure into a result object. Handlers keep a reference to the Ops, so they can run only
 * while it lives. Arguments must have passed the input schema first, because the readers convert
 * values without checking their types.
 */
#include "mcp/registry.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "mcp/args.h"
#include "mcp/registry_schemas.h"

namespace trelm::mcp {
namespace {

using base::json::Object;

// Readers of arguments the input schema has already checked; an absent key or a null list
// is the field's zero value.
bool BoolArg(const nlohmann::json& args, const char* key) {
  // The end test has to come first: && stops there for an absent key, and reading through the end
  // iterator would be undefined. A value that is not a boolean makes get throw.
  const auto it = args.find(key);
  return it != args.end() && it->get<bool>();
}

std::string TextArg(const nlohmann::json& args, const char* key) {
  // Only an absent key becomes the empty string. There is no null test as in ListArg, so a null
  // would make get throw.
  const auto it = args.find(key);
  return it == args.end() ? std::string() : it->get<std::string>();
}

std::vector<std::string> ListArg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  // The schema lets a list be null, as in {"mode":"direct","add":null}. Converting that null to a
  // vector would throw, so it is caught here and becomes an empty vector.
  if (it == args.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

std::int64_t IntArg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return 0;
  // JSON 3.0 passes the schema as an integer but is stored as a floating-point number. It skips
  // this branch and the cast below makes it 3, while 2.5 is refused by the schema check
  // beforehand.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return static_cast<std::int64_t>(it->get<double>());
}

// The handler of an operation that gives a record: its result, or the failure's under the
// tool's rule.
template <typename Run>
Handler RecordHandler(FailureRule rule, Run run) {
  // Both captures are by value because the handler is stored in a Tool and runs after this
  // function has returned. The context and the arguments come fresh with each call.
  return [rule, run](const base::Context& call, const nlohmann::json& args) {
    auto out = run(call, args);
    if (!out) return FailureResult(rule, out.error());
    // The type of the record picks the ToJson overload, so one template serves all the operations
    // that return a record.
    return SuccessResult(ToJson(*out));
  };
}

// The handler of an operation that only succeeds or fails: the fixed answer on success.
template <typename Run>
Handler FixedAnswerHandler(Object answer, Run run) {
  // The answer is built once at registration and reused for each success. The context is not
  // passed on, so an operation wired through here cannot see the call's cancellation.
  return [answer = std::move(answer), run](const base::Context&, const nlohmann::json& args) {
    // The failure rule is fixed here and not taken from the tool, so a tool using this handler
    // must be registered with kPassed to agree with it.
    if (auto st = run(args); !st) return FailureResult(FailureRule::kPassed, st.error());
    return SuccessResult(answer);
  };
}

// A tool that hands the agent's texts to a child of its own refuses any text with a control
// character before anything runs, whatever its failure rule.
Handler RefusingControlCharacters(Handler handler) {
  return [handler = std::move(handler)](const base::Context& call, const nlohmann::json& args) {
    // An explain call with target "a.com\nb" stops here with POLICY_INVALID and a message that
    // starts with "target"; the wrapped handler is not entered. The error goes straight to
    // errResult without passing through FailureResult, which is why the tool's failure rule has no
    // say in it.
    if (const auto key = firstControlledArgument(args)) {
      return errResult({.Code = "POLICY_INVALID",
                        .Message = *key + " 不能含控制字符(NUL、换行等)",
                        .Remediation = "给一个不含控制字符的值,例如域名、IP 或 host:port"});
    }
    return handler(call, args);
  };
}

// Tells the agent that the daemon has armed a 240s dead-man switch, and that the change rolls back
// by itself unless it is verified and then confirmed with trelm_commit. Tool names are spelled out
// in the text, so renaming one of those tools means changing this note too.
const char* const kArmedNote =
    "改动已由 trelm 守护进程武装 240s 死手;请用 trelm_inspect 或 trelm_leak_check 验证后调 "
    "trelm_commit,否则将自动回滚";

Object Armed() { return ToJson(ArmedOut{.status = "armed", .note = kArmedNote}); }

// The order of the push_back calls is the published order, which the golden file pins. Position
// matters for a second reason: the loop near the end adds the control character guard to tools
// already in the vector, so a tool that runs a child has to be pushed before it.
std::vector<Tool> ReadOnlyTools(Ops& ops) {
  using namespace schemas;
  // A tool states its rule twice, once as a member and once inside its handler, and nothing ties
  // the two together. When changing one, change the other.
  const auto wrapped = FailureRule::kWrapped;
  const auto passed = FailureRule::kPassed;
  const auto ro = Hint::kReadOnly;
  std::vector<Tool> tools;
  tools.push_back({"trelm_capabilities", "host platform, supported transports, installed?", ro,
                   &kEmptyIn, &kCapabilitiesOut, wrapped,
                   RecordHandler(wrapped, [&ops](auto&, auto&) { return ops.Capabilities(); })});
  tools.push_back({"trelm_status", "tunnel health, latency, mode", ro, &kEmptyIn, &kStatusOut,
                   wrapped, RecordHandler(wrapped, [&ops](auto&, auto&) { return ops.Status(); })});
  tools.push_back({"trelm_diagnose", "structured findings with remediation", ro, &kEmptyIn,
                   &kDiagnoseOut, wrapped,
                   RecordHandler(wrapped, [&ops](auto&, auto&) { return ops.Diagnose(); })});
  tools.push_back(
      {"trelm_inspect", "agent-readable trelm inspection bundle from the CLI JSON surface", ro,
       &kInspectIn, &kJSONCommandOut, wrapped,
       RecordHandler(wrapped, [&ops](const base::Context& call, const nlohmann::json& a) {
         // The context goes along so that a cancelled call can end the child this operation runs.
         // Options the agent left out arrive as false or empty text.
         return ops.Inspect(call, InspectIn{.probe = BoolArg(a, "probe"),
                                      .skip_probe = BoolArg(a, "skip_probe"),
                                      .target = TextArg(a, "target"),
                                      .timeout = TextArg(a, "timeout")});
       })});
  tools.push_back(
      {"trelm_leak_check",
       "network-path leak check from the CLI JSON surface; outbound probes only when "
       "network=true. Browser-side checks are deliberately absent here: they need a person in "
       "front of the screen, and live in `trelm leakcheck` instead",
       ro, &kLeakCheckIn, &kJSONCommandOut, wrapped,
       RecordHandler(wrapped, [&ops](const base::Context& call, const nlohmann::json& a) {
         // An absent network key reads as false, so outbound probes stay off unless the agent asks
         // for them.
         return ops.LeakCheck(call, LeakCheckIn{.network = BoolArg(a, "network"),
                                          .expected_ips = ListArg(a, "expected_ips"),
                                          .network_timeout = TextArg(a, "network_timeout")});
       })});
  tools.push_back(
      {"trelm_protection",
       "what trelm intends versus what the machine actually is: desired state, observed facts, "
       "their divergence, the reconcile loop's latest round, recovery and DNS state. Read-only, "
       "no root, no outbound probes. Use this when protection looks wrong but the tunnel looks "
       "fine",
       ro, &kEmptyIn, &kJSONCommandOut, wrapped,
       RecordHandler(wrapped,
                     [&ops](const base::Context& call, auto&) { return ops.Protection(call); })});
  tools.push_back(
      {"trelm_apps",
       "which apps go through the tunnel, which go direct, and which are blocked, with the rule "
       "that decided it. Samples a short window (collection only runs while someone is "
       "looking). Read-only, no root. Executable paths are deliberately not included",
       ro, &kAppsIn, &kJSONCommandOut, wrapped,
       RecordHandler(wrapped, [&ops](const base::Context& call, const nlohmann::json& a) {
         return ops.Apps(call, AppsIn{.for_window = TextArg(a, "for")});
       })});
  tools.push_back(
      {"trelm_explain",
       "why a specific destination goes where it goes: the effective outcome "
       "(tunnel/direct/blocked), the routing decision behind it, the verbatim config rule that "
       "decided it, and that rule's success rate this run and across restarts. TCP and UDP "
       "answered separately. Read-only, no root, no outbound probes, no DNS. Use this when a "
       "request failed and you need to know whether trelm is the reason",
       ro, &kExplainIn, &kJSONCommandOut, passed,
       RecordHandler(passed, [&ops](const base::Context& call, const nlohmann::json& a) {
         // The schema requires target, so the key is present here, though its text may still be
         // empty.
         return ops.Explain(call, ExplainIn{.target = TextArg(a, "target")});
       })});
  tools.push_back(
      {"trelm_observe",
       "sample local trelm runtime counters over a short window; no outbound probes or network "
       "changes",
       ro, &kObserveIn, &kJSONCommandOut, wrapped,
       RecordHandler(wrapped, [&ops](const base::Context& call, const nlohmann::json& a) {
         return ops.Observe(call, ObserveIn{.duration = TextArg(a, "duration"),
                                      .interval = TextArg(a, "interval"),
                                      .scenario = TextArg(a, "scenario")});
       })});
  tools.push_back(
      {"trelm_check",
       "run the safe trelm verification bundle: read-only inspection plus a short sample of "
       "local runtime counters. Outbound egress/DNS probes are opt-in via network=true. There "
       "is no browser option: browser-side checks need a person in front of the screen, and "
       "live in `trelm leakcheck` instead",
       ro, &kCheckIn, &kCheckOut, passed,
       RecordHandler(passed, [&ops](const base::Context& call, const nlohmann::json& a) {
         // Like the leak check, this leaves the network part off when the key is absent. Its
         // failures follow the passed rule, as explain's do, while the other tools in this group
         // use the wrapped one.
         return ops.Check(call, CheckIn{.network = BoolArg(a, "network"),
                                  .expected_ips = ListArg(a, "expected_ips"),
                                  .duration = TextArg(a, "duration"),
                                  .interval = TextArg(a, "interval"),
                                  .scenario = TextArg(a, "scenario")});
       })});
  // Tools that run a child are recognised by their output schema, compared by address. This
  // catches inspect, leak_check, protection, apps, explain, observe and check, and leaves
  // capabilities, status and diagnose as they are. A new tool of this sort with an output schema
  // of its own would have to be added to the condition.
  for (Tool& tool : tools) {
    if (tool.output == &kJSONCommandOut || tool.output == &kCheckOut) {
      // The old handler is moved into the wrapper before the wrapper is assigned back, so the tool
      // keeps one handler with the guard in front.
      tool.handler = RefusingControlCharacters(std::move(tool.handler));
    }
  }
  // Pushed last to keep its published place after trelm_check. Its output schema is kLogsOut, so
  // the loop above would not have wrapped it in any case.
  tools.push_back({"trelm_logs", "tail client logs for self-diagnosis", ro, &kLogsIn, &kLogsOut,
                   wrapped, RecordHandler(wrapped, [&ops](auto&, const nlohmann::json& a) {
                     return ops.Logs(
                         LogsIn{.lines = IntArg(a, "lines"), .since = TextArg(a, "since")});
                   })});
  return tools;
}

// All six tools use the passed rule. Policy apply and reconnect return a record of their own, the
// transport switch and the rehijack answer with the armed note, and commit and rollback answer
// with a fixed state. Those last two carry no hint, unlike the four before them.
std::vector<Tool> MutatingTools(Ops& ops) {
  using namespace schemas;
  const auto passed = FailureRule::kPassed;
  const auto destructive = Hint::kDestructive;
  std::vector<Tool> tools;
  tools.push_back(
      {"trelm_policy_apply",
       "apply a bounded direct/proxy domain policy and reload it without restarting "
       "protection; patterns must be a domain, *.domain, IP or CIDR, and a direct rule already "
       "covered by a broader proxy rule is refused because it could never fire",
       destructive, &kPolicyApplyIn, &kPolicyApplyOut, passed,
       RecordHandler(passed, [&ops](auto&, const nlohmann::json& a) {
         // Only mode is required by the schema. Leaving out both lists gives two empty vectors,
         // and leaving out allow_risk gives false, so a risky domain needs an explicit true.
         return ops.ApplyPolicy(PolicyApplyIn{.mode = TextArg(a, "mode"),
                                              .add = ListArg(a, "add"),
                                              .remove = ListArg(a, "remove"),
                                              .allow_risk = BoolArg(a, "allow_risk")});
       })});
  tools.push_back(
      {"trelm_set_transport", "switch transport to a new link; armed under commit-confirmed",
       destructive, &kSetTransportIn, &kArmedOut, passed,
       FixedAnswerHandler(Armed(), [&ops](const nlohmann::json& a) -> base::Status {
         // Kept in a local because it is tested for emptiness before it is handed on. The schema
         // makes sure the key exists but still admits "".
         const std::string link = TextArg(a, "link");
         // Only a zero-length link is refused here; white space is for the Core to judge.
         if (link.empty()) return base::Fail(AsError({.Code = "LINK_INVALID",
                                                      .Message = "link 不能为空"}));
         return ops.SetTransport(SetTransportIn{.link = link});
       })});
  tools.push_back(
      {"trelm_reconnect",
       "safely reconnect the current transport without releasing TUN, routes, or DNS",
       destructive, &kEmptyIn, &kReconnectOut, passed,
       RecordHandler(passed, [&ops](const base::Context& call, auto&) {
         // Reconnect polls through a child of its own, so it needs the context to stop when the
         // call is cancelled; the other operations in this group do not take one.
         return ops.Reconnect(call);
       })});
  tools.push_back({"trelm_rehijack", "reinstall route hijack; armed under commit-confirmed",
                   destructive, &kEmptyIn, &kArmedOut, passed,
                   FixedAnswerHandler(Armed(), [&ops](auto&) { return ops.Rehijack(); })});
  // The "committed" object exists from registration on, but it is sent only when Commit succeeds.
  // A failure is reported through FailureResult instead.
  tools.push_back({"trelm_commit", "confirm the armed change; disarms the deadman", Hint::kNone,
                   &kEmptyIn, &kCtlOut, passed,
                   FixedAnswerHandler(ToJson(CtlOut{"committed"}),
                                      [&ops](auto&) { return ops.Commit(); })});
  tools.push_back({"trelm_rollback", "immediately revert to last-known-good", Hint::kNone,
                   &kEmptyIn, &kCtlOut, passed,
                   FixedAnswerHandler(ToJson(CtlOut{"reverted"}),
                                      [&ops](auto&) { return ops.Rollback(); })});
  return tools;
}

// Answers from a captured object and takes no Ops, so the probe works whatever state the
// operations are in. The kNever rule fits a handler that has no failure path.
Tool PingTool() {
  Object pong;
  pong.Add("ok", true);
  return {"trelm_ping", "liveness probe; returns ok=true", Hint::kReadOnly, &schemas::kEmptyIn,
          &schemas::kPingOut, FailureRule::kNever,
          [pong](const base::Context&, const nlohmann::json&) { return SuccessResult(pong); }};
}

}  // namespace

const Object& ReadOnlyAnnotations() {
  // Built on the first call by the lambda, which lets a const object be filled step by step.
  // Initialisation of a local static is thread-safe, and the reference stays valid until the
  // program's static objects are destroyed.
  static const Object annotations = [] {
    Object o;
    o.Add("readOnlyHint", true);
    return o;
  }();
  return annotations;
}

const Object& DestructiveAnnotations() {
  static const Object annotations = [] {
    Object o;
    o.Add("destructiveHint", true);
    return o;
  }();
  return annotations;
}

// Gives 1 ping, 11 read-only and 6 mutating tools, 18 in all. The range-for keeps the returned
// vector alive for the whole loop, so moving its elements out is valid.
std::vector<Tool> RegisterTools(Ops& ops) {
  std::vector<Tool> tools;
  tools.push_back(PingTool());
  for (Tool& tool : ReadOnlyTools(ops)) tools.push_back(std::move(tool));
  for (Tool& tool : MutatingTools(ops)) tools.push_back(std::move(tool));
  return tools;
}

// Follows both schema pointers without a null test, so a Tool must have them set before it is
// published. The failure rule and the handler are not part of the published form.
Object ToolJson(const Tool& tool) {
  Object o;
  o.Add("name", tool.name);
  o.Add("description", tool.description);
  o.Add("inputSchema", SchemaJson(*tool.input));
  o.Add("outputSchema", SchemaJson(*tool.output));
  // A tool with Hint::kNone matches neither test, so its annotations key is missing and not an
  // empty object.
  if (tool.hint == Hint::kReadOnly) o.Add("annotations", ReadOnlyAnnotations());
  if (tool.hint == Hint::kDestructive) o.Add("annotations", DestructiveAnnotations());
  return o;
}

}  // namespace trelm::mcp
