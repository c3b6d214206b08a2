/*
 * Builds a refusal whose text is rendered from the same record it carries as detail.
 */
#include "uibridge/bridge_error.h"

namespace trelm::uibridge {

base::Error BadParams(std::string_view message) {
  BridgeError record{std::string(kBadParams), std::string(message)};
  base::Error err(record.text());
  err.WithDetail(std::move(record));
  return err;
}

}  // namespace trelm::uibridge
