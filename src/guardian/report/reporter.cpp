/*
 * Record queues incidents from callers, and the thread in Run does the slow work. An incident
 * becomes a stored report that is held for a while, then rewritten with the later state and
 * released for upload. Timers, callers and the context's end only set flags or push work in the
 * shared Signals, which wakes the loop. Each pass drains the work first, then sends if a send is
 * due, then feeds the watch, whose incidents go back through Record.
 */
#include "guardian/report/reporter.h"

#include "base/log.h"
#include "base/time_text.h"
#include "report/redact.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstSend = 5min;
constexpr auto kBackoffCap = 1h;
constexpr auto kWatchEvery = 10s;
constexpr auto kDoctorLimit = 10s;
constexpr auto kLogLookBack = 15min;

std::vector<report::Check> ChecksOf(const doctor::Report& report) {
  std::vector<report::Check> out;
  for (const doctor::Check& c : report.Checks) {
    out.push_back({.Name = c.Name, .Status = c.Status, .Detail = c.Detail, .Hint = c.Hint});
  }
  return out;
}

}  // namespace

// What wakes the reporter's thread; timer callbacks hold it, never the reporter itself.
struct Reporter::Signals {
  // Guards everything below, the tick timer included.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Work> work;
  std::size_t incidents = 0;  // of work, the new incidents
  bool kick = false;
  bool send_due = false;
  bool tick_due = false;
  bool done = false;
  bool stopped = false;
  base::Timer tick_timer;

  // The flags are sticky: one set while the loop is busy is found at its next wait, and setting it
  // twice causes one pass.
  void Set(bool Signals::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
  void Push(Work item) {
    std::lock_guard lock(mu);
    work.push_back(std::move(item));
    cv.notify_all();
  }
  // The count is reset under the same lock that empties the queue, so new incidents get the full
  // limit again.
  std::deque<Work> Take() {
    std::lock_guard lock(mu);
    incidents = 0;
    return std::exchange(work, {});
  }
};

namespace {

// A tick every period until the loop stops; an unread tick is not queued twice.
template <typename SignalsT>
void ArmTick(std::shared_ptr<SignalsT> s, base::Clock& clock, std::chrono::nanoseconds period) {
  // Each timer fires once and its callback arms the next. The clock is captured by reference and
  // so must outlive the ticking.
  base::Timer next = clock.AfterFunc(period, [s, &clock, period] {
    s->Set(&SignalsT::tick_due);
    ArmTick(s, clock, period);
  });
  std::lock_guard lock(s->mu);
  // A callback may be re-arming just as Run ends. Whichever takes the mutex second stops the new
  // timer, so the chain ends either way.
  if (s->stopped) {
    next.Stop();
    return;
  }
  s->tick_timer = next;
}

}  // namespace

// The limit is tested before doubling, so the waits run 5, 10, 20, 40 and 80 minutes and then stay
// at 80.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds current, bool clean) {
  if (clean) return kFirstSend;
  return current < kBackoffCap ? current * 2 : current;
}

Reporter::Reporter(ReporterOptions options)
    : opts_(std::move(options)),
      clock_(opts_.Clock ? *opts_.Clock : base::RealClock()),
      store_(opts_.Dir, report::kKeepReports),
      signals_(std::make_shared<Signals>()) {
  if (opts_.OS.empty()) opts_.OS = "darwin";
  if (opts_.Arch.empty()) opts_.Arch = "amd64";
  if (opts_.Endpoint.empty()) opts_.Endpoint = std::string(kDefaultReportsEndpoint);
  if (opts_.HTTPTimeout <= base::Duration::zero()) opts_.HTTPTimeout = 15s;
  // Only zero means the default here. A negative delay is kept, and store reads it as no holding
  // at all.
  if (opts_.AfterDelay == base::Duration::zero()) opts_.AfterDelay = 2min;
  if (!opts_.Upload) opts_.Upload = PostReport;
}

Reporter::~Reporter() = default;

void Reporter::Record(std::string_view signature, const IncidentFailure& failure) {
  if (!opts_.Enabled) return;
  base::TimePoint now = clock_.Now();
  if (!store_.Allow(signature, now)) return;
  {
    // The slot is taken in a block of its own because Push locks the same mutex, which is not
    // recursive.
    std::lock_guard lock(signals_->mu);
    if (signals_->incidents >= kMaxQueuedIncidents) {
      base::Log("guardian_report_dropped signature={} reason=queue_full", signature);
      return;
    }
    signals_->incidents += 1;
  }
  signals_->Push(Queued{.signature = std::string(signature),
                        .failure = {.Code = failure.Code, .Stage = failure.Stage, .ErrorCode = failure.ErrorCode},
                        .at = now});
}

void Reporter::Transition(std::string_view state, std::string_view code) {
  std::lock_guard lock(mu_);
  recent_.push_back({.At = base::FormatRFC3339UTC(clock_.Now()), .State = std::string(state), .Code = std::string(code)});
  if (recent_.size() > kRecentTransitions) recent_.erase(recent_.begin());
}

std::vector<report::Transition> Reporter::recent() const {
  std::lock_guard lock(mu_);
  return recent_;
}

void Reporter::UserToggled() {
  std::lock_guard lock(mu_);
  watch_.toggled(clock_.Now());
}

void Reporter::kickSend() { signals_->Set(&Signals::kick); }

std::vector<report::Check> Reporter::runDoctor(const base::Context& ctx) const {
  if (!opts_.Doctor) return {};
  // The doctor gets at most 10 s through its context, since it runs on the thread that also sends
  // and watches.
  auto [limited, cancel] = base::WithTimeout(ctx, kDoctorLimit);
  std::vector<report::Check> checks = ChecksOf(opts_.Doctor(limited));
  cancel();
  return checks;
}

void Reporter::fillLogs(report::Bundle& bundle, base::TimePoint from, base::TimePoint to) const {
  if (!opts_.LogWindow) return;
  bundle.LogTail = opts_.LogWindow(from, to);
  bundle.Window = report::Window{.From = base::FormatRFC3339UTC(from), .To = base::FormatRFC3339UTC(to)};
}

// Turns one queued incident into a report on disk. The mutex is taken only to copy the
// transitions, so Transition and UserToggled do not wait for the doctor or the log window.
void Reporter::store(const Queued& incident, const base::Context& ctx) {
  report::Bundle bundle;
  bundle.InstallID = opts_.InstallID;
  bundle.TRELMVersion = opts_.Version;
  bundle.OS = opts_.OS;
  bundle.Arch = opts_.Arch;
  bundle.MacOSVersion = opts_.OSVersion;
  bundle.OccurredAt = base::FormatRFC3339UTC(incident.at);
  bundle.Signature = incident.signature;
  bundle.Failure = incident.failure;
  {
    std::lock_guard lock(mu_);
    bundle.Protection = recent_;
  }
  bundle.Doctor = runDoctor(ctx);
  fillLogs(bundle, incident.at - kLogLookBack, incident.at);
  // Only the redacted form goes to the store. The bundle itself stays unredacted in memory, so
  // that finishReport can add to it and redact the whole again.
  auto put = store_.Put(report::Redact(bundle, opts_.Secrets), incident.at);
  // Put can fail outright or succeed with a failed pruning, and both end here without a hold or a
  // send.
  if (!put || !put->Pruned) {
    base::Log("guardian_report_store_failed signature={} err={}", incident.signature,
              put ? put->Pruned.error().message() : put.error().message());
    return;
  }
  base::Log("guardian_report_stored signature={} file={}", incident.signature, put->Name);
  if (opts_.AfterDelay < base::Duration::zero() || !opts_.State) {
    kickSend();
    return;
  }
  {
    // The name is marked as held before the timer is armed, so finishReport cannot release it
    // before it was added. flush runs on this same thread and cannot slip in between.
    std::lock_guard lock(mu_);
    holding_.insert(put->Name);
  }
  clock_.AfterFunc(opts_.AfterDelay, [s = signals_, held = Held{put->Name, std::move(bundle), incident.at}] {
    s->Push(held);
  });
}

void Reporter::finishReport(const Held& held, const base::Context& ctx) {
  report::Bundle bundle = held.bundle;
  // State is called without a test because store holds a report only when State is set.
  bundle.ProtectionAfter = opts_.State().second;
  bundle.DoctorAfter = runDoctor(ctx);
  {
    std::lock_guard lock(mu_);
    bundle.Protection = recent_;
  }
  fillLogs(bundle, held.at - kLogLookBack, clock_.Now());
  auto rewritten = store_.Rewrite(held.name, report::Redact(bundle, opts_.Secrets));
  if (!rewritten) base::Log("guardian_report_store_failed file={} err={}", held.name, rewritten.error().message());
  {
    // The hold ends even if the rewrite failed, as the report would otherwise be skipped by every
    // later flush.
    std::lock_guard lock(mu_);
    holding_.erase(held.name);
  }
  kickSend();
}

void Reporter::drain(const base::Context& ctx) {
  // Take empties the queue at once, so work pushed during this loop waits for the next pass, which
  // the wait condition in Run starts immediately.
  for (const Work& item : signals_->Take()) {
    if (const auto* queued = std::get_if<Queued>(&item)) {
      store(*queued, ctx);
    } else {
      finishReport(std::get<Held>(item), ctx);
    }
  }
}

// Returns false only when the report should be tried again after a longer wait. A 202 or any 4xx
// answer settles it, and an unreadable entry is passed over. A failed request or any other status,
// such as 503, leaves it pending.
bool Reporter::sendOne(const base::Context& ctx, const report::Entry& entry) {
  auto body = store_.Read(entry.Name);
  if (!body) return true;
  auto status = opts_.Upload(ctx, ReportUpload{.endpoint = opts_.Endpoint,
                                               .user_agent = "trelm-guardian/" + opts_.Version,
                                               .body = std::move(*body),
                                               .timeout = opts_.HTTPTimeout});
  if (!status) {
    base::Log("guardian_report_send_failed file={} err={}", entry.Name, status.error().message());
    return false;
  }
  if (*status == 202) {
    (void)store_.MarkSent(entry.Name);
    base::Log("guardian_report_sent file={}", entry.Name);
    return true;
  }
  if (*status >= 400 && *status <= 499) {
    (void)store_.MarkRejected(entry.Name);
    base::Log("guardian_report_rejected file={} status={}", entry.Name, *status);
    return true;
  }
  base::Log("guardian_report_send_failed file={} status={}", entry.Name, *status);
  return false;
}

// Having nothing to send, or not being allowed to, counts as clean and so brings the wait back to
// 5 min.
bool Reporter::flush(const base::Context& ctx) {
  // Reports wait for protection, so that they travel through the tunnel.
  if (!opts_.Protected || !opts_.Protected()) return true;
  if (!IsHTTPSEndpoint(opts_.Endpoint)) {
    if (!endpoint_refused_logged_) base::Log("guardian_report_endpoint_refused");
    endpoint_refused_logged_ = true;
    return true;
  }
  auto pending = store_.Pending();
  if (!pending) return true;
  bool clean = true;
  for (const report::Entry& entry : *pending) {
    {
      std::lock_guard lock(mu_);
      // A held report does not make the pass unclean, because finishReport kicks a send of its
      // own.
      if (holding_.contains(entry.Name)) continue;
    }
    if (!sendOne(ctx, entry)) clean = false;
  }
  return clean;
}

void Reporter::watchOnce(base::TimePoint now) {
  if (!opts_.State) return;
  auto [desired_on, state] = opts_.State();
  std::vector<incident> raised;
  {
    std::lock_guard lock(mu_);
    // The watch is shared with UserToggled, hence the lock, while State above runs outside it.
    raised = watch_.observe(now, desired_on, state);
  }
  for (const incident& i : raised) {
    Record(i.signature, IncidentFailure{.Stage = i.failure.Stage, .Code = i.failure.Code, .ErrorCode = i.failure.ErrorCode});
  }
}

void Reporter::Run(const base::Context& ctx) {
  if (!opts_.Enabled) return;
  std::shared_ptr<Signals> s = signals_;
  {
    std::lock_guard lock(s->mu);
    // Both flags are cleared before any timer or context callback is set up, since a later reset
    // could wipe out an early done.
    s->stopped = false;
    s->done = false;
  }
  auto send_timer = clock_.AfterFunc(kFirstSend, [s] { s->Set(&Signals::send_due); });
  ArmTick(s, clock_, kWatchEvery);
  auto registration = ctx.OnDone([s] { s->Set(&Signals::done); });
  std::chrono::nanoseconds backoff = kFirstSend;
  for (;;) {
    bool send = false, tick = false;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->done || s->kick || s->send_due || s->tick_due || !s->work.empty(); });
      // The end of the context wins over waiting work, which is left undrained.
      if (s->done) break;
      // The single | evaluates both sides. With || a set kick would leave send_due standing and
      // cause a second send right after.
      send = std::exchange(s->kick, false) | std::exchange(s->send_due, false);
      tick = std::exchange(s->tick_due, false);
    }
    drain(ctx);
    if (send) {
      backoff = nextBackoff(backoff, flush(ctx));
      // A kicked send also replaces the running timer, so the next regular send is counted from
      // this one.
      send_timer.Stop();
      send_timer = clock_.AfterFunc(backoff, [s] { s->Set(&Signals::send_due); });
    }
    if (tick) watchOnce(clock_.Now());
  }
  send_timer.Stop();
  std::lock_guard lock(s->mu);
  // Set under the mutex together with stopping the timer, which is what ArmTick relies on.
  s->stopped = true;
  s->tick_timer.Stop();
}

}  // namespace trelm::guardian
