// The Guardian's incident reporter: it books each incident against the rate book, builds a
// redacted problem report on its own thread (doctor, log window, transitions), holds it a
// while to add what came after, and uploads pending reports while protection is on, so that
// they travel through the tunnel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "guardian/manager/collaborators.h"
#include "guardian/report/incident_watch.h"
#include "guardian/report/reporter_options.h"
#include "report/bundle.h"
#include "report/store.h"

namespace trelm::guardian {

// Incidents waiting for the reporter's thread; beyond it new ones are dropped (the rate book
// allows ten a day, so only a stalled thread fills it).
inline constexpr std::size_t kMaxQueuedIncidents = 16;
inline constexpr std::size_t kRecentTransitions = 10;

// The wait before the next send: 5 min after a clean one, doubled after an unclean one while
// below an hour.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds current, bool clean);

class Reporter final : public IncidentReporter {
 public:
  explicit Reporter(ReporterOptions options);
  ~Reporter() override;

  // Books the incident and queues it for the reporter's thread; never waits on the doctor.
  void Record(std::string_view signature, const IncidentFailure& failure) override;
  void Transition(std::string_view state, std::string_view code) override;
  void UserToggled();
  // The sender and watch loop; returns when ctx ends.
  void Run(const base::Context& ctx);

  // One pass over the queued work (new incidents, held reports due to finish).
  void drain(const base::Context& ctx);
  // Sends every pending report; true when none failed.
  bool flush(const base::Context& ctx);
  void watchOnce(base::TimePoint now);

  const ReporterOptions& options() const { return opts_; }
  // The remembered transitions, oldest first.
  std::vector<report::Transition> recent() const;

 private:
  struct Queued {
    std::string signature;
    report::Failure failure;
    base::TimePoint at;
  };
  struct Held {
    std::string name;
    report::Bundle bundle;
    base::TimePoint at;
  };
  using Work = std::variant<Queued, Held>;
  struct Signals;

  void store(const Queued& incident, const base::Context& ctx);
  void finishReport(const Held& held, const base::Context& ctx);
  void fillLogs(report::Bundle& bundle, base::TimePoint from, base::TimePoint to) const;
  std::vector<report::Check> runDoctor(const base::Context& ctx) const;
  void kickSend();
  bool sendOne(const base::Context& ctx, const report::Entry& entry);

  ReporterOptions opts_;
  base::Clock& clock_;
  report::Store store_;
  std::shared_ptr<Signals> signals_;

  // Never held while the doctor, the state function, the log window, the store or the
  // network run.
  mutable std::mutex mu_;  // guards recent_, holding_ and watch_
  std::vector<report::Transition> recent_;
  std::set<std::string> holding_;
  incidentWatch watch_;
  bool endpoint_refused_logged_ = false;  // the reporter's thread only
};

}  // namespace trelm::guardian
