// Name lookups on threads of their own, waited for under a Context.
#include "hostnet/host_lookup.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/thread.h"
#include "hostnet/socket_dial.h"

namespace trelm::hostnet {
namespace {

std::atomic<std::size_t>& inFlight() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// What the lookup's thread and its caller share; the caller may be gone when it answers.
struct Pending {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<base::Result<std::vector<base::IPAddr>>> answer;
};

// Call only once ctx has ended, because ctx.Err() is dereferenced unchecked.
base::Error ended(const std::string& host, const base::Context& ctx) {
  return base::Errorf("lookup {}: {}", host, ctx.Err()->message());
}

bool takeSlot() {
  std::size_t now = inFlight().load();
  do {
    if (now >= kMaxLookupsInFlight) return false;
  } while (!inFlight().compare_exchange_weak(now, now + 1));
  return true;
}

}  // namespace

std::size_t LookupsInFlight() { return inFlight().load(); }

base::Result<std::vector<base::IPAddr>> LookupHostWith(const base::Context& ctx, const std::string& host,
                                                       const NameLookup& lookup) {
  if (ctx.Done()) return base::Fail(ended(host, ctx));
  if (!takeSlot()) {
    base::Error full = base::Errorf("lookup {}: {}", host, ErrTooManyLookups.text());
    return base::Fail(std::move(full.WithSentinel(ErrTooManyLookups)));
  }
  auto pending = std::make_shared<Pending>();
  try {
    // Everything is captured by value because the detached thread may outlive the caller. A lookup
    // abandoned on cancellation keeps its slot until it returns.
    std::thread([pending, lookup, host] {
      base::NameThisThread("host-lookup");
      auto answer = lookup(host);
      // The slot is free before the caller can see the answer.
      inFlight().fetch_sub(1);
      std::lock_guard lock(pending->mu);
      pending->answer = std::move(answer);
      pending->answered.notify_all();
    }).detach();
  } catch (const std::system_error& err) {
    // No thread started, so nothing else would give the slot back.
    inFlight().fetch_sub(1);
    return base::Fail(base::Errorf("lookup {}: {}", host, err.what()));
  }
  // Registered before the mutex is taken below, since the callback locks it too. Notifying under
  // the mutex means a cancellation cannot slip in between the waiter's check and its sleep.
  const base::DoneRegistration woken = ctx.OnDone([pending] {
    std::lock_guard lock(pending->mu);
    pending->answered.notify_all();
  });
  std::unique_lock lock(pending->mu);
  pending->answered.wait(lock, [&] { return pending->answer.has_value() || ctx.Done(); });
  // The wait ends on an answer or on a finished context, so no answer means ctx has ended. When
  // both hold, the answer wins.
  if (!pending->answer) return base::Fail(ended(host, ctx));
  return std::move(*pending->answer);
}

base::Result<std::vector<base::IPAddr>> LookupHost(const base::Context& ctx, const std::string& host) {
  // The lambda calls the one-argument overload, which blocks, so it runs on the lookup thread.
  return LookupHostWith(ctx, host, [](const std::string& name) { return LookupHost(name); });
}

}  // namespace trelm::hostnet
