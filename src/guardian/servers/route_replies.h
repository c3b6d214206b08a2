// Replies the servers route's actions share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/strings.h"
#include "guardian/api/replies.h"
#include "setup/config_file.h"

namespace trelm::guardian::detail {

inline std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// A configuration that could not be read or written is the Guardian's failure, not the
// caller's: 500, whatever the action would answer for a refusal.
inline std::optional<base::http::Response> FileFailure(const base::Error& err) {
  if (base::Is(err, setup::ErrConfigUnreadable)) return CodeReply(500, "servers_read_failed");
  if (base::Is(err, setup::ErrConfigUnwritable)) return CodeReply(500, "servers_write_failed");
  return std::nullopt;
}

inline base::http::Response Refused(const base::Error& err, int status, std::string_view code) {
  if (auto failure = FileFailure(err)) return std::move(*failure);
  return CodeReply(status, code);
}

}  // namespace trelm::guardian::detail
