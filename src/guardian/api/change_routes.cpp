// The routes that change protection or ask about updates and path recovery. A counted change
// runs under its own 60 s context that a client hanging up does not cancel, so the barrier
// and the Core are never left half-changed because a terminal closed.
#include <chrono>

#include "base/duration.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/url.h"
#include "guardian/api/local_api.h"
#include "guardian/api/peer.h"
#include "guardian/api/replies.h"
#include "guardian/api/status_composition.h"
#include "guardian/api/status_route.h"
#include "guardian/contract/errors.h"

namespace trelm::guardian {
namespace http = base::http;
namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// This budget counts from the moment ChangeContext is called, after the request was read and
// accepted, so time spent before that does not shorten the change.
constexpr auto kChangeBudget = 60s;
// The update check borrows ChangeContext as well, so a client that hangs up does not stop a check
// whose answer update_check_ can hand to later callers. The deadline is what ends a check that
// hangs.
constexpr auto kUpdateCheckBudget = 20s;

// WithoutCancel cuts the link to the request's cancellation, then WithTimeout adds a fresh
// deadline. Swapping the two would strip the deadline again. The caller owns the returned cancel
// and has to call it once the work is over.
base::CancelableContext ChangeContext(const base::Context& request_ctx, base::Duration budget) {
  return base::WithTimeout(base::WithoutCancel(request_ctx), budget);
}

std::string Elapsed(base::Clock& clock, base::TimePoint since) {
  return base::FormatDuration(base::Round(clock.Since(since), std::chrono::milliseconds(1)));
}

// The record's keys only, one JSON value and nothing after it.
base::Result<json::Fields> StrictFields(std::string_view body, std::string type,
                                        std::initializer_list<std::string_view> keys,
                                        nlohmann::json& tree) {
  // The caller supplies the tree and declares it before the fields, so it is destroyed after them.
  // Keep that order in a new reader.
  auto fields = json::ParseFields(body, std::move(type), tree);
  if (!fields) return base::Fail(fields.error());
  // A key outside the list fails the whole body instead of being ignored: a migration body with an
  // added "x":1 ends as a 400, and so does a misspelled key.
  if (auto known = fields->RefuseUnknown(keys); !known) return base::Fail(known.error());
  return fields;
}

// The tree lives just for this call; what leaves is a filled request that still has to pass
// ValidateMigrationRequest.
base::Result<guardianapi::MigrationRequest> ReadMigrationRequest(std::string_view body) {
  nlohmann::json tree;
  auto f = StrictFields(body, "MigrationRequest", {"gateway", "server_bypass"}, tree);
  if (!f) return base::Fail(f.error());
  guardianapi::MigrationRequest r;
  // The braced list is evaluated first, so both reads run, in this order, even when the first one
  // fails. The half-filled r is then dropped, because the error is returned in its place.
  if (auto read = json::FirstFailure(
          {f->Read("gateway", r.Gateway), f->Read("server_bypass", r.ServerBypass)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

// A key left out is not an error here: a body without app_path, app_uid and app_gid is accepted.
// Which fields an update needs is for ValidateUpdateRequest to decide.
base::Result<guardianapi::UpdateRequest> ReadUpdateRequest(std::string_view body) {
  nlohmann::json tree;
  auto f = StrictFields(body, "UpdateRequest",
                        {"transaction_id", "from_version", "to_version", "asset_sha256",
                         "package_path", "app_path", "app_uid", "app_gid"},
                        tree);
  if (!f) return base::Fail(f.error());
  guardianapi::UpdateRequest r;
  if (auto read = json::FirstFailure(
          {f->Read("transaction_id", r.TransactionID), f->Read("from_version", r.FromVersion),
           f->Read("to_version", r.ToVersion), f->Read("asset_sha256", r.AssetSHA256),
           f->Read("package_path", r.PackagePath), f->Read("app_path", r.AppPath),
           f->Read("app_uid", r.AppUID), f->Read("app_gid", r.AppGID)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

// A body of {"reason":"manual"} is enough, as generation may be absent. The reader checks keys and
// types, while the allowed reasons and the form of the generation are checked by
// ValidateRecoveryRequest.
base::Result<guardianapi::RecoveryRequest> ReadRecoveryRequest(std::string_view body) {
  nlohmann::json tree;
  auto f = StrictFields(body, "RecoveryRequest", {"reason", "generation"}, tree);
  if (!f) return base::Fail(f.error());
  guardianapi::RecoveryRequest r;
  if (auto read =
          json::FirstFailure({f->Read("reason", r.Reason), f->Read("generation", r.Generation)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

// The keys appear in the reply in the order they are added here, and a test compares the exact
// bytes.
json::Object AvailabilityJson(const UpdateAvailability& a) {
  json::Object out;
  out.Add("current", a.Current)
      .Add("latest", a.Latest)
      .Add("available", a.Available)
      .Add("verified", a.Verified);
  return out;
}

http::Response ShuttingDown() { return ErrorReply(503, "guardian is shutting down"); }

}  // namespace

// Both versions are trimmed, so running "v1" and installed " v1\n" count as the same and give
// false. A blank installed version means it is unknown and also gives false. Any other difference
// gives true, an older version included, since nothing here orders versions.
bool RestartAfterCommittedUpdate(bool core_outlives_guardian, std::string_view running,
                                 std::string_view installed) {
  const std::string_view trimmed = base::TrimSpace(installed);
  if (!core_outlives_guardian || trimmed.empty()) return false;
  return base::TrimSpace(running) != trimmed;
}

// The owner check does not refuse anyone here: its result is passed on, and ServeStatus uses it to
// leave private details out of the reply to other users.
http::Response LocalAPI::ServeStatusRoute(const base::Context& ctx, const http::Request& r) {
  return ServeStatus(publisher_, ctx, r, AuthorizeOwnerPeer(r, options_.OwnerUID));
}

http::Response LocalAPI::ServeUp(const base::Context& ctx, const http::Request& r) {
  return SwitchProtection(ctx, r, "/v1/up", true);
}

http::Response LocalAPI::ServeDown(const base::Context& ctx, const http::Request& r) {
  return SwitchProtection(ctx, r, "/v1/down", false);
}

http::Response LocalAPI::SwitchProtection(const base::Context& ctx, const http::Request& request,
                                          std::string_view endpoint, bool up) {
  // Admission has already turned away a request without peer credentials, so the fallback to 0
  // does not decide who may switch.
  const std::uint32_t uid = PeerUID(request).value_or(0);
  const base::TimePoint started = clock_.Now();
  base::Log("guardian_mutation_requested endpoint={} uid={} {} at={}", endpoint, uid,
            PeerProcessText(request, options_.ProcessExecutable), base::FormatRFC3339UTC(started));
  // The hook runs before Accept, so it also fires for a switch that is then refused because of
  // shutdown.
  if (options_.UserToggled) options_.UserToggled();
  // After a successful Accept, Done has to follow exactly once, or WaitForMutations keeps waiting
  // until its context ends. It is called in after_reply, so an early return added below this point
  // must set that too.
  if (!mutations_.Accept()) {
    base::Log("guardian_mutation_result endpoint={} uid={} outcome=refused reason=shutting_down",
              endpoint, uid);
    return ShuttingDown();
  }
  auto change = ChangeContext(ctx, kChangeBudget);
  // The stop counts as maintenance only for a down whose reason is exactly "upgrade".
  // "?reason=Upgrade" and "?reason=" leave it false, and an up never sets it.
  const ChangeOrigin origin{
      .peer = request.peer,
      .maintenance_stop =
          !up && base::ParseQueryLenient(request.raw_query).Get("reason") == "upgrade"};
  // Taken before the change so that the failure body can compare it with the status afterwards. If
  // LastErrorGeneration went from 0 to 1 in between, the error belongs to this change and its code
  // is reported; an older LastError is not.
  const guardianapi::Status before = controller_->Status();
  auto changed = up ? controller_->Up(change.ctx, origin) : controller_->Down(change.ctx, origin);
  http::Response response;
  if (!changed) {
    base::Log("guardian_mutation_failed err={}", changed.error().message());
    base::Log("guardian_mutation_result endpoint={} uid={} outcome=failed elapsed={}", endpoint,
              uid, Elapsed(clock_, started));
    response =
        GuardianJSON(500, FailureResponseBody(changed.error(), before, controller_->Status()));
  } else {
    base::Log("guardian_mutation_result endpoint={} uid={} outcome=ok elapsed={}", endpoint, uid,
              Elapsed(clock_, started));
    // The actor is recorded before the publisher is poked and before the reply is composed,
    // because both read actor_; in another order they could still name the previous actor. The
    // stored time is when the request started, not when the change finished.
    actor_.Record(uid, started);
    publisher_.Poke();
    if (options_.WakeReconcile) options_.WakeReconcile();
    response = StatusReply(200, StatusWithVersions(*controller_, &publisher_, options_, actor_));
  }
  // The change stays counted until this runs, so the drain at shutdown covers the reply too. The
  // lambda copies cancel, because change itself is gone by then, and keeps this, so the LocalAPI
  // has to outlive its replies.
  response.after_reply = [this, cancel = change.cancel] {
    cancel();
    mutations_.Done();
  };
  return response;
}

// A controller that does not implement MigrationController gives a null cast and a 501, whatever
// the body holds.
http::Response LocalAPI::ServeMigrate(const base::Context& ctx, const http::Request& r) {
  auto* migration = dynamic_cast<MigrationController*>(controller_.get());
  if (migration == nullptr) return ErrorReply(501, "migration unavailable");
  auto read = ReadMigrationRequest(r.body);
  // A parse error is carried over into the validator's result type, so bad JSON and bad values
  // share the one 400 below and the client is not told which it was.
  auto normalized = read ? guardianapi::ValidateMigrationRequest(*read)
                         : base::Result<guardianapi::MigrationRequest>(base::Fail(read.error()));
  if (!normalized) return ErrorReply(400, "invalid migration metadata");
  // Accept comes after validation: a bad body is answered with 400 even during shutdown, and no
  // refused request leaves the counter raised.
  if (!mutations_.Accept()) return ShuttingDown();
  auto change = ChangeContext(ctx, kChangeBudget);
  const guardianapi::Status before = controller_->Status();
  http::Response response;
  if (auto migrated = migration->Migrate(change.ctx, *normalized); !migrated) {
    base::Log("guardian_mutation_failed err={}", migrated.error().message());
    response =
        GuardianJSON(500, FailureResponseBody(migrated.error(), before, controller_->Status()));
  } else {
    // actor_ is not touched: it names who last switched protection, and a migration is not a
    // switch.
    response = StatusReply(200, StatusWithVersions(*controller_, &publisher_, options_, actor_));
  }
  response.after_reply = [this, cancel = change.cancel] {
    cancel();
    mutations_.Done();
  };
  return response;
}

http::Response LocalAPI::ServeUpdate(const base::Context& ctx, const http::Request& r) {
  auto* updater = dynamic_cast<UpdateController*>(controller_.get());
  if (updater == nullptr) return ErrorReply(501, "update unavailable");
  auto read = ReadUpdateRequest(r.body);
  auto normalized = read ? guardianapi::ValidateUpdateRequest(*read)
                         : base::Result<guardianapi::UpdateRequest>(base::Fail(read.error()));
  if (!normalized) return ErrorReply(400, "invalid update metadata");
  if (!mutations_.Accept()) return ShuttingDown();
  auto change = ChangeContext(ctx, kChangeBudget);
  const guardianapi::Status before = controller_->Status();
  // The result is kept beyond the error check, as the success reply is built from it and not from
  // the controller's status.
  auto result = updater->Update(change.ctx, *normalized);
  http::Response response;
  bool restart = false;
  if (!result) {
    base::Log("guardian_mutation_failed err={}", result.error().message());
    response =
        GuardianJSON(500, FailureResponseBody(result.error(), before, controller_->Status()));
  } else {
    response = GuardianJSON(200, guardianapi::ToJson(*result));
    // Both hooks are needed to decide on a restart. The installed version is read after Update
    // returned, so it names what the update left behind. The answer is only noted here and acted
    // on after the reply.
    if (options_.RestartAfterUpdate && options_.RuntimeVersion) {
      const std::string installed = options_.RuntimeVersion();
      restart = RestartAfterCommittedUpdate(options_.CoreOutlivesGuardian, options_.GuardianVersion,
                                            installed);
      if (restart) {
        base::Log("guardian_restart_for_update running={} installed={}", options_.GuardianVersion,
                  base::TrimSpace(installed));
      }
    }
  }
  // Done has to come before the restart starts: stopping the Guardian waits for counted changes,
  // and this one would otherwise still be among them.
  response.after_reply = [this, cancel = change.cancel, restart] {
    cancel();
    mutations_.Done();
    if (restart) StartRestartForUpdate();
  };
  return response;
}

// Later calls do nothing, so two updates that both ask for a restart cause one.
void LocalAPI::StartRestartForUpdate() {
  // Once: the Guardian stops at most once, and the restart must not run on a request's
  // thread, whose end the stop waits for.
  std::call_once(restart_once_, [this] {
    // The thread is kept in a member, so it does not end with the request. That member is declared
    // last and is therefore destroyed first, while the options_ it reads still exist.
    restart_thread_ = base::Thread([this] { options_.RestartAfterUpdate(); });
  });
}

// The check is not counted as a mutation, so shutdown neither refuses it nor waits for it through
// WaitForMutations.
http::Response LocalAPI::ServeUpdateCheck(const base::Context& ctx, const http::Request&) {
  if (!update_check_.Wired()) return ErrorReply(501, "update check unavailable");
  auto bounded = ChangeContext(ctx, kUpdateCheckBudget);
  auto availability = update_check_.Get(bounded.ctx);
  // The result is already in hand, so the context can end before the reply is built.
  bounded.cancel();
  if (!availability) {
    base::Log("guardian_update_check_failed err={}", availability.error().message());
    return ErrorReply(503, "update check unavailable");
  }
  return GuardianJSON(200, AvailabilityJson(*availability));
}

// There is no Accept and no change context here: the controller takes the request and does its own
// draining through WaitForRecoveries. The 202 says the recovery was taken on, not that it
// finished.
http::Response LocalAPI::ServeRecoveryRequest(const base::Context&, const http::Request& r) {
  auto* recovery = dynamic_cast<PathRecoveryController*>(controller_.get());
  if (recovery == nullptr) return ErrorReply(501, "recovery unavailable");
  auto read = ReadRecoveryRequest(r.body);
  auto normalized = read ? guardianapi::ValidateRecoveryRequest(read->Reason, read->Generation)
                         : base::Result<guardianapi::RecoveryRequest>(base::Fail(read.error()));
  if (!normalized) return ErrorReply(400, "invalid recovery metadata");
  const guardianapi::Status before = controller_->Status();
  auto snapshot = recovery->RequestPathRecovery(*normalized);
  if (!snapshot) {
    // The controller reports its own shutdown as an error; it is turned into the same 503 a
    // refused change gets, not into a 500.
    if (base::Is(snapshot.error(), ErrPathRecoveryShuttingDown)) return ShuttingDown();
    base::Log("guardian_recovery_request_failed err={}", snapshot.error().message());
    return GuardianJSON(500, FailureResponseBody(snapshot.error(), before, controller_->Status()));
  }
  // Even root and the owner get the redacted form: a Detail holding a private path is left out,
  // and an unlisted error code such as "secret_code" becomes "recovery_failed".
  return GuardianJSON(202, guardianapi::ToJson(guardianapi::RedactRecoverySnapshot(*snapshot)));
}

http::Response LocalAPI::ServeRecoveryCurrent(const base::Context&, const http::Request&) {
  auto* recovery = dynamic_cast<PathRecoveryController*>(controller_.get());
  if (recovery == nullptr) return ErrorReply(501, "recovery unavailable");
  return GuardianJSON(
      200,
      guardianapi::ToJson(guardianapi::RedactRecoverySnapshot(recovery->CurrentPathRecovery())));
}

}  // namespace trelm::guardian
