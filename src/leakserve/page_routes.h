// The page server's HTTP exchange: the gate in front of every route, the page, the report
// and the deep-test routes.
#pragma once

#include <functional>
#include <string>

#include "base/http_server.h"
#include "leakcheck/report.h"
#include "leakserve/deep_offer.h"
#include "leakserve/page_template.h"
#include "loopbackgate/loopbackgate.h"

namespace trelm::leakserve {

class DeepSession;

class PageRoutes {
 public:
  // What a posted report is handed to.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Kept only when no report was delivered before.
    virtual void Deliver(leakcheck::Report report) = 0;
    // Called once the report's answer is made.
    virtual void AfterReport() = 0;
  };

  // `deep` is null unless the deep test is offered and a session exists.
  PageRoutes(Owner& owner, const loopbackgate::Gate& gate,
             std::function<leakcheck::Report(const leakcheck::BrowserReport&)> judge, DeepSession* deep,
             DeepOffer offer);

  // The gate before anything is read of the body; bodies are bounded by the report's limit.
  base::http::Admission Admit(const base::http::Request& head) const;
  base::http::Response Handle(const base::http::Request& request);

 private:
  base::http::Response Page(const base::http::Request& request) const;
  base::http::Response Report(const base::http::Request& request);
  base::http::Response Deep(const base::http::Request& request);

  Owner& owner_;
  const loopbackgate::Gate& gate_;
  std::function<leakcheck::Report(const leakcheck::BrowserReport&)> judge_;
  DeepSession* deep_;
  DeepOffer offer_;
};

// The page template, parsed when the program starts; a page that does not parse stops it.
const PageTemplate& ParsedPage();

}  // namespace trelm::leakserve
