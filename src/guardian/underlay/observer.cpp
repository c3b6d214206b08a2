#include "guardian/underlay/observer.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace trelm::guardian::underlay {

EventStream::~EventStream() = default;

void EventStream::Offer() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = true;
    wake = waker_;
  }
  if (wake) wake();
}

void EventStream::Close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = waker_;
  }
  if (wake) wake();
}

EventStream::Taken EventStream::Take() {
  std::lock_guard lock(mu_);
  if (pending_) {
    pending_ = false;
    return Taken::kNotice;
  }
  return closed_ ? Taken::kClosed : Taken::kNothing;
}

void EventStream::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void EventStream::Adopt(base::Thread reader) { reader_ = std::move(reader); }

namespace {

// Wakes the observer's one task: from a timer, a stream or the end of its context. A poke
// that comes while the task is busy is kept until it waits again.
class Wakeup {
 public:
  void Poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return poked_; });
    poked_ = false;
  }

 private:
  std::mutex mu_;  // guards poked_
  std::condition_variable cv_;
  bool poked_ = false;
};

std::optional<std::string> Trimmed(const base::Result<std::string>& generation) {
  if (!generation) return std::nullopt;
  std::string text(base::TrimSpace(*generation));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// One call of Run: the remembered generation, the schedule, the open stream and the timer
// that wakes the task when the schedule's next item comes due.
class UnderlayObserver::Session {
 public:
  Session(const UnderlayObserver& observer, const base::Context& ctx, std::string remembered)
      : observer_(observer),
        ctx_(ctx),
        clock_(ctx.clock()),
        remembered_(std::move(remembered)),
        schedule_(observer.timings_, clock_.Now()),
        wake_(std::make_shared<Wakeup>()),
        on_done_(ctx.OnDone([wake = wake_] { wake->Poke(); })) {}

  ~Session() {
    (void)on_done_.Release();
    timer_.Stop();
  }

  void Observe() {
    Open();
    while (!ctx_.Done()) {
      TakeNotices();
      const ObserverDue due = schedule_.Take(clock_.Now());
      if (due.check) Check();
      if (due.reopen && !ctx_.Done()) Open();
      if (schedule_.Next() <= clock_.Now()) continue;
      Arm();
      wake_->Wait();
    }
    Drain();
  }

 private:
  void Open() {
    auto opened = observer_.events_->Events(ctx_);
    if (!opened || *opened == nullptr) {
      schedule_.StreamLost(clock_.Now());
      return;
    }
    stream_ = std::move(*opened);
    stream_->SetWaker([wake = wake_] { wake->Poke(); });
    schedule_.StreamOpened();
  }

  void TakeNotices() {
    if (!stream_) return;
    for (auto taken = stream_->Take(); taken != EventStream::Taken::kNothing;
         taken = stream_->Take()) {
      if (taken == EventStream::Taken::kNotice) {
        schedule_.Notified(clock_.Now());
        continue;
      }
      stream_.reset();
      if (!ctx_.Done()) schedule_.StreamLost(clock_.Now());
      return;
    }
  }

  void Check() {
    auto current = Trimmed(observer_.generations_->Current(ctx_));
    if (!current || *current == remembered_) return;
    auto requested = observer_.recoveries_->RequestPathRecovery(
        ctx_, {.Reason = std::string(kReasonUnderlayChanged), .Generation = *current});
    if (requested) remembered_ = *current;
  }

  void Arm() {
    timer_.Stop();
    timer_ = clock_.AfterFunc(schedule_.Next() - clock_.Now(), [wake = wake_] { wake->Poke(); });
  }

  // The reader closes the stream once the context has ended; it is done with it after that.
  // A last notice may still stand before the close, and the wake-ups of both may already
  // have been taken by the loop's own wait: only an empty stream is waited on.
  void Drain() {
    timer_.Stop();
    while (stream_) {
      const EventStream::Taken taken = stream_->Take();
      if (taken == EventStream::Taken::kClosed) {
        stream_.reset();
        break;
      }
      if (taken == EventStream::Taken::kNothing) wake_->Wait();
    }
  }

  const UnderlayObserver& observer_;
  const base::Context& ctx_;
  base::Clock& clock_;
  std::string remembered_;
  ObserverSchedule schedule_;
  std::shared_ptr<Wakeup> wake_;
  base::DoneRegistration on_done_;
  std::shared_ptr<EventStream> stream_;
  base::Timer timer_;
};

UnderlayObserver::UnderlayObserver(std::shared_ptr<NetworkEventSource> events,
                                   std::shared_ptr<UnderlayGenerationSource> generations,
                                   std::shared_ptr<RecoveryRequester> recoveries,
                                   ObserverTimings timings)
    : events_(std::move(events)),
      generations_(std::move(generations)),
      recoveries_(std::move(recoveries)),
      timings_(timings) {}

void UnderlayObserver::Run(const base::Context& ctx) {
  if (!events_ || !generations_ || !recoveries_) return;
  // The starting generation is not reported; until there is one nothing is observed.
  Duration delay = timings_.retryInitial;
  std::optional<std::string> first;
  while (!(first = Trimmed(generations_->Current(ctx)))) {
    if (!ctx.Wait(delay)) return;
    delay = NextNetworkObserverBackoff(delay, timings_.retryMax);
  }
  base::Log("guardian_network_observer_watching generation={}", *first);
  Session(*this, ctx, std::move(*first)).Observe();
}

}  // namespace trelm::guardian::underlay
