/*
 * Assembles the two request shapes the builders return: a GET without a body, and a POST whose
 * body is encoded first.
 */
#include "base/json_writer.h"
#include "uibridge/builders.h"

namespace trelm::uibridge {

GuardianCall get(std::string path, base::Duration timeout) {
  return GuardianCall{.method = "GET", .path = std::move(path), .timeout = timeout};
}

base::Result<GuardianCall> post(std::string path, const base::json::Value& body, base::Duration timeout,
                                bool changesSettings) {
  auto encoded = base::json::Encode(body);
  // Nothing is built after a failed encoding, and the encoder's own error goes back, not a
  // bad_params refusal.
  if (!encoded) return base::Fail(encoded.error());
  return GuardianCall{.method = "POST",
                      .path = std::move(path),
                      .body = std::move(*encoded),
                      .timeout = timeout,
                      .changesSettings = changesSettings};
}

}  // namespace trelm::uibridge
