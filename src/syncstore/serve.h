// Serving the sync store: on the loopback address alone, with bounded connections and
// request times, so that slow or idle clients cannot hold it.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "syncstore/blob_dir.h"

namespace trelm::syncstore {

inline constexpr std::size_t kMaxConnections = 64;

// 10 s for a request's headers, 30 s for the whole request and for its reply, idle
// keep-alive connections closed after 10 s, at most kMaxConnections at once.
base::http::ServerOptions StoreServerOptions();

// Listens on `address` and serves the store over `data_dir` until the server is destroyed.
base::Result<std::unique_ptr<base::http::Server>> Listen(const std::string& address,
                                                         const std::string& data_dir,
                                                         Quota quota = {});

// Listen, then serve until ctx ends; a listen failure is the error.
base::Status ListenAndServe(const base::Context& ctx, const std::string& address,
                            const std::string& data_dir);

}  // namespace trelm::syncstore
