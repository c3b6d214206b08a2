// launchd as a script for the unit plans' tests.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "install/launchd_control.h"

namespace trelm::install {

// launchd as a script: each label's loaded answers in turn (the last one repeats), the
// commands that fail with their output, and every command that ran.
class ScriptedLaunchd : public guardianLaunchdControl {
 public:
  base::Result<bool> Loaded(const base::Context&, std::string_view label) override {
    ++prints;
    if (auto failure = loaded_failures.find(std::string(label)); failure != loaded_failures.end()) {
      return base::Fail(base::Error(failure->second));
    }
    auto& answers = loaded[std::string(label)];
    if (answers.empty()) return false;
    const bool answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
  base::Status Run(const base::Context&, const std::vector<std::string>& args) override {
    const std::string line = base::JoinStrings(args, " ");
    ran.push_back(line);
    if (auto failure = failures.find(line); failure != failures.end()) {
      auto& outputs = failure->second;
      if (!outputs.empty()) {
        const std::string output = outputs.front();
        outputs.pop_front();
        return base::Fail(base::Errorf("launchctl {}: exit status 5: {}", line, output));
      }
    }
    return base::Ok();
  }
  std::map<std::string, std::deque<bool>> loaded;
  std::map<std::string, std::deque<std::string>> failures;
  // Labels whose query fails, with the failure's text.
  std::map<std::string, std::string> loaded_failures;
  std::vector<std::string> ran;
  int prints = 0;
};

}  // namespace trelm::install
