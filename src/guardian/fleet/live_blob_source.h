// The collector's blob source with its parts given: the configuration, the server the Core
// runs (reached through `dial`), and the Core's blob relay for every other server.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "config/config.h"
#include "coreapi/blob_via_types.h"
#include "guardian/fleet/blob_transport.h"
#include "guardian/fleet/fleet_collector.h"

namespace trelm::guardian {

using blobRelayFunc =
    std::function<base::Result<coreapi::BlobViaResponse>(const base::Context&, const coreapi::BlobViaRequest&)>;

std::shared_ptr<blobSource> newBlobSourceWith(config::Config config, std::optional<config::Server> running,
                                              DialFunc dial, blobRelayFunc relay);

}  // namespace trelm::guardian
