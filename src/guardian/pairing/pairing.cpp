#include "guardian/pairing/pairing.h"

#include <map>
#include <mutex>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/time_text.h"
#include "guardian/api/replies.h"
#include "guardian/pairing/device_name.h"
#include "guardian/pairing/display_worker.h"
#include "guardian/pairing/lan_body.h"
#include "guardian/pairing/lockout.h"
#include "guardian/lan/trust_store.h"
#include "guardian/pairing/phone_key.h"
#include "lanpair/code.h"
#include "lanpair/exchange.h"
#include "platform/neighbors.h"

namespace trelm::guardian {
namespace http = base::http;
namespace json = base::json;

namespace {

// Monotonic: a change of the system time neither ends a session early nor keeps it open.
using TimePoint = base::Clock::SteadyTime;

// A console session takes one finish from each of this many sources, so at most this many
// guesses of its code; the finishes of any further source are refused.
constexpr std::size_t kConsoleFinishSources = 5;

struct Pending {
  std::string phone_key;
  std::string name;
  std::string expect;
};

// One phone's go at a session, in one phase at a time: its finish's key exchange running, then
// waiting for the confirmation of that finish; spent once it failed.
enum class Phase { kExchanging, kAwaitingConfirm, kSpent };

struct Attempt {
  Phase phase = Phase::kExchanging;
  std::optional<Pending> pending;  // set once the exchange is done
};

struct Session {
  std::uint64_t serial = 0;  // tells this session from a later one with the lock released
  std::string id;
  std::string code;
  std::string role;
  bool coexist = false;
  // A console session stays the console's until a phone proves the code: every phone that
  // starts with its role learns its id, each has one go, and a go that fails burns that
  // phone's address alone. A phone's session is the phone's: one go, whose failure ends it.
  bool by_console = false;
  std::string source;  // whose burn the session's own end is
  TimePoint expires{};
  // The gos so far, by the phone's address.
  std::map<std::string, Attempt> attempts;
  base::Timer timer;
};

bool ValidRole(std::string_view role) { return role == "manager" || role == "viewer"; }

// The peer's address without its port, IPv4-mapped addresses as IPv4.
std::string AddressOf(const http::Request& request) {
  auto host_port = base::SplitHostPort(request.remote_address);
  if (!host_port) return request.remote_address;
  auto addr = base::ParseAddr(host_port->host);
  return addr ? addr->Unmap().String() : host_port->host;
}

http::Response StartReply(const std::string& id, std::int64_t seconds) {
  json::Object body;
  body.Add("session", id).Add("expires_in", seconds);
  return GuardianJSON(200, body);
}

HookCall ShowCodeCall(const std::string& code) {
  // The code goes to standard input: a command line is readable by every local user.
  return {.args = {"pair-show"}, .input = code + "\n"};
}
HookCall ClearCall() { return {.args = {"pair-clear"}}; }
HookCall DoneCall(const std::string& name) { return {.args = {"pair-done", name}}; }

}  // namespace

std::string RandomToken() { return base::kBase64RawURL.Encode(base::RandomBytes(16)); }

struct Pairing::State : std::enable_shared_from_this<Pairing::State> {
  explicit State(PairingOptions o)
      : options(std::move(o)), clock(options.Clock ? *options.Clock : base::RealClock()) {
    if (!options.NewCode) options.NewCode = lanpair::NewCode;
    if (!options.NewToken) options.NewToken = RandomToken;
    if (!options.HardwareAddressOf) {
      options.HardwareAddressOf = [](std::string_view ip) { return platform::NeighborHardwareAddress(ip); };
    }
  }

  PairingOptions options;
  base::Clock& clock;

  std::mutex mu;  // guards everything below
  std::optional<Session> session;
  std::optional<TimePoint> last_start;
  PairLockout lockout;
  TimePoint add_until{};
  std::uint64_t serials = 0;

  // Whose go a request is: the host behind the peer's address when the neighbour table knows
  // it, so one machine's many addresses share one go and one lock-out; else the address.
  std::string SourceOf(const http::Request& request) const {
    const std::string address = AddressOf(request);
    if (auto hardware = options.HardwareAddressOf(address)) return "host " + *hardware;
    return address;
  }

  base::Status Show(const HookCall& call) {
    if (!options.Display) return base::Fail(ErrNoRouterHook);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock), kRouterModeHookTimeout);
    base::Status shown = options.Display(ctx, call);
    cancel();
    return shown;
  }

  void BurnLocked(const std::string& source, TimePoint now) {
    if (auto until = lockout.Burn(source, now)) {
      const auto wall = clock.Now() + std::chrono::duration_cast<base::Clock::TimePoint::duration>(*until - now);
      base::Log("guardian_lan_pairing_locked until={}", base::FormatRFC3339Local(wall));
    }
  }

  // Ends one phone's go at a console session; the session stays for the others.
  void SpendAttemptLocked(Attempt& attempt, const std::string& source, TimePoint now) {
    attempt.phase = Phase::kSpent;
    attempt.pending.reset();
    BurnLocked(source, now);
  }

  void DropLocked() {
    session->timer.Stop();
    session.reset();
  }

  void DropAndBurnLocked(TimePoint now) {
    const std::string source = session->source;
    DropLocked();
    BurnLocked(source, now);
  }

  // A console session that phones tried burns none but theirs: what others did never counts
  // against the console.
  bool ExpireLocked(TimePoint now) {
    if (!session || now < session->expires) return false;
    if (session->by_console && !session->attempts.empty()) {
      DropLocked();
    } else {
      DropAndBurnLocked(now);
    }
    return true;
  }

  // The open session with this id, after expiring a due one; and whether a session expired.
  std::pair<Session*, bool> LiveSessionLocked(std::string_view id, TimePoint now) {
    const bool expired = ExpireLocked(now);
    if (id.empty() || !session || !base::ConstantTimeEqual(session->id, id)) {
      return {nullptr, expired};
    }
    return {&*session, expired};
  }

  Session& OpenLocked(std::string_view role, bool by_console, std::string source, TimePoint now) {
    const bool coexist = role == "manager" && now < add_until;
    if (coexist) add_until = {};
    session = Session{.serial = ++serials,
                      .id = options.NewToken(),
                      .code = options.NewCode(),
                      .role = std::string(role),
                      .coexist = coexist,
                      .by_console = by_console,
                      .source = std::move(source),
                      .expires = now + kPairSessionLife};
    last_start = now;
    return *session;
  }

  void ArmTimer(std::uint64_t serial) {
    std::lock_guard lock(mu);
    if (!session || session->serial != serial) return;
    std::weak_ptr<State> weak = weak_from_this();
    session->timer = clock.AfterFunc(kPairSessionLife, [weak, serial] {
      if (auto self = weak.lock()) self->OnTimer(serial);
    });
  }

  void OnTimer(std::uint64_t serial) {
    bool expired = false;
    {
      std::lock_guard lock(mu);
      if (session && session->serial == serial) {
        expired = ExpireLocked(clock.SteadyNow() + std::chrono::seconds(1));
      }
    }
    if (!expired) return;
    Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) (void)self->Show(ClearCall());
    });
  }

  void Post(std::function<void()> job) {
    if (options.Post) return options.Post(std::move(job));
    std::lock_guard lock(mu);
    if (worker) worker->Post(std::move(job));
  }

  // Under mu; gone once the Pairing is destroyed, so a late timer posts nothing.
  std::unique_ptr<DisplayWorker> worker;
};

Pairing::Pairing(PairingOptions options) : state_(std::make_shared<State>(std::move(options))) {
  if (!state_->options.Post) state_->worker = std::make_unique<DisplayWorker>();
}

Pairing::~Pairing() {
  std::unique_ptr<DisplayWorker> worker;
  {
    std::lock_guard lock(state_->mu);
    if (state_->session) state_->session->timer.Stop();
    worker = std::move(state_->worker);
  }
  // Joined outside mu: a screen update still running ends within the hook's limit.
  worker.reset();
}

void Pairing::AllowNextManagerToCoexist() {
  std::lock_guard lock(state_->mu);
  state_->add_until = state_->clock.SteadyNow() + kPairCoexistWindow;
}

http::Response Pairing::ServeStart(const http::Request& request) {
  State& s = *state_;
  auto fields = DecodeLANBody(request.body, {"role"});
  if (!fields || !ValidRole((*fields)["role"])) return CodeReply(400, "lan_bad_request");
  const std::string role = (*fields)["role"];
  const std::string source = s.SourceOf(request);

  const TimePoint now = s.clock.SteadyNow();
  std::unique_lock lock(s.mu);
  const bool expired = s.ExpireLocked(now);
  auto refuse = [&](int status, std::string_view code) {
    lock.unlock();
    if (expired) (void)s.Show(ClearCall());
    return CodeReply(status, code);
  };
  if (s.lockout.Locked(source, now)) return refuse(429, "pair_locked");
  if (s.session && s.session->by_console && s.session->role == role) {
    // Nothing changes: the next phone that asks learns the same id, so a peer that polls
    // cannot keep the owner's phone from the session the console opened.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(s.session->expires - now);
    return StartReply(s.session->id, left.count());
  }
  if (s.session) return refuse(409, "pair_busy");
  if (s.last_start && now - *s.last_start < kPairStartSpacing) {
    return refuse(429, "pair_rate_limited");
  }
  const Session& opened = s.OpenLocked(role, false, source, now);
  const std::uint64_t serial = opened.serial;
  const std::string id = opened.id, code = opened.code;
  const bool coexist = opened.coexist;
  lock.unlock();

  if (auto shown = s.Show(ShowCodeCall(code)); !shown) {
    lock.lock();
    if (s.session && s.session->serial == serial) s.DropLocked();
    lock.unlock();
    base::Log("guardian_lan_pairing_no_screen err={}", shown.error().message());
    return CodeReply(409, "pair_console_required");
  }
  base::Log("guardian_lan_pairing_started role={} coexist={}", role, coexist);
  s.ArmTimer(serial);
  return StartReply(id, kPairSessionLife.count());
}

base::Result<guardianapi::RouterConsolePair> Pairing::StartConsolePairing(std::string_view role) {
  State& s = *state_;
  if (!ValidRole(role)) return base::Fail(ErrPairBadRole);
  const TimePoint now = s.clock.SteadyNow();
  std::lock_guard lock(s.mu);
  s.ExpireLocked(now);
  if (s.lockout.Locked(std::string(kConsoleSource), now)) return base::Fail(ErrPairLocked);
  if (s.session) return base::Fail(ErrPairBusy);
  const Session& opened = s.OpenLocked(role, true, std::string(kConsoleSource), now);
  base::Log("guardian_lan_pairing_started role={} coexist={} by=console", role, opened.coexist);
  return guardianapi::RouterConsolePair{.Code = opened.code,
                                        .ExpiresIn = kPairSessionLife.count(),
                                        .RouterID = s.options.RouterID};
}

http::Response Pairing::ServeFinish(const http::Request& request) {
  State& s = *state_;
  auto fields = DecodeLANBody(request.body, {"session", "msg_a", "phone_key", "name"});
  if (!fields) return CodeReply(400, "lan_bad_request");
  auto& f = *fields;
  const std::string source = s.SourceOf(request);

  const TimePoint now = s.clock.SteadyNow();
  std::unique_lock lock(s.mu);
  auto [session, expired] = s.LiveSessionLocked(f["session"], now);
  if (session == nullptr) {
    lock.unlock();
    if (expired) (void)s.Show(ClearCall());
    return CodeReply(404, "pair_no_session");
  }
  if (session->by_console && s.lockout.Locked(source, now)) return CodeReply(429, "pair_locked");
  const bool second_go = session->attempts.contains(source);
  if (second_go && session->by_console) {
    // One go per phone: a second finish would be a second guess of the code.
    s.SpendAttemptLocked(session->attempts[source], source, now);
    base::Log("guardian_lan_pairing_code_exhausted");
    return CodeReply(403, "pair_code_exhausted");
  }
  if (session->by_console && session->attempts.size() >= kConsoleFinishSources) {
    // The code has had all its guesses; the session stays the console's, for a phone that has
    // its go under way.
    s.BurnLocked(source, now);
    base::Log("guardian_lan_pairing_code_exhausted");
    return CodeReply(403, "pair_code_exhausted");
  }
  if (second_go || (!session->by_console && !session->attempts.empty())) {
    s.DropAndBurnLocked(now);
    lock.unlock();
    (void)s.Show(ClearCall());
    base::Log("guardian_lan_pairing_code_exhausted");
    return CodeReply(403, "pair_code_exhausted");
  }
  session->attempts[source] = Attempt{};
  const std::uint64_t serial = session->serial;
  const bool by_console = session->by_console;
  const std::string role = session->role;
  const std::string code = session->code;
  lock.unlock();

  // A finish that cannot be used has still spent its go: a phone's session ends at once,
  // burned, instead of lingering until it expires; on a console session that phone's go ends.
  auto unusable = [&] {
    bool ended = false;
    {
      std::lock_guard relock(s.mu);
      if (s.session && s.session->serial == serial) {
        const TimePoint at = s.clock.SteadyNow();
        if (by_console) {
          s.SpendAttemptLocked(s.session->attempts[source], source, at);
        } else {
          s.DropAndBurnLocked(at);
          ended = true;
        }
      }
    }
    if (ended) (void)s.Show(ClearCall());
    return CodeReply(400, "pair_bad_message");
  };
  auto phone_key = base::kBase64Std.Decode(f["phone_key"]);
  auto msg_a = base::kBase64Std.Decode(f["msg_a"]);
  if (!phone_key || !msg_a || !IsP256SPKI(*phone_key)) return unusable();
  auto reply = lanpair::RouterExchange(code, *msg_a,
                                       {.RouterID = s.options.RouterID,
                                        .Session = f["session"],
                                        .Role = role,
                                        .PhoneKey = *phone_key});
  if (!reply) return unusable();

  lock.lock();
  if (s.session && s.session->serial == serial) {
    const auto attempt = s.session->attempts.find(source);
    if (attempt != s.session->attempts.end() && attempt->second.phase == Phase::kExchanging) {
      attempt->second.phase = Phase::kAwaitingConfirm;
      attempt->second.pending = Pending{.phone_key = *phone_key,
                                        .name = PairDeviceName(f["name"]),
                                        .expect = reply->expect_phone};
    }
  }
  lock.unlock();
  json::Object body;
  body.Add("msg_b", base::kBase64Std.Encode(reply->msg_b))
      .Add("confirm_router", base::kBase64Std.Encode(reply->confirm_router));
  return GuardianJSON(200, body);
}

http::Response Pairing::ServeConfirm(const http::Request& request) {
  State& s = *state_;
  auto fields = DecodeLANBody(request.body, {"session", "confirm_phone"});
  if (!fields) return CodeReply(400, "lan_bad_request");
  const std::string confirm_phone = DecodeBase64Prefix((*fields)["confirm_phone"]);
  const std::string source = s.SourceOf(request);

  const TimePoint now = s.clock.SteadyNow();
  std::unique_lock lock(s.mu);
  auto [session, expired] = s.LiveSessionLocked((*fields)["session"], now);
  const auto attempt = session == nullptr ? std::map<std::string, Attempt>::iterator{} : session->attempts.find(source);
  if (session == nullptr || attempt == session->attempts.end() || !attempt->second.pending) {
    lock.unlock();
    if (expired) (void)s.Show(ClearCall());
    return CodeReply(404, "pair_no_session");
  }
  const Pending pending = std::move(*attempt->second.pending);
  attempt->second.pending.reset();
  if (!base::ConstantTimeEqual(confirm_phone, pending.expect)) {
    // The phone held another key: a wrong code. That go had its one guess.
    if (session->by_console) {
      s.SpendAttemptLocked(attempt->second, source, now);
      return CodeReply(403, "pair_failed");
    }
    s.DropAndBurnLocked(now);
    lock.unlock();
    (void)s.Show(ClearCall());
    return CodeReply(403, "pair_failed");
  }
  const std::string role = session->role;
  const bool coexist = session->coexist;
  s.DropLocked();
  lock.unlock();

  const PairedPhone phone{.KeyID = lan::LanKeyID(pending.phone_key),
                          .Key = base::kBase64Std.Encode(pending.phone_key),
                          .Role = role,
                          .Name = pending.name,
                          .AddedAt = s.clock.Now()};
  const auto& store = role == "manager" && !coexist ? s.options.Trust.ReplacePairingManagers
                                                    : s.options.Trust.Add;
  base::Status stored = store ? store(phone) : base::Fail(base::Error("no trust store"));
  (void)s.Show(ClearCall());
  if (!stored) {
    base::Log("guardian_lan_pairing_trust_write_failed err={}", stored.error().message());
    return CodeReply(500, "lan_trust_write_failed");
  }
  (void)s.Show(DoneCall(phone.Name));
  base::Log("guardian_lan_paired role={} key={} name={} coexist={}", role, phone.KeyID,
            base::Quote(phone.Name), coexist);
  json::Object body;
  body.Add("key_id", phone.KeyID).Add("role", role).Add("router_id", s.options.RouterID);
  return GuardianJSON(200, body);
}

}  // namespace trelm::guardian
