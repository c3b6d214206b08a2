/*
 * Answers the leak-check page's HTTP requests. Admit sees a request's head first and lets the gate
 * refuse it; Handle then picks a route by path. The page at "/" carries the gate's token and the
 * check outline, the browser posts its findings to /report, and the "/deep/" routes describe,
 * start, poll and stop the deep test. A posted report is judged and encoded for the page, then
 * passed to the Owner, which decides whether the server goes on.
 */
#include "leakserve/page_routes.h"

#include <cstdlib>
#include <cstdio>

#include "base/json_writer.h"
#include "base/url.h"
#include "leakcheck/texts.h"
#include "leakserve/deep_session.h"
#include "leakserve/page_server.h"

namespace trelm::leakserve {
namespace http = base::http;

namespace {

// The function-local static is built on first use, so a caller gets a parsed template whatever the
// order of static initialisation.
const PageTemplate& mustParse() {
  static const PageTemplate parsed = [] {
    auto t = PageTemplate::Parse(PageHTML());
    if (!t) {
      std::fprintf(stderr, "leak-check page: %s\n", t.error().message().c_str());
      std::abort();
    }
    return *t;
  }();
  return parsed;
}

// Parsed while the program starts, not on the first request.
[[maybe_unused]] const PageTemplate& kParsedAtStart = mustParse();

http::Response plain(int status, std::string_view message) {
  return http::TextResponse(status, std::string(message) + "\n");
}

http::Response methodNotAllowed() { return plain(405, "method not allowed"); }

std::string queryLang(const http::Request& r) { return base::ParseQueryLenient(r.raw_query).Get("lang"); }

http::Response deepJSON(int status, const std::string& json) {
  http::Response out = http::JsonResponse(status, json);
  out.headers.Set("Cache-Control", "no-store");
  return out;
}

std::string titlesJSON() {
  base::json::Object titles(base::json::Object::Order::kSorted);
  for (const auto& [en, zh] : leakcheck::TitleTranslations("zh-Hans")) titles.Add(en, zh);
  return base::json::Encode(titles).value_or("{}");
}

}  // namespace

const PageTemplate& ParsedPage() { return mustParse(); }

// Keeps references to owner and gate and a plain pointer to deep, so all three must outlive this
// object.
PageRoutes::PageRoutes(Owner& owner, const loopbackgate::Gate& gate,
                       std::function<leakcheck::Report(const leakcheck::BrowserReport&)> judge, DeepSession* deep,
                       DeepOffer offer)
    : owner_(owner), gate_(gate), judge_(std::move(judge)), deep_(deep), offer_(std::move(offer)) {}

http::Admission PageRoutes::Admit(const http::Request& head) const {
  http::Admission admission{.max_body_bytes = kMaxReportBytes, .too_large = plain(400, "bad request")};
  // Browsers leave Origin out of an ordinary page navigation, so GET and HEAD are let off; a POST
  // to /report must carry one.
  const bool requiresOrigin = head.method != "GET" && head.method != "HEAD";
  http::Response refusal;
  if (!gate_.Allow(refusal, head, requiresOrigin)) admission.refusal = std::move(refusal);
  return admission;
}

http::Response PageRoutes::Handle(const http::Request& request) {
  if (request.path == "/") return Page(request);
  if (request.path == "/report") return Report(request);
  if (request.path.starts_with("/deep/")) return Deep(request);
  return http::NotFoundResponse();
}

http::Response PageRoutes::Page(const http::Request& request) const {
  const std::string lang = queryLang(request);
  PageData data{.Token = gate_.Token(),
                .Endpoints = leakcheck::Endpoints(),
                .ChecksJSON = leakcheck::OutlineJSON(leakcheck::Outline()),
                .Lang = lang.empty() ? "" : leakcheck::ParseLang(lang),
                .TitlesJSON = titlesJSON()};
  if (data.ChecksJSON.empty()) data.ChecksJSON = "[]";
  http::Response out;
  out.headers.Set("Content-Type", "text/html; charset=utf-8");
  out.headers.Set("Cache-Control", "no-store");
  out.body = ParsedPage().Execute(data);
  return out;
}

http::Response PageRoutes::Report(const http::Request& request) {
  if (request.method != "POST") return methodNotAllowed();
  auto browser = leakcheck::ParseBrowserReport(request.body);
  // Nothing has been judged or delivered yet, so after a 400 the server keeps running and the page
  // can post again.
  if (!browser) return plain(400, "bad request");
  leakcheck::Report judged = judge_(*browser);
  const std::string lang = leakcheck::ParseLang(queryLang(request));
  // Encoded before judged is moved away below; the page gets the localized form, the owner the
  // report as judged.
  http::Response out = http::JsonResponse(200, leakcheck::ReportJSON(leakcheck::Localize(judged, lang)));
  // The shutdown that lets this answer go out begins before anyone learns of the report, so
  // a caller that then closes the server waits for it rather than dropping the answer.
  owner_.AfterReport();
  owner_.Deliver(std::move(judged));
  return out;
}

http::Response PageRoutes::Deep(const http::Request& request) {
  const std::string& path = request.path;
  const bool get = path == "/deep/offer" || path == "/deep/state";
  // Unknown paths are turned away before the method is looked at: /deep/other is 404 for GET and
  // POST alike, while POST /deep/state is 405.
  if (!get && path != "/deep/start" && path != "/deep/stop") return http::NotFoundResponse();
  if (request.method != (get ? "GET" : "POST")) return methodNotAllowed();
  const leakcheck::Lang lang = leakcheck::ParseLang(queryLang(request));
  // Answered before the null check, so the page can read the offer even when there is no session;
  // the other three routes then give 404.
  if (path == "/deep/offer") return deepJSON(200, DeepOfferJSON(offer_.Localized(lang)));
  if (deep_ == nullptr) return http::NotFoundResponse();
  if (path == "/deep/state") {
    // Each poll counts as a heartbeat; PageServer::Linger closes the server when these stop.
    deep_->Touch();
    return deepJSON(200, DeepStateJSON(deep_->State(lang)));
  }
  if (path == "/deep/start") {
    auto started = deep_->Start(lang);
    if (!started && base::Is(started.error(), ErrDeepBusy)) return plain(409, "already running");
    return http::Response{.status = 202};
  }
  deep_->Stop();
  return http::Response{.status = 202};
}

}  // namespace trelm::leakserve
