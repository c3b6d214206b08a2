// Who last switched protection through the API, kept in memory only: after a restart the
// status says nothing until the next successful "/v1/up" or "/v1/down".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/time_text.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

class DesiredActorRecord {
 public:
  void Record(std::uint32_t uid, base::TimePoint at);
  // Sets desired_changed_by and desired_changed_at once a change was recorded.
  void Attach(guardianapi::Status& status);

 private:
  std::mutex actor_mu_;
  std::string by_;
  base::TimePoint at_{};
};

}  // namespace trelm::guardian
