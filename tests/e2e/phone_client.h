// The independent phone client (Python, tests/phone-client) run inside a test's namespace: it
// prints one JSON object per step, which a test reads back by the step's name.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {

inline constexpr char kPhoneClient[] = TRELM_SOURCE_DIR "/tests/phone-client/phone.py";
inline constexpr char kPython[] = "/usr/bin/python3";

struct PhoneRun {
  int exit_code = -1;
  std::vector<nlohmann::json> steps;
  std::string output;

  // The step of that name, or an empty object when the client did not get that far.
  nlohmann::json Step(const std::string& name) const {
    for (const auto& s : steps) {
      if (s.value("step", "") == name) return s;
    }
    return nlohmann::json::object();
  }
  // That step's body, or an empty object when the step or its body is missing (so a missing
  // step fails the expectation that reads it, with the client's output, instead of throwing).
  nlohmann::json Body(const std::string& name) const {
    const nlohmann::json step = Step(name);
    const auto body = step.find("body");
    return body != step.end() && body->is_object() ? *body : nlohmann::json::object();
  }
};

// Runs `phone.py args...` in `ns`, bounded by 30 s.
inline PhoneRun RunPhone(testsupport::NetNamespace& ns, const std::vector<std::string>& args) {
  std::vector<std::string> all{kPhoneClient};
  all.insert(all.end(), args.begin(), args.end());
  PhoneRun run;
  auto ran = ns.Run({.path = kPython, .args = all}, std::chrono::seconds(30));
  EXPECT_TRUE(ran) << ran.error().message();
  if (!ran) return run;
  run.exit_code = ran->exit_code;
  run.output = ran->output + ran->error_output;
  for (auto line : base::Split(ran->output, "\n")) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) run.steps.push_back(parsed);
  }
  return run;
}

}  // namespace trelm::e2e
