/*
 * Runs the interactive leak check: it refuses root, announces and makes the reachability probes,
 * gathers local facts, then serves a loopback page whose browser report is judged together with
 * those facts. The order in leakcheckAction matters: the announcement precedes the first probe,
 * and the facts are complete before the server can call its Judge callback. That callback and the
 * deep session are borrowed by the server, so both facts and session are declared before it and
 * outlive it. The report is printed before the page lingers for the deep test. With --json,
 * standard output carries the report line alone and the announcement goes to standard error.
 */
#include "cli/leak/leakcheck_command.h"

#include <unistd.h>

#include <fmt/format.h>

#include <iostream>

#include "base/time_text.h"
#include "base/url.h"
#include "cli/leak/leakcheck_helper.h"
#include "cli/leak/process_helpers.h"
#include "leakcheck/judge.h"
#include "leakhelper/wifi.h"
#include "leakserve/canary.h"
#include "leakserve/deep_session.h"
#include "leakserve/facts.h"
#include "leakserve/page_server.h"
#include "platform/os.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kRootRefusal =
    "trelm leakcheck must not be run under sudo. None of the local facts it needs need root at all, and opening a "
    "browser-facing local port as root would turn this check itself into a risk.\nRun it again without sudo: trelm "
    "leakcheck";

// The helper client as the deep session uses it.
class ClientHelper final : public leakserve::Helper {
 public:
  // Takes sole ownership of the connected client; every call is forwarded, so the session depends
  // on the Helper interface alone and can be tested with another implementation.
  explicit ClientHelper(std::unique_ptr<leakhelper::Client> client) : client_(std::move(client)) {}
  bool Alive() const override { return client_->Alive(); }
  base::Result<leakhelper::Response> Do(const base::Context& ctx, leakhelper::Request request) override {
    return client_->Do(ctx, std::move(request));
  }
  base::Result<leakhelper::RestoreReport> Quit(const base::Context& ctx) override { return client_->Quit(ctx); }

 private:
  std::unique_ptr<leakhelper::Client> client_;
};

// The live implementations behind the deep session. The executable path is moved into the Launch
// closure, so it stays valid for as long as the session may start a helper.
leakserve::DeepDeps liveDeepDeps(std::string executable, leakcheck::TunnelOwner carrier) {
  return leakserve::DeepDeps{
      .Launch = [executable = std::move(executable)](const base::Context& ctx, const leakcheck::Lang& lang)
          -> base::Result<std::shared_ptr<leakserve::Helper>> {
        // A failed launch passes its error on unchanged, so the session can still recognise kinds
        // such as leakserve::ErrNotAuthorized.
        auto client = launchLeakHelper(ctx, executable, lang);
        if (!client) return base::Fail(client.error());
        return std::make_shared<ClientHelper>(std::move(*client));
      },
      .NewCanary = leakserve::NewLiveCanary,
      .Network = leakserve::LiveNetworkIdentity,
      .WifiDevice = leakhelper::SystemWifiDevice,
      .Carrier = carrier,
      .Clock = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
      .Sleep = leakserve::SleepContext,
  };
}

// The flush makes the lines visible before the slow step that follows, even when the output is a
// pipe.
void printLines(std::ostream& out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) out << line << '\n';
  out.flush();
}

}  // namespace

// Takes the uid as a parameter so that the refusal can be tested without being root.
base::Status guardLeakCheckPrivileges(unsigned euid) {
  if (euid == 0) return base::Fail(ExitCodeError(std::string(kRootRefusal), 1));
  return base::Ok();
}

// A default ReachDeps has no dial at all, which is what makes WillProbe() false and turns off both
// the announcement and the probes.
leakserve::ReachDeps reachDepsFor(bool no_reach) { return no_reach ? leakserve::ReachDeps{} : leakserve::LiveReachDeps(); }

base::Result<leakserve::ReachDeps> withDirectComparison(const base::Context& ctx, leakserve::ReachDeps deps) {
  if (!deps.WillProbe()) {
    return base::Fail(base::Error(
        "--compare-direct and --no-reach contradict each other: one adds probes, the other turns them all off"));
  }
  // Reached with at least one dial set. The prefix names the option, so the user can tell which
  // flag to drop when the bypass cannot be set up.
  auto with = leakserve::WithBypass(ctx, deps);
  if (!with) return base::Fail(base::Errorf("--compare-direct: {}", with.error()));
  return with;
}

std::vector<std::string> reachAnnouncement(const leakserve::ReachDeps& deps) {
  if (!deps.WillProbe()) return {};
  std::vector<std::string> lines{
      deps.BypassDial
          ? "trelm is about to probe these addresses from this machine twice: over your current network path, and "
            "again directly from your physical network interface, bypassing any tunnel. The direct probes show these "
            "sites your real IP address:"
          : "trelm is about to probe these addresses from this machine (over your current network path, without "
            "bypassing the tunnel):"};
  for (const auto& target : leakcheck::ReachTargets()) lines.push_back("  · " + target.URL);
  // The budget depends on the enabled dials, so the limit shown fits the run: 37 seconds for the
  // current path alone, 69 with the bypass as well.
  const double seconds = std::chrono::duration<double>(leakserve::ReachBudgetFor(deps)).count();
  lines.push_back(fmt::format(
      "  This step takes about {:.0f} seconds at most; pass --no-reach if you do not want trelm contacting them.",
      seconds));
  return lines;
}

std::string leakcheckPageURL(const std::string& url, std::string_view lang) {
  if (lang.empty()) return url;
  // Appends with "&", so the URL must already have a query, as in "/?t=x". The language is the
  // user's own text and is escaped so that it cannot add parameters.
  return url + "&lang=" + base::QueryEscape(lang);
}

base::Status leakcheckAction(Invocation& inv) {
  // Comes before everything else, so a run as root opens no port and contacts nobody. The
  // effective uid is what sudo changes.
  if (auto guard = guardLeakCheckPrivileges(::geteuid()); !guard) return guard;
  const base::Context& ctx = inv.context();
  const bool json = inv.Bool("json");
  std::ostream& out = inv.out();
  leakserve::ReachDeps reach = reachDepsFor(inv.Bool("no-reach"));
  // Decided before any fact is gathered, so contradictory flags fail at once and not after a long
  // wait.
  if (inv.Bool("compare-direct")) {
    auto with = withDirectComparison(ctx, std::move(reach));
    if (!with) return base::Fail(ExitCodeError(with.error().message(), 1));
    reach = std::move(*with);
  }
  // Must stay ahead of CollectReach: the user is told which addresses are contacted before it
  // happens.
  printLines(json ? std::cerr : out, reachAnnouncement(reach));

  leakcheck::LocalFacts facts =
      leakserve::CollectFactsWithBudget(ctx, leakserve::LiveFactDeps(), leakserve::kDefaultFactsBudget);
  facts.ReachProbes = leakserve::CollectReach(ctx, reach);
  // Derived once and used twice, for the offer and for the session, so both go by the same route
  // owner.
  const leakcheck::TunnelOwner owner = leakcheck::WhoOwnsTheRoute(facts);
  const HelperExecutable helper = leakHelperExecutable();
  // The third argument is the reason the executable may not run as root, or nothing when the trust
  // check passed.
  const leakserve::DeepOffer offer = leakserve::OfferDeep(
      platform::kOS, owner, helper.trust ? std::nullopt : std::optional<base::Error>(helper.trust.error()));
  leakserve::DeepSession deep(liveDeepDeps(helper.path, owner));

  auto server = leakserve::PageServer::Listen({
      .Judge = [&facts](const leakcheck::BrowserReport& browser) {
        // The clock is read when the browser's report is judged, so the report carries that moment
        // and not the time the server started.
        const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        return leakcheck::Judge(base::ZonedTime{now, base::LocalOffset(now)}, browser, facts);
      },
      .Deep = &deep,
      .Offer = offer,
  });
  if (!server) {
    return base::Fail(ExitCodeError("could not start the local check service: " + server.error().message(), 1));
  }
  (*server)->Serve();
  const std::string url = leakcheckPageURL((*server)->URL(), inv.String("lang"));
  if (!json) {
    out << "Opening the browser page. It first lists the third parties it will contact; nothing starts until you "
           "click Run the check.\n"
        << "Address (paste it by hand if the browser did not open): " << url << '\n'
        << "It waits at most 2 minutes, after which the local service shuts itself down.\n";
    out.flush();  // the address must be readable while the command waits
  }
  // A browser that does not open is no failure of the command: the server is already running and
  // the printed address works by hand.
  if (auto opened = openBrowserURL(ctx, url); !opened && !json) {
    out << "Could not open the browser automatically ( " << opened.error().message()
        << " ), so please open the address above by hand.\n";
  }
  // Blocks until there is a report. It returns one even when the page never ran, so the code below
  // needs no separate timeout branch.
  const leakcheck::Report report = (*server)->Wait(ctx);
  if (json) {
    const std::string line = leakcheck::ReportJSON(report);
    // ReportJSON returns a plain string, and an empty one is its sign that encoding failed.
    if (line.empty()) return base::Fail(base::Error("json: the report could not be encoded"));
    out << line << '\n';
  } else {
    printLines(out, renderLeakCheckReport(report));
    if (offer.Available) {
      out << "The deep test is available on the page. Close the page when you are done; trelm exits then.\n";
    }
  }
  // Linger can hold the process while the deep test is on offer, so a reader of the pipe must get
  // the report first.
  out.flush();
  (*server)->Linger(ctx);
  (void)(*server)->Close();
  return base::Ok();
}

}  // namespace trelm::cli
