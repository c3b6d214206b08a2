/*
 * Turns each Guardian operation into one HTTP exchange over a Unix socket and its reply into a
 * typed result or a classified error. The public methods describe the exchange as a Call, and
 * Call::Run sends it, compares the status with the expected one and returns the raw body. Decode
 * then isolates and checks the first JSON value before a typed parser sees it, and status and
 * recovery snapshots are also redacted. A route's Family decides how a transport failure reads to
 * the caller, while an unexpected status becomes an HTTPError whatever the family. The methods are
 * const and share only the socket path and an optional timeout that overrides the route budgets.
 */
#include "guardianapi/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/json_syntax.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "guardianapi/fleet.h"

namespace trelm::guardianapi {
namespace json = base::json;
namespace http = base::http;
using namespace std::chrono_literals;

namespace {

// Kept apart from the route budgets, so a Guardian that does not accept connections is noticed in
// about a second even on a route that may run for minutes.
constexpr base::Duration kConnectTimeout = 1s;
constexpr base::Duration kDefaultBudget = 30s;
// The Guardian waits up to 60 s for its mutation slot, then starts the Core behind the
// barrier; the client must not give up while that goes on.
constexpr base::Duration kProtectionChangeBudget = 75s;
// Fleet uses this budget too, so lowering it for switching also cuts that route; 160 s leaves 10 s
// beyond the longest Fleet push.
constexpr base::Duration kSwitchBudget = 160s;
constexpr base::Duration kUpdateBudget = 180s;
constexpr base::Duration kProbePerServer = 12s;

// Starts with its own full stop because it is appended straight after the message or a hint.
constexpr std::string_view kDigInSentence =
    ". To dig in: sudo trelm doctor; the full reason is in the Guardian log, sudo tail -50 "
    "/var/log/trelm-guard.err.log (trelm logs shows it together with the Core log)";

// Both views point at string literals, so entries and the hints handed out from them stay valid
// for the whole run of the program.
struct CodeHint {
  std::string_view code;
  std::string_view hint;
};

// Codes are compared exactly with the one in the reply, so a renamed code silently loses its hint.
// Hints end without a full stop, because kDigInSentence follows directly and brings one.
constexpr std::array kGuardianCodeHints{
    CodeHint{"core_ownership_uncertain",
             "Guardian could not rule out a second trelm Core running, so it did not start "
             "another (two Cores fight over the default route). Every trelm up re-verifies this, "
             "so retrying can help; quit any sudo trelm run open in another terminal first. "
             "trelm down followed by trelm up starts over the same way. If it is still refused, "
             "a Core really is running or the scan cannot answer: sudo tail -50 "
             "/var/log/trelm-guard.err.log shows which (guardian_core_scan)"},
    CodeHint{"core_device_handover_failed",
             "the Core did not hand its network device to Guardian, so Guardian stopped it and "
             "keeps the kill switch on instead (without the device held, a crash of the Core "
             "could let traffic out for a moment). A Core of an older install does not know how: "
             "reinstall trelm, then trelm up. Otherwise sudo tail -50 /var/log/trelm.log shows "
             "the Core's side (core_device_share) and /var/log/trelm-guard.err.log Guardian's "
             "(guardian_core_device)"},
    CodeHint{"intent_unreadable",
             "the maintenance-hold file cannot be read, and protection will not come back on its "
             "own: look at /var/lib/trelm/maintenance-hold.json (it is only a temporary marker "
             "left by an upgrade, so deleting it is fine), then trelm up"},
    CodeHint{"maintenance_hold_clear_failed",
             "the maintenance hold could not be cleared, so protection was not turned on (while "
             "the hold stands, a Core that exits is never brought back): check that "
             "/var/lib/trelm/maintenance-hold.json and its directory are writable (ls -l "
             "/var/lib/trelm), and if need be sudo rm -f /var/lib/trelm/maintenance-hold.json "
             "then retry trelm up"},
    CodeHint{"update_runtime_refresh_failed",
             "Guardian refused the update because the running Core did not report a healthy "
             "runtime in time — nothing was installed and protection was left exactly as it was. "
             "Which condition failed is on the guardian_mutation_failed line: sudo tail -50 "
             "/var/log/trelm-guard.err.log. If it names a runtime flag rather than the tunnel, "
             "trelm down followed by trelm up restarts the Core and clears it, after which the "
             "update can be retried"},
    CodeHint{"update_package_not_runnable",
             "the new version's program did not run on this Mac when Guardian tried it (trelm "
             "--version, as root, from where it would be installed), so Guardian refused the "
             "update before switching anything: the running version keeps protecting and nothing "
             "was replaced. The package is damaged or not built for this Mac; sudo tail -50 "
             "/var/log/trelm-guard.err.log says what the program did. Download the release again "
             "with trelm update"},
    CodeHint{"update_needs_attention",
             "an earlier trelm update stopped partway and needs a person, so Guardian will not "
             "start protection on its own (the installed files may be half replaced). trelm down "
             "still works. The record is /var/lib/trelm/update/transaction.json; its last_error "
             "and the guardian_startup_recovery_failed line in sudo tail -50 "
             "/var/log/trelm-guard.err.log say where it stopped. Reinstalling trelm puts "
             "complete files back; only then move that record aside and run trelm up"},
    CodeHint{"recovery_incomplete",
             "the last startup recovery did not finish, so Guardian has locked out what follows "
             "(both up and down return on their very first line). Run sudo trelm down: Guardian "
             "will refuse it, but the CLI then falls through to the forced teardown and stops the "
             "Guardian service, and this latch only lives in that process's memory — the next "
             "Guardian runs startup recovery again. This is NOT a promise: if recovery fails once "
             "more it locks again, and at that point start with sudo tail -50 "
             "/var/log/trelm-guard.err.log and read the guardian_startup_recovery_failed line "
             "(it names why recovery failed), before deciding what to do next"},
};

// The first entry with the code wins, so a duplicate further down would never be shown. An empty
// or unknown code gives nullopt, and the message then simply goes without a hint.
std::optional<std::string_view> CodeHintFor(std::string_view code) {
  for (const auto& entry : kGuardianCodeHints) {
    if (entry.code == code) return entry.hint;
  }
  return std::nullopt;
}

// How a route's failures reach the caller.
enum class Family { kStatus, kJSON, kServers, kUpdate, kRecovery };

// The connect failure inside a transport failure, when the connection could not be opened.
const base::Error* DialCause(const base::Error& err) {
  // The pointer form of any_cast gives null on another type instead of throwing. The search goes
  // depth first from the outside in, and the result points into err, so it must not be kept longer
  // than err.
  if (std::any_cast<http::DialError>(&err.detail()) != nullptr) return &err;
  for (const auto& cause : err.causes()) {
    if (const base::Error* found = DialCause(*cause)) return found;
  }
  return nullptr;
}

// Only the connect failure goes into the text, without the transport layers around it. Callers can
// recognise the case by the UnavailableError detail rather than by the wording.
base::Error Unavailable(const base::Error& connect_failure) {
  base::Error err = base::Errorf("Guardian unavailable: {}", connect_failure);
  return err.WithDetail(UnavailableError{});
}

// Marks the case where the request may have been acted on although no usable answer came back, so
// a caller can tell it from a refusal and not treat it as never sent.
base::Error Ambiguous(const base::Error& cause) {
  base::Error err = base::Errorf("Guardian recovery request may have been accepted: {}", cause);
  return err.WithDetail(AmbiguousRecoveryError{});
}

// The order of the checks decides what the caller sees. For kJSON and kRecovery a finished context
// comes first, so a cancelled call returns the context's own error even if the connection also
// failed. kStatus and kServers do not look at the context here, so the same case reads as
// unavailable when a dial failure is found, and otherwise as the plain transport error.
base::Error TransportFailure(Family family, const base::Context& ctx, const base::Error& err) {
  const bool context_first = family == Family::kJSON || family == Family::kRecovery;
  if (context_first && ctx.Done()) return ctx.Err().value_or(err);
  // kUpdate skips this translation and hands back the transport error as it came, so an update
  // caller has to look for a DialError, not an UnavailableError.
  if (family != Family::kUpdate) {
    // This must come before the ambiguous case: if the connection never opened, the request cannot
    // have been sent, so a recovery that fails this way was certainly not accepted.
    if (const base::Error* dial = DialCause(err)) return Unavailable(*dial);
  }
  if (family == Family::kRecovery) return Ambiguous(err);
  return err;
}

// A body that cannot be parsed counts as an empty failure, so the caller still gets the path and
// status: an unreadable 404 from /v1/rules reads "Guardian /v1/rules returned 404". The parsed
// fields also travel in the HTTPError detail, so callers need not take the message apart.
base::Error HTTPFailure(std::string_view path, int status, std::string_view body) {
  auto parsed = ParseGuardianFailureBody(body);
  const GuardianFailureBody failure = parsed.value_or(GuardianFailureBody{});
  base::Error err(GuardianHTTPErrorMessage(path, status, failure));
  return err.WithDetail(HTTPError{.Message = err.message(),
                                  .Status = status,
                                  .Code = failure.Code,
                                  .CoreStartFailure = failure.CoreStartFailure,
                                  .BlockedBy = failure.BlockedBy,
                                  .Detail = failure.Error});
}

// The first JSON value of a reply, checked by the bounded reader (size, depth, syntax and
// strings); whatever follows it is ignored, as a streaming reader would.
base::Result<std::string_view> FirstJSONValue(std::string_view body) {
  // The result is a view into body, so body must outlive it. For the reply {"a":1} xyz the length
  // is 7 and the trailing text is dropped.
  auto length = json::FirstValueLength(body);
  if (!length) return base::Fail(base::Errorf("decode Guardian reply: {}", length.error()));
  const std::string_view value = body.substr(0, *length);
  // The parsed tree is thrown away; only the check matters here, since the typed parser receives
  // the text again.
  if (auto parsed = json::Parse(value); !parsed) {
    return base::Fail(base::Errorf("decode Guardian reply: {}", parsed.error()));
  }
  return value;
}

// JSON without the white space between its tokens, keys left in their order.
std::string CompactJSON(std::string_view text) {
  // Works on the text itself, so numbers and escapes keep their spelling as well. It does not
  // validate: the input must already be valid JSON, which Raw makes sure of first. White space
  // inside strings stays, so {"a b": 1} becomes {"a b":1}.
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      // The flag covers exactly one character. In "x\\" the second backslash uses it up, so the
      // quote after it ends the string, while in "x\"y" the middle quote is copied and the string
      // goes on.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // These four are the only white space JSON allows between tokens, so outside a string nothing
    // else can be dropped.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// An object that cannot be encoded is sent as {}, so the body is a JSON object in either case.
std::string Encoded(const json::Object& object) { return json::Encode(object).value_or("{}"); }

// The pairs are added in the order given, so callers list them already sorted by key. Keys and
// values are copied, so the views passed in need not outlive the call.
json::Object SortedTexts(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  json::Object out = json::Map();
  for (const auto& [key, value] : kv) out.Add(std::string(key), std::string(value));
  return out;
}

// The add and replace bodies: texts only, keys sorted, the UDP link sent even when empty.
json::Object LinkActionBody(std::string_view action, std::string_view name, std::string_view link,
                            std::string_view udp_link) {
  // The parameters arrive as name, link but the keys go out as link, name. All are plain text
  // views, so a swapped pair would compile without complaint.
  return SortedTexts({{"action", action}, {"link", link}, {"name", name}, {"udp", udp_link}});
}

// The generation is taken from the snapshot after redaction, so the two lines must keep this
// order. With an empty NetworkGeneration and a recovery generation of "g7" the status reports
// "g7"; a value that is already set is kept.
Status CleanedStatus(Status status) {
  status.Recovery = RedactRecoverySnapshot(std::move(status.Recovery));
  if (status.NetworkGeneration.empty()) status.NetworkGeneration = status.Recovery.Generation;
  return status;
}

// A failed exchange passes through with its error as it is, so the HTTPError or UnavailableError
// detail still reaches the caller. parse gets a view into reply, so it must copy whatever it wants
// to keep.
template <typename T>
base::Result<T> Decode(const base::Result<std::string>& reply,
                       base::Result<T> (*parse)(std::string_view)) {
  if (!reply) return base::Fail(reply.error());
  auto value = FirstJSONValue(*reply);
  if (!value) return base::Fail(value.error());
  return parse(*value);
}

}  // namespace

// For /v1/up with status 500, error "busy" and an unlisted code x, this gives "Guardian /v1/up
// returned 500: busy (code=x)" followed by the sentence on where to dig. Empty fields leave out
// their part together with its punctuation.
std::string GuardianHTTPErrorMessage(std::string_view path, int status,
                                     const GuardianFailureBody& body) {
  std::string message = fmt::format("Guardian {} returned {}", path, status);
  if (!body.Error.empty()) message += ": " + body.Error;
  if (!body.Code.empty()) message += fmt::format(" (code={})", body.Code);
  // Advice is added only to a 500; with another status even a listed code shows up just as
  // (code=...).
  if (status == 500) {
    if (auto hint = CodeHintFor(body.Code)) message += fmt::format(". {}", *hint);
    message += kDigInSentence;
  }
  return message;
}

// One exchange with the Guardian: the route, what it sends and how its failures read.
struct Client::Call {
  Family family;
  std::string method;
  std::string path;
  std::string raw_query;
  // Without a value neither a body nor a Content-Type header is sent, which is not the same as
  // sending an empty body.
  std::optional<std::string> body;
  // Compared for equality, so another 2xx status counts as a failure too; RequestRecovery sets 202
  // and would reject a 200.
  int success_status = 200;
  base::Duration budget = kDefaultBudget;
  // The path the failure message names, when it is not the path and query as sent.
  std::optional<std::string> message_path;

  // The reply body on the success status, or the failure of the family's kind.
  base::Result<std::string> Run(const Client& client, const base::Context& ctx) const {
    http::Request request;
    request.method = method;
    request.path = path;
    request.raw_query = raw_query;
    // The socket path decides who is reached, so the host name plays no part in finding the
    // Guardian.
    request.host = "local";
    if (body) {
      request.headers.Set("Content-Type", "application/json");
      request.body = *body;
    }
    // The transport is built for each exchange because the timeout depends on the route. The reply
    // cap equals the JSON reader's own limit, so no more is accepted than could be parsed
    // afterwards.
    const http::Client transport = http::Client::Unix(
        client.socket_path_,
        {.connect_timeout = kConnectTimeout,
         .timeout = client.TimeoutFor(budget),
         .max_response_bytes = json::kMaxParseBytes});
    auto reply = transport.Do(ctx, request);
    if (!reply) return base::Fail(TransportFailure(family, ctx, reply.error()));
    // The failure body is read only on this path, and the message names path and query, such as
    // /v1/status?wait=4, unless message_path replaces them.
    if (reply->status != success_status) {
      return base::Fail(
          HTTPFailure(message_path.value_or(request.Target()), reply->status, reply->body));
    }
    // The body is a member of reply, not a local of its own, so without the move the text would be
    // copied.
    return std::move(reply->body);
  }
};

// A set timeout_ replaces the route budget whether it is shorter or longer: with 5 s set, Update
// gets 5 s instead of 180 s. The connect timeout is not affected.
base::Duration Client::TimeoutFor(base::Duration route_budget) const {
  return timeout_.value_or(route_budget);
}

namespace {

// The calls that return a Status all end here, so redaction and the generation fallback apply to
// each of them. A new status route should go through it as well.
base::Result<Status> StatusReply(const base::Result<std::string>& reply) {
  auto status = Decode<Status>(reply, ParseStatus);
  if (!status) return base::Fail(status.error());
  return CleanedStatus(std::move(*status));
}

}  // namespace

base::Result<Status> Client::GetStatus(const base::Context& ctx) const {
  return StatusReply(
      Call{.family = Family::kStatus, .method = "GET", .path = "/v1/status"}.Run(*this, ctx));
}

// Keeps the default 30 s budget, so an answer the Guardian holds back for longer ends as a
// transport failure, not as an unchanged status.
base::Result<Status> Client::StatusWatch(const base::Context& ctx, std::uint64_t generation) const {
  return StatusReply(Call{.family = Family::kStatus,
                          .method = "GET",
                          .path = "/v1/status",
                          .raw_query = fmt::format("wait={}", generation)}
                         .Run(*this, ctx));
}

base::Result<Status> Client::Up(const base::Context& ctx) const {
  return StatusReply(Call{.family = Family::kStatus,
                          .method = "POST",
                          .path = "/v1/up",
                          .budget = kProtectionChangeBudget}
                         .Run(*this, ctx));
}

base::Result<Status> Client::Down(const base::Context& ctx) const {
  return StatusReply(Call{.family = Family::kStatus,
                          .method = "POST",
                          .path = "/v1/down",
                          .budget = kProtectionChangeBudget}
                         .Run(*this, ctx));
}

// Differs from Down only in the query, which also shows in failure messages as
// /v1/down?reason=upgrade.
base::Result<Status> Client::DownForUpgrade(const base::Context& ctx) const {
  return StatusReply(Call{.family = Family::kStatus,
                          .method = "POST",
                          .path = "/v1/down",
                          .raw_query = "reason=upgrade",
                          .budget = kProtectionChangeBudget}
                         .Run(*this, ctx));
}

base::Result<Status> Client::Migrate(const base::Context& ctx,
                                     const MigrationRequest& request) const {
  // The normalized copy is what gets sent, not request itself. An invalid request returns here,
  // before the socket is touched.
  auto normalized = ValidateMigrationRequest(request);
  if (!normalized) return base::Fail(normalized.error());
  return StatusReply(Call{.family = Family::kStatus,
                          .method = "POST",
                          .path = "/v1/migrate",
                          .body = Encoded(ToJson(*normalized)),
                          .budget = kProtectionChangeBudget}
                         .Run(*this, ctx));
}

// Validation failures come back before anything is sent. After that the kUpdate family leaves
// transport errors untranslated, so an unreachable Guardian does not appear as UnavailableError
// here.
base::Result<UpdateResult> Client::Update(const base::Context& ctx,
                                          const UpdateRequest& request) const {
  auto normalized = ValidateUpdateRequest(request);
  if (!normalized) return base::Fail(normalized.error());
  return Decode<UpdateResult>(Call{.family = Family::kUpdate,
                                   .method = "POST",
                                   .path = "/v1/update",
                                   .body = Encoded(ToJson(*normalized)),
                                   .budget = kUpdateBudget}
                                  .Run(*this, ctx),
                              ParseUpdateResult);
}

base::Result<RecoverySnapshot> Client::RequestRecovery(const base::Context& ctx,
                                                       const RecoveryRequest& request) const {
  // A rejection here is a plain error and never ambiguous, because nothing has been sent yet.
  auto normalized = ValidateRecoveryRequest(request.Reason, request.Generation);
  if (!normalized) return base::Fail(normalized.error());
  auto reply = Call{.family = Family::kRecovery,
                    .method = "POST",
                    .path = "/v1/recoveries",
                    .body = Encoded(ToJson(*normalized)),
                    .success_status = 202}
                   .Run(*this, ctx);
  // Returned as it is: Run has already sorted it into cancelled, unavailable, ambiguous or an HTTP
  // refusal, and wrapping it again would make a clear refusal look ambiguous.
  if (!reply) return base::Fail(reply.error());
  auto snapshot = Decode<RecoverySnapshot>(reply, ParseRecoverySnapshot);
  // The Guardian has already answered 202 at this point, so an unreadable snapshot does not mean
  // the recovery was turned down.
  if (!snapshot) return base::Fail(Ambiguous(snapshot.error()));
  return RedactRecoverySnapshot(std::move(*snapshot));
}

// Shares the transport handling of RequestRecovery, but expects 200 and leaves a decode failure as
// a plain error.
base::Result<RecoverySnapshot> Client::CurrentRecovery(const base::Context& ctx) const {
  auto snapshot = Decode<RecoverySnapshot>(
      Call{.family = Family::kRecovery, .method = "GET", .path = "/v1/recoveries/current"}.Run(
          *this, ctx),
      ParseRecoverySnapshot);
  if (!snapshot) return base::Fail(snapshot.error());
  return RedactRecoverySnapshot(std::move(*snapshot));
}

base::Result<RuleList> Client::Rules(const base::Context& ctx) const {
  return Decode<RuleList>(
      Call{.family = Family::kJSON, .method = "GET", .path = "/v1/rules"}.Run(*this, ctx),
      ParseRuleList);
}

// The change is sent without a local check, unlike in Migrate and Update, so a refusal can only
// come from the Guardian, as an HTTPError.
base::Result<RuleList> Client::ChangeRules(const base::Context& ctx,
                                           const RuleChange& change) const {
  return Decode<RuleList>(Call{.family = Family::kJSON,
                               .method = "POST",
                               .path = "/v1/rules",
                               .body = Encoded(ToJson(change))}
                              .Run(*this, ctx),
                          ParseRuleList);
}

// An issue may push for up to 150 s and a status refresh may pull for up to 135 s.
base::Result<FleetResponse> Client::Fleet(const base::Context& ctx, const FleetRequest& request) const {
  return Decode<FleetResponse>(Call{.family = Family::kJSON,
                                    .method = "POST",
                                    .path = "/v1/fleet",
                                    .body = json::Encode(ToJson(request)).value_or("{}"),
                                    .budget = kSwitchBudget}
                                   .Run(*this, ctx),
                               ParseFleetResponse);
}

base::Result<Settings> Client::GetSettings(const base::Context& ctx) const {
  return Decode<Settings>(
      Call{.family = Family::kJSON, .method = "GET", .path = "/v1/settings"}.Run(*this, ctx),
      ParseSettings);
}

base::Result<Settings> Client::ChangeSettings(const base::Context& ctx,
                                              const SettingsChange& change) const {
  return Decode<Settings>(Call{.family = Family::kJSON,
                               .method = "POST",
                               .path = "/v1/settings",
                               .body = Encoded(ToJson(change))}
                              .Run(*this, ctx),
                          ParseSettings);
}

base::Result<LogsResponse> Client::Logs(const base::Context& ctx, int lines) const {
  // Without message_path a failure would name /v1/logs?lines=50; with it the message stays the
  // same whatever number of lines was asked for.
  return Decode<LogsResponse>(Call{.family = Family::kJSON,
                                   .method = "GET",
                                   .path = "/v1/logs",
                                   .raw_query = fmt::format("lines={}", lines),
                                   .message_path = "/v1/logs"}
                                  .Run(*this, ctx),
                              ParseLogsResponse);
}

base::Result<RouterConsolePair> Client::RouterPair(const base::Context& ctx,
                                                   std::string_view role) const {
  return Decode<RouterConsolePair>(
      Call{.family = Family::kJSON,
           .method = "POST",
           .path = "/v1/router/pair",
           .body = Encoded(ToJson(RouterConsolePairRequest{.Role = std::string(role)}))}
          .Run(*this, ctx),
      ParseRouterConsolePair);
}

base::Result<std::string> Client::Raw(const base::Context& ctx, std::string_view method,
                                      std::string_view path,
                                      std::optional<std::string_view> body) const {
  std::optional<std::string> payload;
  if (body) {
    // Parsed only to reject bad input before anything is sent; the parsed tree is not used, since
    // encoding it again could change the caller's text.
    if (auto valid = json::Parse(*body); !valid) return base::Fail(valid.error());
    payload = CompactJSON(*body);
  }
  // Splits at the first question mark: /v1/logs?lines=5 becomes path /v1/logs and query lines=5,
  // and any later question mark stays in the query. Without one, query_at is npos and substr takes
  // the whole path.
  const std::size_t query_at = path.find('?');
  Call call{.family = Family::kJSON,
            .method = std::string(method),
            .path = std::string(path.substr(0, query_at)),
            .raw_query = query_at == std::string_view::npos
                             ? std::string()
                             : std::string(path.substr(query_at + 1)),
            .body = std::move(payload)};
  auto reply = call.Run(*this, ctx);
  if (!reply) return base::Fail(reply.error());
  // Only the first value is checked, but the whole reply is returned, trimmed at both ends, so
  // text after that value reaches the caller.
  if (auto value = FirstJSONValue(*reply); !value) return base::Fail(value.error());
  return std::string(base::TrimSpace(*reply));
}

namespace {

base::Result<ServerListResponse> ServerList(const base::Result<std::string>& reply) {
  return Decode<ServerListResponse>(reply, ParseServerListResponse);
}

}  // namespace

base::Result<ServerListResponse> Client::ListServers(const base::Context& ctx) const {
  return ServerList(
      Call{.family = Family::kServers, .method = "GET", .path = "/v1/servers"}.Run(*this, ctx));
}

// A failure does not prove that the server was not added: the list is decoded after the Guardian
// has answered 200, and an unreadable list fails the call as well.
base::Result<ServerListResponse> Client::AddServerList(const base::Context& ctx,
                                                       std::string_view name, std::string_view link,
                                                       std::string_view udp_link) const {
  return ServerList(Call{.family = Family::kServers,
                         .method = "POST",
                         .path = "/v1/servers",
                         .body = Encoded(LinkActionBody("add", name, link, udp_link))}
                        .Run(*this, ctx));
}

base::Result<ServerListResponse> Client::RemoveServer(const base::Context& ctx,
                                                      std::string_view name) const {
  return ServerList(Call{.family = Family::kServers,
                         .method = "POST",
                         .path = "/v1/servers",
                         .body = Encoded(SortedTexts({{"action", "remove"}, {"name", name}}))}
                        .Run(*this, ctx));
}

base::Result<ServerListResponse> Client::SetServersAutoSwitch(const base::Context& ctx,
                                                              bool on) const {
  const ServersRequest request{.Action = "auto_switch", .Enabled = on};
  return ServerList(Call{.family = Family::kServers,
                         .method = "POST",
                         .path = "/v1/servers",
                         .body = Encoded(ToJson(request))}
                        .Run(*this, ctx));
}

base::Result<ServerListResponse> Client::NameSingleServer(const base::Context& ctx,
                                                          std::string_view name) const {
  // The name travels as NewName, and the request carries no name of an existing server.
  const ServersRequest request{.Action = "name_single", .NewName = std::string(name)};
  return ServerList(Call{.family = Family::kServers,
                         .method = "POST",
                         .path = "/v1/servers",
                         .body = Encoded(ToJson(request))}
                        .Run(*this, ctx));
}

// The budget grows with the list: 5 servers give 30 + 5 * 12 = 90 s, and none gives 30 s. The
// count comes from the caller, so one that is too low can cut a long probe short.
base::Result<ServerListResponse> Client::ProbeServers(const base::Context& ctx,
                                                      std::size_t server_count) const {
  const ServersRequest request{.Action = "probe"};
  return ServerList(
      Call{.family = Family::kServers,
           .method = "POST",
           .path = "/v1/servers",
           .body = Encoded(ToJson(request)),
           .budget = kDefaultBudget + kProbePerServer * static_cast<std::int64_t>(server_count)}
          .Run(*this, ctx));
}

// Sends exactly the body AddServerList sends; the two differ only in what they require of the
// reply.
base::Status Client::AddServer(const base::Context& ctx, std::string_view name,
                               std::string_view link, std::string_view udp_link) const {
  return ServerLinkAction(ctx, "add", name, link, udp_link);
}

base::Status Client::ReplaceServer(const base::Context& ctx, std::string_view name,
                                   std::string_view link, std::string_view udp_link) const {
  return ServerLinkAction(ctx, "replace", name, link, udp_link);
}

// Succeeds on 200 whatever the reply holds: these callers want no list back.
base::Status Client::ServerLinkAction(const base::Context& ctx, std::string_view action,
                                      std::string_view name, std::string_view link,
                                      std::string_view udp_link) const {
  auto reply = Call{.family = Family::kServers,
                    .method = "POST",
                    .path = "/v1/servers",
                    .body = Encoded(LinkActionBody(action, name, link, udp_link))}
                   .Run(*this, ctx);
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// The body holds a name and no action, which sets a switch apart from the other posts to
// /v1/servers. It also needs the long budget, where those use the default or the probe budget.
base::Result<ServerSwitchResponse> Client::SwitchServer(const base::Context& ctx,
                                                        std::string_view name) const {
  return Decode<ServerSwitchResponse>(Call{.family = Family::kServers,
                                           .method = "POST",
                                           .path = "/v1/servers",
                                           .body = Encoded(SortedTexts({{"name", name}})),
                                           .budget = kSwitchBudget}
                                          .Run(*this, ctx),
                                      ParseServerSwitchResponse);
}

// The body comes back as received, without the JSON check that Raw makes, so the caller has to
// parse it and handle malformed text. The same holds for AppSockets.
base::Result<std::string> Client::AppTraffic(const base::Context& ctx) const {
  return Call{.family = Family::kServers, .method = "GET", .path = "/v1/apps"}.Run(*this, ctx);
}

base::Result<std::string> Client::AppSockets(const base::Context& ctx) const {
  return Call{.family = Family::kServers, .method = "GET", .path = "/v1/apps/sockets"}.Run(*this,
                                                                                           ctx);
}

}  // namespace trelm::guardianapi
