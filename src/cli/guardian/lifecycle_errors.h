// The failure of an `up` whose Guardian reported that protection needs attention: its text,
// and the Guardian's last error code kept for the start-failure advice.
#pragma once

#include <string>

#include "base/error.h"

namespace trelm::cli {

struct guardianAttention {
  std::string code;
};

// "Guardian protection needs attention: <last error>".
inline base::Error needsAttention(const std::string& last_error) {
  base::Error err("Guardian protection needs attention: " + last_error);
  err.WithDetail(guardianAttention{last_error});
  return err;
}

}  // namespace trelm::cli
