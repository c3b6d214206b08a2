// `trelm explain`: the machine half always, the Core's decision when its socket answers.
#include <cerrno>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/system_error.h"
#include "cli/diagnose/explain_command.h"
#include "cli/diagnose/explain_render.h"
#include "hostnet/host_lookup.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// Covers the address lookup, runtime record and route queries together, not each one separately;
// the Core's decision is asked outside this limit.
constexpr base::Duration kMachineHalfBudget = 6s;
constexpr std::string_view kExampleTarget = "github.com";

// Ports a URL implies when it names none.
std::string_view DefaultPortOf(std::string_view scheme) {
  // Schemes are case-insensitive, so HTTPS implies 443 just as https does.
  const std::string lower = base::ToLower(scheme);
  if (lower == "https" || lower == "wss") return "443";
  if (lower == "http" || lower == "ws") return "80";
  return {};
}

// The text with each control character written as \xNN, so a target cannot drive the terminal.
std::string EscapeControls(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Newlines pass because the output spans several lines, whereas a tab becomes \x09. The
    // unsigned cast keeps UTF-8 bytes from 0x80 up out of the range test where char is signed.
    if (c != '\n' && (byte < 0x20 || byte == 0x7f)) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string explainTargetOf(std::string_view raw) {
  std::string_view target = base::TrimSpace(raw);
  const std::size_t scheme_end = target.find("://");
  // Plain hosts and text with nothing before the separator stay as typed, apart from the trimming.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(target);
  const std::string_view scheme = target.substr(0, scheme_end);
  std::string_view authority = target.substr(scheme_end + 3);
  // The path, query and fragment go first, so an @ inside them is not taken for the end of user
  // information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::string(target);
  const bool bracketed = authority.starts_with('[');
  const std::size_t colon = authority.rfind(':');
  // In [2001:db8::1] the last colon sits at index 10, before the bracket at 12, so it belongs to
  // the address and the scheme's port is added. In [2001:db8::1]:8443 it follows the bracket and
  // counts as a port.
  const bool has_port = colon != std::string_view::npos && (!bracketed || colon > authority.find(']'));
  if (has_port || DefaultPortOf(scheme).empty()) return std::string(authority);
  return std::string(authority) + ":" + std::string(DefaultPortOf(scheme));
}

bool isControlSocketUnreachable(const base::Error& err) {
  return base::IsErrno(err, ENOENT) || base::IsErrno(err, ECONNREFUSED);
}

explainDeps liveExplainDeps() {
  // Copied into the closures that use it, because they outlive this function.
  const std::string socket(coreapi::kCoreSocketPath);
  return explainDeps{
      .runtime = [socket](const base::Context& ctx) { return coreapi::FetchRuntimeStateContext(ctx, socket); },
      .resolve = [](const base::Context& ctx, const std::string& host) { return hostnet::LookupHost(ctx, host); },
      .default_route = hostnet::PhysicalDefaultRoute,
      .lookup_route = hostnet::LookupRoute,
      .bound_route = hostnet::LookupBoundRoute,
      .fetch_explain = [socket](std::string_view target) { return coreapi::FetchExplain(socket, target); },
      .review = explainRuleReview,
  };
}

base::Status explainActionWith(Invocation& inv, const explainDeps& deps) {
  const std::string target = inv.Args().empty() ? std::string() : explainTargetOf(inv.Args()[0]);
  if (target.empty()) {
    return base::Fail(base::Error("Which target? For example: trelm explain " + std::string(kExampleTarget)));
  }
  auto [bounded, cancel] = base::WithTimeout(inv.context(), kMachineHalfBudget);
  // The view is held back until the Core's answer is known, since two of the failure branches
  // below end the command without output.
  const pathview::View view = pathview::Judge(collectPathFactsWith(bounded, target, deps));
  cancel();
  coreapi::ExplainResponse response;
  std::optional<base::Error> core_error;
  if (auto answer = deps.fetch_explain(target)) {
    response = std::move(*answer);
  } else if (base::Is(answer.error(), coreapi::ErrExplainUnsupported)) {
    return base::Fail(base::Error(
        "the running Core does not publish decision queries — upgrade and retry (trelm explain "
        "needs /v0/explain on the Core side)"));
  } else if (!isControlSocketUnreachable(answer.error())) {
    return base::Fail(base::Errorf("Core cannot answer that: {}", answer.error()));
  } else {
    core_error = answer.error();
  }
  // The review is asked for only when the Core answered. It gets the command's own context, as the
  // bounded one is already cancelled by now.
  const auto review = core_error ? std::nullopt : deps.review(inv.context());
  const bool json = inv.Bool("json");
  const std::string out = explainOutput(view, json, response, core_error, review);
  // JSON escapes control characters itself.
  inv.out() << (json ? out : EscapeControls(out));
  return base::Ok();
}

base::Status explainAction(Invocation& inv) { return explainActionWith(inv, liveExplainDeps()); }

}  // namespace trelm::cli
