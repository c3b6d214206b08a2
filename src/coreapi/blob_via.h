// The client call of the blob relay: asks the Core on the control socket to reach another
// server's sync store through a one-off tunnel.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "coreapi/blob_via_types.h"

namespace trelm::coreapi {

inline const base::Sentinel ErrBlobViaUnsupported{
    "this trelm core cannot reach another server's store (it predates /v0/blob-via)"};
inline const base::Sentinel ErrBlobStoreTooOld{
    "that server's sync store predates listing; upgrade trelm on the server"};
inline const base::Sentinel ErrBlobViaBusy{
    "this trelm core is busy with another tunnel change; try again shortly"};
inline const base::Sentinel ErrBlobViaMalformed{
    "malformed /v0/blob-via request (a bug in the caller)"};

// The most of a reply the client reads.
inline constexpr std::size_t kMaxBlobViaReplyBytes = 12'233'384;

// A request against the rules is ErrBlobViaMalformed without contacting the Core.
base::Result<BlobViaResponse> BlobVia(const base::Context& ctx, const std::string& socket_path,
                                      const BlobViaRequest& request);

}  // namespace trelm::coreapi
