/*
 * Ties a Handler to a TCP server and sets the server's limits. Listen returns while the server is
 * already answering, and the caller keeps it alive through the returned pointer. ListenAndServe
 * owns that server itself, blocks until the context ends, then closes it and reports success.
 */
#include "syncstore/serve.h"

#include <chrono>

#include "syncstore/handler.h"

namespace trelm::syncstore {

base::http::ServerOptions StoreServerOptions() {
  base::http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(30);
  options.write_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(10);
  options.max_body_bytes = MaxBlob;
  options.max_sessions = kMaxConnections;
  options.max_handler_threads = 16;
  return options;
}

base::Result<std::unique_ptr<base::http::Server>> Listen(const std::string& address,
                                                         const std::string& data_dir, Quota quota) {
  auto server = base::http::Server::ListenTcp(address, StoreServerOptions());
  if (!server) return base::Fail(server.error());
  // Both callbacks hold a share of this one Handler, so it outlives this function and lasts as
  // long as the server keeps either of them.
  auto handler = std::make_shared<Handler>(data_dir, quota);
  (*server)->Serve(
      base::Context::Background(),
      [handler](const base::Context&, const base::http::Request& request) {
        return handler->Serve(request);
      },
      [handler](const base::http::Request& head) { return handler->Admit(head); });
  return server;
}

base::Status ListenAndServe(const base::Context& ctx, const std::string& address,
                            const std::string& data_dir) {
  auto server = Listen(address, data_dir);
  if (!server) return base::Fail(server.error());
  ctx.WaitDone();
  (*server)->Close();
  return base::Ok();
}

}  // namespace trelm::syncstore
