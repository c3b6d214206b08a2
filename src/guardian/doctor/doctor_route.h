// "/v1/doctor": gathers the Guardian's facts, has them judged and answers the report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "doctor/judge.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

using DoctorFactsFunc =
    std::function<doctor::Facts(const base::Context&, const std::string& config_path, const guardianapi::Status&)>;

struct DoctorRouteOptions {
  DoctorFactsFunc facts;
  doctor::JudgeFunc judge;
  std::string config_path;
  std::function<guardianapi::Status()> status;
  base::Clock* clock = nullptr;  // the real clock when absent
};

// The peer was admitted already. Not wired: 501 before the method is looked at.
base::http::Response ServeDoctor(const DoctorRouteOptions& options, const base::Context& ctx,
                                 const base::http::Request& request);

}  // namespace trelm::guardian
